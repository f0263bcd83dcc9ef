// SPDX-License-Identifier: Apache-2.0
// The host runtime, cooperative groups: thread blocks, tiles of a warp and the grid, with
// CUDA's names (namespace cooperative_groups, usually aliased as cg), on top of the block
// barrier and the warp collectives of quvcuda/host/warp.hpp. Under nvcc, include
// <cooperative_groups.h> (and <cooperative_groups/reduce.h>) instead.
//
//   thread_block / this_thread_block(): sync, thread_rank, size / num_threads,
//       group_index, thread_index, group_dim / dim_threads
//   thread_group: any of these, type-erased: sync, thread_rank, size / num_threads
//   tiled_partition<N>(parent) -> thread_block_tile<N> (N a power of 2 up to 32, parent a
//       block or a larger tile): shfl, shfl_up, shfl_down, shfl_xor, any, all, ballot,
//       match_any, match_all, sync, thread_rank, size / num_threads, meta_group_rank,
//       meta_group_size; tiled_partition(parent, n) -> thread_group
//   reduce(tile, value, op) with plus, less (the minimum), greater (the maximum), bit_and,
//       bit_or, bit_xor, or any commutative and associative callable
//   this_grid(): thread_rank, size / num_threads, is_valid (false: no launch here makes a
//       grid that can synchronize)
//
// A tile's thread_rank is its lane within the tile; tiles are consecutive threads in
// linear order, so a tile never spans two warps. A tile's ballot and match masks have bit r
// for the thread of rank r. Grid synchronization, coalesced_threads(), labeled_partition
// and binary_partition are not available: using them fails to compile, with a message
// naming them.
#pragma once

#if defined(__CUDACC__)
#error "quvcuda/host/cooperative_groups.hpp belongs to the host backend; under nvcc include <cooperative_groups.h>"
#endif

#include <quvcuda/host/device.hpp>

#include <cstring>
#include <new>
#include <type_traits>

#define QUVCU_HOST_CG_SITE const char *file_ = __builtin_FILE(), int line_ = __builtin_LINE()

namespace cooperative_groups {

namespace detail {

template <class>
inline constexpr bool unavailable = false;

inline unsigned block_rank() { return threadIdx.x + blockDim.x * (threadIdx.y + blockDim.y * threadIdx.z); }
inline unsigned block_size() { return blockDim.x * blockDim.y * blockDim.z; }

// The lanes of the caller's tile of `size` threads in its warp.
inline unsigned tile_mask(unsigned size) {
    if (size >= 32) return 0xffffffffu;
    const unsigned lane = block_rank() % 32;
    return ((1u << size) - 1u) << (lane & ~(size - 1u));
}

// A shuffle of any trivially copyable type: in pieces of 8 bytes beyond 8.
template <class T>
inline T shuffle(quvcuda::host::warp_op op, unsigned mask, const T& var, unsigned arg, int width, const char* file, int line) {
    static_assert(std::is_trivially_copyable_v<T>, "a tile shuffles trivially copyable types");
    if constexpr (sizeof(T) == 4 || sizeof(T) == 8) {
        return quvcuda::host::detail::warp_shuffle(op, mask, var, arg, width, file, line);
    } else {
        struct {
            alignas(T) unsigned char raw[sizeof(T)];
        } in, out;
        std::memcpy(in.raw, &var, sizeof(T));
        for (std::size_t off = 0; off < sizeof(T); off += 8) {
            const std::size_t k = sizeof(T) - off < 8 ? sizeof(T) - off : 8;
            unsigned long long piece = 0;
            std::memcpy(&piece, in.raw + off, k);
            piece = quvcuda::host::warp_collective(quvcuda::host::warp_call{op, 8, false, mask, arg, width, piece, file, line});
            std::memcpy(out.raw + off, &piece, k);
        }
        return *std::launder(reinterpret_cast<T*>(out.raw));
    }
}

}  // namespace detail

// Any group, type-erased: the whole block, or a tile of `tile` threads.
class thread_group {
public:
    void sync(QUVCU_HOST_CG_SITE) const {
        if (tile_ == 0) quvcuda::host::barrier(quvcuda::host::barrier_kind::plain, 0, file_, line_);
        else __syncwarp(detail::tile_mask(tile_), file_, line_);
    }
    unsigned long long size() const { return tile_ == 0 ? detail::block_size() : tile_; }
    unsigned long long num_threads() const { return size(); }
    unsigned long long thread_rank() const { return tile_ == 0 ? detail::block_rank() : detail::block_rank() % tile_; }

protected:
    explicit thread_group(unsigned tile) : tile_(tile) {}
    unsigned tile_;  // 0: the block
};

class thread_block : public thread_group {
public:
    void sync(QUVCU_HOST_CG_SITE) const { quvcuda::host::barrier(quvcuda::host::barrier_kind::plain, 0, file_, line_); }
    static unsigned thread_rank() { return detail::block_rank(); }
    static unsigned size() { return detail::block_size(); }
    static unsigned num_threads() { return detail::block_size(); }
    static dim3 group_index() { return dim3(blockIdx.x, blockIdx.y, blockIdx.z); }
    static dim3 thread_index() { return dim3(threadIdx.x, threadIdx.y, threadIdx.z); }
    static dim3 group_dim() { return blockDim; }
    static dim3 dim_threads() { return blockDim; }

private:
    friend thread_block this_thread_block();
    thread_block() : thread_group(0) {}
};

inline thread_block this_thread_block() { return thread_block(); }

template <unsigned Size, class Parent = void>
class thread_block_tile;

// A tile of Size consecutive threads of a warp.
template <unsigned Size>
class thread_block_tile<Size, void> : public thread_group {
    static_assert(Size >= 1 && Size <= 32 && (Size & (Size - 1)) == 0,
                  "thread_block_tile: the host backend makes tiles of 1, 2, 4, 8, 16 or 32 threads");

public:
    static constexpr unsigned num_threads() { return Size; }
    static constexpr unsigned size() { return Size; }
    static unsigned thread_rank() { return detail::block_rank() % Size; }
    unsigned meta_group_rank() const { return meta_rank_; }
    unsigned meta_group_size() const { return meta_size_; }
    void sync(QUVCU_HOST_CG_SITE) const { __syncwarp(mask_, file_, line_); }

    template <class T>
    T shfl(const T& var, int src_rank, QUVCU_HOST_CG_SITE) const {
        return detail::shuffle(quvcuda::host::warp_op::shfl_idx, mask_, var, static_cast<unsigned>(src_rank), Size, file_, line_);
    }
    template <class T>
    T shfl_up(const T& var, unsigned delta, QUVCU_HOST_CG_SITE) const {
        return detail::shuffle(quvcuda::host::warp_op::shfl_up, mask_, var, delta, Size, file_, line_);
    }
    template <class T>
    T shfl_down(const T& var, unsigned delta, QUVCU_HOST_CG_SITE) const {
        return detail::shuffle(quvcuda::host::warp_op::shfl_down, mask_, var, delta, Size, file_, line_);
    }
    template <class T>
    T shfl_xor(const T& var, unsigned lane_mask, QUVCU_HOST_CG_SITE) const {
        return detail::shuffle(quvcuda::host::warp_op::shfl_xor, mask_, var, lane_mask, Size, file_, line_);
    }
    int any(int predicate, QUVCU_HOST_CG_SITE) const { return __any_sync(mask_, predicate, file_, line_); }
    int all(int predicate, QUVCU_HOST_CG_SITE) const { return __all_sync(mask_, predicate, file_, line_); }
    unsigned ballot(int predicate, QUVCU_HOST_CG_SITE) const { return __ballot_sync(mask_, predicate, file_, line_) >> shift(); }
    template <class T>
    unsigned match_any(T value, QUVCU_HOST_CG_SITE) const {
        return __match_any_sync(mask_, value, file_, line_) >> shift();
    }
    template <class T>
    unsigned match_all(T value, int& pred, QUVCU_HOST_CG_SITE) const {
        return __match_all_sync(mask_, value, &pred, file_, line_) >> shift();
    }

protected:
    thread_block_tile(unsigned meta_rank, unsigned meta_size)
        : thread_group(Size), mask_(detail::tile_mask(Size)), meta_rank_(meta_rank), meta_size_(meta_size) {}
    unsigned shift() const { return detail::block_rank() % 32 / Size * Size; }

    template <unsigned, class>
    friend class thread_block_tile;
    template <unsigned N, class P>
    friend thread_block_tile<N, P> tiled_partition(const P& parent);

    unsigned mask_;
    unsigned meta_rank_, meta_size_;
};

// The tile as tiled_partition makes it from a parent of type Parent; converts to
// thread_block_tile<Size>.
template <unsigned Size, class Parent>
class thread_block_tile : public thread_block_tile<Size, void> {
    thread_block_tile(unsigned meta_rank, unsigned meta_size) : thread_block_tile<Size, void>(meta_rank, meta_size) {}
    template <unsigned N, class P>
    friend thread_block_tile<N, P> tiled_partition(const P& parent);
};

// Tiles of Size threads of a block, or of a tile of at least Size threads.
template <unsigned Size, class Parent>
thread_block_tile<Size, Parent> tiled_partition(const Parent& parent) {
    static_assert(std::is_base_of_v<thread_group, Parent>, "tiled_partition: the parent is a thread_block or a thread_block_tile");
    static_assert(!std::is_same_v<Parent, thread_group>,
                  "tiled_partition<N> of a thread_group: the host backend partitions a thread_block or a thread_block_tile");
    const unsigned rank = static_cast<unsigned>(parent.thread_rank()), n = static_cast<unsigned>(parent.num_threads());
    return thread_block_tile<Size, Parent>(rank / Size, (n + Size - 1) / Size);
}

namespace detail {
struct dynamic_tile : thread_group {
    explicit dynamic_tile(unsigned size) : thread_group(size) {}
};
}  // namespace detail

// Tiles of `size` threads (1, 2, 4, 8, 16 or 32), as a thread_group; another size fails
// the block.
inline thread_group tiled_partition(const thread_group&, unsigned size, QUVCU_HOST_CG_SITE) {
    if (size == 0 || size > 32 || (size & (size - 1)) != 0)
        quvcuda::host::device_misuse("tiled_partition: the host backend makes tiles of 1, 2, 4, 8, 16 or 32 threads", file_, line_);
    return detail::dynamic_tile(size);
}

// ---- The grid ----
class grid_group {
public:
    static unsigned long long thread_rank() {
        const unsigned long long block = blockIdx.x + static_cast<unsigned long long>(gridDim.x) * (blockIdx.y + static_cast<unsigned long long>(gridDim.y) * blockIdx.z);
        return block * detail::block_size() + detail::block_rank();
    }
    static unsigned long long size() {
        return static_cast<unsigned long long>(gridDim.x) * gridDim.y * gridDim.z * detail::block_size();
    }
    static unsigned long long num_threads() { return size(); }
    static bool is_valid() { return false; }
    template <class Unavailable = void>
    void sync() const {
        static_assert(detail::unavailable<Unavailable>,
                      "cooperative_groups::grid_group::sync() is not available on the host backend: its blocks do not all run at once");
    }
};

inline grid_group this_grid() { return grid_group(); }

template <class Unavailable = void>
inline thread_group coalesced_threads() {
    static_assert(detail::unavailable<Unavailable>, "cooperative_groups::coalesced_threads() is not available on the host backend");
    return this_thread_block();
}
template <class Group>
inline thread_group labeled_partition(const Group&, int) {
    static_assert(detail::unavailable<Group>, "cooperative_groups::labeled_partition is not available on the host backend");
    return this_thread_block();
}
template <class Group>
inline thread_group binary_partition(const Group&, bool) {
    static_assert(detail::unavailable<Group>, "cooperative_groups::binary_partition is not available on the host backend");
    return this_thread_block();
}

// ---- Free functions on groups ----
template <class Group>
inline void sync(const Group& g, QUVCU_HOST_CG_SITE) {
    if constexpr (std::is_same_v<Group, grid_group>) g.sync();
    else g.sync(file_, line_);
}
template <class Group>
inline auto thread_rank(const Group& g) {
    return g.thread_rank();
}
template <class Group>
inline auto group_size(const Group& g) {
    return g.num_threads();
}

// ---- Reductions over a tile ----
template <class T>
struct plus {
    T operator()(const T& a, const T& b) const { return a + b; }
};
template <class T>
struct less {  // the smaller
    T operator()(const T& a, const T& b) const { return b < a ? b : a; }
};
template <class T>
struct greater {  // the larger
    T operator()(const T& a, const T& b) const { return a < b ? b : a; }
};
template <class T>
struct bit_and {
    T operator()(const T& a, const T& b) const { return a & b; }
};
template <class T>
struct bit_or {
    T operator()(const T& a, const T& b) const { return a | b; }
};
template <class T>
struct bit_xor {
    T operator()(const T& a, const T& b) const { return a ^ b; }
};

namespace detail {
template <class Op, template <class> class Kind>
inline constexpr bool is_op = false;
template <class T, template <class> class Kind>
inline constexpr bool is_op<Kind<T>, Kind> = true;

template <class T>
inline T warp_reduce(quvcuda::host::warp_op op, unsigned mask, T value, const char* file, int line) {
    return static_cast<T>(static_cast<unsigned>(quvcuda::host::warp_collective(
        quvcuda::host::warp_call{op, 4, std::is_signed_v<T>, mask, 0, 32, static_cast<unsigned>(value), file, line})));
}
}  // namespace detail

// The reduction of `value` over the threads of the tile with op, a commutative and
// associative operation; every thread of the tile gets it. 32-bit integers with the
// library's operations take one warp reduction; other types a tree of shuffles down to
// rank 0 (the threads a partial last warp lacks take no part), then a broadcast.
template <unsigned Size, class Parent, class T, class Op>
inline T reduce(const thread_block_tile<Size, Parent>& tile, T value, Op op, QUVCU_HOST_CG_SITE) {
    using quvcuda::host::warp_op;
    constexpr bool int32 = std::is_same_v<T, int> || std::is_same_v<T, unsigned>;
    constexpr bool uint32 = std::is_same_v<T, unsigned>;
    const unsigned mask = detail::tile_mask(Size);
    if constexpr (int32 && detail::is_op<Op, plus>) return detail::warp_reduce(warp_op::reduce_add, mask, value, file_, line_);
    else if constexpr (int32 && detail::is_op<Op, less>) return detail::warp_reduce(warp_op::reduce_min, mask, value, file_, line_);
    else if constexpr (int32 && detail::is_op<Op, greater>) return detail::warp_reduce(warp_op::reduce_max, mask, value, file_, line_);
    else if constexpr (uint32 && detail::is_op<Op, bit_and>) return detail::warp_reduce(warp_op::reduce_and, mask, value, file_, line_);
    else if constexpr (uint32 && detail::is_op<Op, bit_or>) return detail::warp_reduce(warp_op::reduce_or, mask, value, file_, line_);
    else if constexpr (uint32 && detail::is_op<Op, bit_xor>) return detail::warp_reduce(warp_op::reduce_xor, mask, value, file_, line_);
    else {
        const unsigned rank = tile.thread_rank();
        const unsigned first = detail::block_rank() - rank, rest = detail::block_size() - first;
        const unsigned present = rest < Size ? rest : Size;
        for (unsigned d = 1; d < Size; d *= 2) {
            const T other = tile.shfl_down(value, d, file_, line_);
            if (rank + d < present) value = op(value, other);
        }
        return tile.shfl(value, 0, file_, line_);
    }
}

}  // namespace cooperative_groups

#undef QUVCU_HOST_CG_SITE
