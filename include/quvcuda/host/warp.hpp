// SPDX-License-Identifier: Apache-2.0
// The host runtime, warp collectives: shuffles, votes, matches, reductions and warp
// barriers, with CUDA's names and signatures. Included by quvcuda/host/device.hpp; under
// nvcc the toolkit provides them.
//
// A warp is 32 consecutive threads of a block in linear order (x + y * blockDim.x +
// z * blockDim.x * blockDim.y), and a thread's lane is its linear index modulo 32. A
// collective is a meeting of the lanes named by its mask: each lane waits until every lane
// of the mask that has not exited (and that exists: the last warp of a block may be
// partial) calls the same collective (same intrinsic, same operand size, same mask); then
// each gets its result. The lanes may call it from different places in the code, as on
// devices of compute capability 7.0 and later. A shuffle whose source lane is not in the
// meeting returns the caller's own value. A lane of the mask that waits elsewhere (at
// another collective, with another mask, at a block barrier) would deadlock a GPU: the
// block fails with cudaErrorLaunchFailure and a line on stderr naming the lanes and the
// call sites, as does a mask that does not name the calling lane, or a shuffle width that
// is not a power of 2 from 1 to 32.
//
// How it runs: a collective is a barrier of the lanes it names, so the first one thread 0
// reaches gives every thread of the block a fiber, as __syncthreads does. After each pass
// over the block's waiting threads the runtime releases every meeting that is complete and
// runs the released lanes on; only when none can be released does it look at the block
// barrier. A collective reached while the threads run directly (thread 0 finished without a
// barrier or a collective) fails the block, as a barrier there does; a GPU would run it.
//
// __activemask() returns the lanes of the caller's warp that call that same __activemask
// (the same line of code) in the same pass of the runtime: the lanes that run together.
//
// Every function takes the call site as hidden trailing parameters (defaulted from
// __builtin_FILE() and __builtin_LINE()), which name the site in the error line.
#pragma once

#include <quvcuda/host/limits.hpp>

#include <cstring>
#include <new>
#include <type_traits>

namespace quvcuda::host {

enum class warp_op : unsigned char {
    shfl_idx,
    shfl_up,
    shfl_down,
    shfl_xor,
    ballot,
    any,
    all,
    syncwarp,
    activemask,
    match_any,
    match_all,
    reduce_add,
    reduce_min,
    reduce_max,
    reduce_and,
    reduce_or,
    reduce_xor,
};

// One lane's call of a collective.
struct warp_call {
    warp_op op;
    unsigned char bytes;  // size of the operand: 4 or 8 (shuffles and matches), 4 (the others)
    bool is_signed;       // reductions: the int form
    unsigned mask;        // the lanes that meet
    unsigned arg;         // shuffles: source lane, delta or lane mask
    int width;            // shuffles: the segment width
    unsigned long long value;  // the lane's operand (predicate, value bits)
    const char* file;
    int line;
};

// Waits at a collective of the running block and returns the lane's result: the value
// bits of a shuffle, the mask of a vote or a match (match_all: the mask in the low 32
// bits, the predicate in bit 32), the result of a reduction. Outside a kernel the caller
// is lane 0 of a warp of one thread.
unsigned long long warp_collective(const warp_call& call);

// A call the running block cannot make: fails the block with a line naming the thread, what
// and the site (file, line). Outside a kernel it throws std::logic_error.
[[noreturn]] void device_misuse(const char* what, const char* file, int line);

namespace detail {

template <class T>
using if_warp_operand = std::enable_if_t<std::is_trivially_copyable_v<T> && (sizeof(T) == 4 || sizeof(T) == 8), int>;

template <class T>
inline unsigned long long warp_bits(const T& v) {
    unsigned long long b = 0;
    std::memcpy(&b, &v, sizeof(T));
    return b;
}

template <class T>
inline T warp_value(unsigned long long b) {
    struct {
        alignas(T) unsigned char raw[sizeof(T)];
    } h;
    std::memcpy(h.raw, &b, sizeof(T));
    return *std::launder(reinterpret_cast<T*>(h.raw));
}

template <class T>
inline T warp_shuffle(warp_op op, unsigned mask, const T& var, unsigned arg, int width, const char* file, int line) {
    return warp_value<T>(
        warp_collective(warp_call{op, static_cast<unsigned char>(sizeof(T)), false, mask, arg, width, warp_bits(var), file, line}));
}

inline unsigned long long warp_simple(warp_op op, unsigned mask, unsigned long long value, const char* file, int line,
                                      unsigned char bytes = 4, bool is_signed = false) {
    return warp_collective(warp_call{op, bytes, is_signed, mask, 0, 32, value, file, line});
}

}  // namespace detail
}  // namespace quvcuda::host

#define QUVCU_HOST_WARP_SITE const char *file_ = __builtin_FILE(), int line_ = __builtin_LINE()

// ---- Shuffles: int, unsigned, long, unsigned long, long long, unsigned long long, float,
// double, and any other trivially copyable type of 4 or 8 bytes ----
#define QUVCU_HOST_SHUFFLES(T)                                                                                     \
    inline T __shfl_sync(unsigned mask, T var, int srcLane, int width = ::quvcuda::host::warp_size, QUVCU_HOST_WARP_SITE) {         \
        return ::quvcuda::host::detail::warp_shuffle(::quvcuda::host::warp_op::shfl_idx, mask, var,               \
                                                     static_cast<unsigned>(srcLane), width, file_, line_);        \
    }                                                                                                             \
    inline T __shfl_up_sync(unsigned mask, T var, unsigned delta, int width = ::quvcuda::host::warp_size, QUVCU_HOST_WARP_SITE) {   \
        return ::quvcuda::host::detail::warp_shuffle(::quvcuda::host::warp_op::shfl_up, mask, var, delta, width,  \
                                                     file_, line_);                                               \
    }                                                                                                             \
    inline T __shfl_down_sync(unsigned mask, T var, unsigned delta, int width = ::quvcuda::host::warp_size, QUVCU_HOST_WARP_SITE) { \
        return ::quvcuda::host::detail::warp_shuffle(::quvcuda::host::warp_op::shfl_down, mask, var, delta, width, \
                                                     file_, line_);                                               \
    }                                                                                                             \
    inline T __shfl_xor_sync(unsigned mask, T var, int laneMask, int width = ::quvcuda::host::warp_size, QUVCU_HOST_WARP_SITE) {    \
        return ::quvcuda::host::detail::warp_shuffle(::quvcuda::host::warp_op::shfl_xor, mask, var,               \
                                                     static_cast<unsigned>(laneMask), width, file_, line_);       \
    }
QUVCU_HOST_SHUFFLES(int)
QUVCU_HOST_SHUFFLES(unsigned int)
QUVCU_HOST_SHUFFLES(long)
QUVCU_HOST_SHUFFLES(unsigned long)
QUVCU_HOST_SHUFFLES(long long)
QUVCU_HOST_SHUFFLES(unsigned long long)
QUVCU_HOST_SHUFFLES(float)
QUVCU_HOST_SHUFFLES(double)
#undef QUVCU_HOST_SHUFFLES

template <class T, ::quvcuda::host::detail::if_warp_operand<T> = 0>
inline T __shfl_sync(unsigned mask, T var, int srcLane, int width = ::quvcuda::host::warp_size, QUVCU_HOST_WARP_SITE) {
    return ::quvcuda::host::detail::warp_shuffle(::quvcuda::host::warp_op::shfl_idx, mask, var, static_cast<unsigned>(srcLane),
                                                 width, file_, line_);
}
template <class T, ::quvcuda::host::detail::if_warp_operand<T> = 0>
inline T __shfl_up_sync(unsigned mask, T var, unsigned delta, int width = ::quvcuda::host::warp_size, QUVCU_HOST_WARP_SITE) {
    return ::quvcuda::host::detail::warp_shuffle(::quvcuda::host::warp_op::shfl_up, mask, var, delta, width, file_, line_);
}
template <class T, ::quvcuda::host::detail::if_warp_operand<T> = 0>
inline T __shfl_down_sync(unsigned mask, T var, unsigned delta, int width = ::quvcuda::host::warp_size, QUVCU_HOST_WARP_SITE) {
    return ::quvcuda::host::detail::warp_shuffle(::quvcuda::host::warp_op::shfl_down, mask, var, delta, width, file_, line_);
}
template <class T, ::quvcuda::host::detail::if_warp_operand<T> = 0>
inline T __shfl_xor_sync(unsigned mask, T var, int laneMask, int width = ::quvcuda::host::warp_size, QUVCU_HOST_WARP_SITE) {
    return ::quvcuda::host::detail::warp_shuffle(::quvcuda::host::warp_op::shfl_xor, mask, var, static_cast<unsigned>(laneMask),
                                                 width, file_, line_);
}

// ---- Votes and warp barriers ----
inline unsigned __ballot_sync(unsigned mask, int predicate, QUVCU_HOST_WARP_SITE) {
    return static_cast<unsigned>(
        ::quvcuda::host::detail::warp_simple(::quvcuda::host::warp_op::ballot, mask, predicate != 0, file_, line_));
}
inline int __any_sync(unsigned mask, int predicate, QUVCU_HOST_WARP_SITE) {
    return static_cast<int>(::quvcuda::host::detail::warp_simple(::quvcuda::host::warp_op::any, mask, predicate != 0, file_, line_));
}
inline int __all_sync(unsigned mask, int predicate, QUVCU_HOST_WARP_SITE) {
    return static_cast<int>(::quvcuda::host::detail::warp_simple(::quvcuda::host::warp_op::all, mask, predicate != 0, file_, line_));
}
inline void __syncwarp(unsigned mask = 0xffffffffu, QUVCU_HOST_WARP_SITE) {
    ::quvcuda::host::detail::warp_simple(::quvcuda::host::warp_op::syncwarp, mask, 0, file_, line_);
}
inline unsigned __activemask(QUVCU_HOST_WARP_SITE) {
    return static_cast<unsigned>(
        ::quvcuda::host::detail::warp_simple(::quvcuda::host::warp_op::activemask, 0xffffffffu, 0, file_, line_));
}

// ---- Matches: the lanes whose value has the same bits ----
#define QUVCU_HOST_MATCHES(T)                                                                                         \
    inline unsigned __match_any_sync(unsigned mask, T value, QUVCU_HOST_WARP_SITE) {                                 \
        return static_cast<unsigned>(::quvcuda::host::detail::warp_simple(                                            \
            ::quvcuda::host::warp_op::match_any, mask, ::quvcuda::host::detail::warp_bits(value), file_, line_, sizeof(T))); \
    }                                                                                                                \
    inline unsigned __match_all_sync(unsigned mask, T value, int* pred, QUVCU_HOST_WARP_SITE) {                      \
        const unsigned long long r = ::quvcuda::host::detail::warp_simple(                                            \
            ::quvcuda::host::warp_op::match_all, mask, ::quvcuda::host::detail::warp_bits(value), file_, line_, sizeof(T)); \
        *pred = static_cast<int>(r >> 32);                                                                           \
        return static_cast<unsigned>(r);                                                                             \
    }
QUVCU_HOST_MATCHES(unsigned int)
QUVCU_HOST_MATCHES(int)
QUVCU_HOST_MATCHES(unsigned long)
QUVCU_HOST_MATCHES(long)
QUVCU_HOST_MATCHES(unsigned long long)
QUVCU_HOST_MATCHES(long long)
QUVCU_HOST_MATCHES(float)
QUVCU_HOST_MATCHES(double)
#undef QUVCU_HOST_MATCHES

// ---- Reductions over the lanes of the mask: add (wrapping), min, max for unsigned and
// int; and, or, xor for unsigned ----
#define QUVCU_HOST_REDUCTION(name, op, T, is_signed)                                                                   \
    inline T name(unsigned mask, T value, QUVCU_HOST_WARP_SITE) {                                                     \
        return static_cast<T>(static_cast<unsigned>(::quvcuda::host::detail::warp_simple(                             \
            ::quvcuda::host::warp_op::op, mask, static_cast<unsigned>(value), file_, line_, 4, is_signed)));            \
    }
QUVCU_HOST_REDUCTION(__reduce_add_sync, reduce_add, unsigned, false)
QUVCU_HOST_REDUCTION(__reduce_add_sync, reduce_add, int, true)
QUVCU_HOST_REDUCTION(__reduce_min_sync, reduce_min, unsigned, false)
QUVCU_HOST_REDUCTION(__reduce_min_sync, reduce_min, int, true)
QUVCU_HOST_REDUCTION(__reduce_max_sync, reduce_max, unsigned, false)
QUVCU_HOST_REDUCTION(__reduce_max_sync, reduce_max, int, true)
QUVCU_HOST_REDUCTION(__reduce_and_sync, reduce_and, unsigned, false)
QUVCU_HOST_REDUCTION(__reduce_or_sync, reduce_or, unsigned, false)
QUVCU_HOST_REDUCTION(__reduce_xor_sync, reduce_xor, unsigned, false)
#undef QUVCU_HOST_REDUCTION

#undef QUVCU_HOST_WARP_SITE
