// SPDX-License-Identifier: Apache-2.0
// Warp collectives (shuffles, votes, matches, reductions, warp barriers) and cooperative
// groups against plain CPU references: full and partial masks, exited lanes, every shuffle
// width, sources out of range, partial last warps and 2D and 3D blocks, tiles of 1 to 32
// threads; warp reductions and scans as kernels write them; and, on the host backend, the
// calls a GPU would deadlock on, which fail the launch with a line instead. Each table runs
// its cases as the blocks of one grid.
#include "helpers.hpp"
#include "pools.hpp"

#if defined(__CUDACC__)
#include <cooperative_groups.h>
#include <cooperative_groups/reduce.h>
#else
#include <quvcuda/host/cooperative_groups.hpp>
#endif
namespace cg = cooperative_groups;

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <numeric>
#include <string>
#include <type_traits>
#include <vector>

using qtest::device_vector;
using qtest::finish;
using qtest::on_each_pool;

namespace {

constexpr unsigned full = 0xffffffffu;

__host__ __device__ inline unsigned mix(unsigned x) {
    x ^= x >> 16;
    x *= 0x7feb352du;
    x ^= x >> 15;
    x *= 0x846ca68bu;
    x ^= x >> 16;
    return x;
}

__device__ inline unsigned linear_tid() { return threadIdx.x + blockDim.x * (threadIdx.y + blockDim.y * threadIdx.z); }

template <class T>
__host__ __device__ inline unsigned long long bits_of(const T& v) {
    unsigned long long b = 0;
    memcpy(&b, &v, sizeof(T));
    return b;
}

// One case, run by one block: the lanes outside `mask`, and those with
// lane % exit_mod == exit_mod - 1 (when exit_mod > 0), exit before the call.
struct warp_case {
    int op;
    unsigned mask;
    int width;
    int arg;
    int exit_mod;
};

__host__ __device__ inline bool takes_part(const warp_case& c, unsigned lane) {
    return (c.mask >> lane & 1u) != 0 && !(c.exit_mod > 0 && static_cast<int>(lane % c.exit_mod) == c.exit_mod - 1);
}

// The lanes of the warp of linear thread t that meet: they exist and take part.
inline unsigned meeting(const warp_case& c, unsigned t, unsigned nthreads) {
    const unsigned base = t / 32 * 32;
    unsigned m = 0;
    for (unsigned l = 0; l < 32; ++l)
        if (base + l < nthreads && takes_part(c, l)) m |= 1u << l;
    return m;
}

constexpr unsigned long long untouched = 0xdeadbeefcafef00dULL;

// ---- Shuffles ----

struct two_shorts {
    short a, b;
};
struct two_floats {
    float x, y;
};

// A value of each thread (global thread g), distinct across threads.
template <class T>
__host__ __device__ inline T value_of(unsigned g) {
    if constexpr (std::is_floating_point_v<T>) return static_cast<T>(g) * T(0.5) - T(100.25);
    else if constexpr (std::is_integral_v<T>) {
        if constexpr (sizeof(T) == 8) return static_cast<T>((static_cast<unsigned long long>(mix(g)) << 32) | g);
        else return static_cast<T>(mix(g) ^ g);
    } else if constexpr (sizeof(T) == 4) {
        return T{static_cast<short>(g), static_cast<short>(-static_cast<int>(g))};
    } else {
        return T{static_cast<float>(g), -0.5f * static_cast<float>(g)};
    }
}

enum shuffle_op { idx, up, down, bfly };

template <class T>
__global__ void shuffle_kf(const warp_case* cases, unsigned long long* out) {
    const warp_case c = cases[blockIdx.x];
    const unsigned t = linear_tid(), n = blockDim.x * blockDim.y * blockDim.z;
    if (!takes_part(c, t % 32)) return;
    const T v = value_of<T>(blockIdx.x * n + t);
    T r;
    switch (c.op) {
        case idx: r = __shfl_sync(c.mask, v, c.arg, c.width); break;
        case up: r = __shfl_up_sync(c.mask, v, static_cast<unsigned>(c.arg), c.width); break;
        case down: r = __shfl_down_sync(c.mask, v, static_cast<unsigned>(c.arg), c.width); break;
        default: r = __shfl_xor_sync(c.mask, v, c.arg, c.width); break;
    }
    out[blockIdx.x * n + t] = bits_of(r);
}

// The source lane as the CUDA programming guide states it; -1 for the caller's own value.
int source_lane(const warp_case& c, int lane) {
    const int w = c.width, first = lane / w * w, last = first + w - 1;
    switch (c.op) {
        case idx: return first + ((c.arg % w) + w) % w;
        case up: return lane - c.arg >= first ? lane - c.arg : -1;
        case down: return lane + c.arg <= last ? lane + c.arg : -1;
        default: {
            const int j = lane ^ c.arg;
            return j <= last ? j : -1;  // earlier segments only
        }
    }
}

template <class T>
std::vector<unsigned long long> shuffle_reference(const std::vector<warp_case>& cases, unsigned n) {
    std::vector<unsigned long long> want(cases.size() * n, untouched);
    for (std::size_t b = 0; b < cases.size(); ++b)
        for (unsigned t = 0; t < n; ++t) {
            const warp_case& c = cases[b];
            if (!takes_part(c, t % 32)) continue;
            const int j = source_lane(c, static_cast<int>(t % 32));
            const bool from_source = j >= 0 && (meeting(c, t, n) >> j & 1u) != 0;
            const unsigned src = from_source ? t / 32 * 32 + static_cast<unsigned>(j) : t;
            want[b * n + t] = bits_of(value_of<T>(static_cast<unsigned>(b) * n + src));
        }
    return want;
}

std::vector<warp_case> shuffle_cases() {
    std::vector<warp_case> cases;
    for (unsigned mask : {full, 0x0000ffffu, 0x55555555u, 0xfff0000fu})
        for (int exit_mod : {0, 3})
            for (int op : {idx, up, down, bfly})
                for (int w : {1, 2, 4, 8, 16, 32})
                    for (int arg : {0, 1, 3, w - 1, w, w + 1, 31, 37, -1}) {
                        if (arg < 0 && op != idx) continue;  // deltas are unsigned
                        cases.push_back({op, mask, w, arg, exit_mod});
                    }
    return cases;
}

const dim3 block_shapes[] = {dim3(64), dim3(50), dim3(8, 5), dim3(4, 3, 5), dim3(1), dim3(32)};

template <class T>
void check_shuffles(const char* type) {
    const std::vector<warp_case> cases = shuffle_cases();
    device_vector<warp_case> dcases(cases);
    for (const dim3& block : block_shapes) {
        const unsigned n = block.x * block.y * block.z;
        device_vector<unsigned long long> out(std::vector<unsigned long long>(cases.size() * n, untouched));
        quvcuda::launch(shuffle_kf<T>, dim3(static_cast<unsigned>(cases.size())), block, dcases.ptr, out.ptr);
        ASSERT_EQ(finish(), cudaSuccess) << type;
        const std::vector<unsigned long long> got = out.download(), want = shuffle_reference<T>(cases, n);
        int shown = 0;
        for (std::size_t b = 0; b < cases.size(); ++b)
            for (unsigned t = 0; t < n; ++t)
                if (got[b * n + t] != want[b * n + t] && shown++ < 5) {
                    const warp_case& c = cases[b];
                    ADD_FAILURE() << type << ", block " << block.x << "x" << block.y << "x" << block.z << ", op " << c.op
                                  << " mask " << std::hex << c.mask << std::dec << " width " << c.width << " arg " << c.arg
                                  << " exit_mod " << c.exit_mod << ": thread " << t << " got " << std::hex << got[b * n + t]
                                  << " want " << want[b * n + t];
                }
    }
}

}  // namespace

TEST(WarpShuffles, EveryFormWidthAndSourceAgainstTheReference) {
    on_each_pool([] {
        check_shuffles<int>("int");
        check_shuffles<unsigned>("unsigned");
        check_shuffles<long>("long");
        check_shuffles<long long>("long long");
        check_shuffles<unsigned long long>("unsigned long long");
        check_shuffles<float>("float");
        check_shuffles<double>("double");
#if !QUVCUDA_BACKEND_CUDA
        // The host runtime also shuffles other trivially copyable types of 4 and 8 bytes.
        check_shuffles<two_shorts>("two_shorts");
        check_shuffles<two_floats>("two_floats");
#endif
    });
}

// ---- Votes, matches, reductions, __activemask ----

namespace {

enum vote_op {
    ballot,
    any,
    all,
    match_any_u32,
    match_any_u64,
    match_any_f32,
    match_all_u32,
    match_all_u64,
    match_all_f64,
    add_u,
    add_i,
    min_u,
    min_i,
    max_u,
    max_i,
    and_u,
    or_u,
    xor_u,
    active,
    num_vote_ops
};

// The operands of thread g for case argument a: a predicate true for about 1 in a threads
// (a = 1: all), an unsigned and an int from few values (a > 0) or the whole range (a = 0).
__host__ __device__ inline bool pred_of(unsigned g, int a) { return a > 0 && mix(g) % static_cast<unsigned>(a) == 0; }
__host__ __device__ inline unsigned uval_of(unsigned g, int a) { return a > 0 ? mix(g) % static_cast<unsigned>(a) : mix(g); }
__host__ __device__ inline int ival_of(unsigned g, int a) {
    return a > 0 ? static_cast<int>(mix(g) % static_cast<unsigned>(a)) - a / 2 : static_cast<int>(mix(g));
}

__global__ void vote_kf(const warp_case* cases, unsigned long long* out) {
    const warp_case c = cases[blockIdx.x];
    const unsigned t = linear_tid(), n = blockDim.x * blockDim.y * blockDim.z, g = blockIdx.x * n + t;
    if (!takes_part(c, t % 32)) return;
    const int a = c.arg;
    const unsigned m = c.mask;
    unsigned long long r = 0;
    int p = -1;
    switch (c.op) {
        case ballot: r = __ballot_sync(m, pred_of(g, a)); break;
        case any: r = static_cast<unsigned>(__any_sync(m, pred_of(g, a))); break;
        case all: r = static_cast<unsigned>(__all_sync(m, pred_of(g, a) ? 0 : 1)); break;
        case match_any_u32: r = __match_any_sync(m, uval_of(g, a)); break;
        case match_any_u64: r = __match_any_sync(m, (static_cast<unsigned long long>(uval_of(g, a)) << 32) | 5u); break;
        case match_any_f32: r = __match_any_sync(m, static_cast<float>(ival_of(g, a)) * 0.25f); break;
        case match_all_u32: r = __match_all_sync(m, uval_of(g, a), &p); break;
        case match_all_u64:
            r = __match_all_sync(m, static_cast<long long>(static_cast<unsigned long long>(static_cast<unsigned>(ival_of(g, a))) << 32), &p);
            break;
        case match_all_f64: r = __match_all_sync(m, static_cast<double>(uval_of(g, a)) + 0.5, &p); break;
#if !defined(__CUDA_ARCH__) || __CUDA_ARCH__ >= 800
        case add_u: r = __reduce_add_sync(m, uval_of(g, a)); break;
        case add_i: r = static_cast<unsigned>(__reduce_add_sync(m, ival_of(g, a))); break;
        case min_u: r = __reduce_min_sync(m, uval_of(g, a)); break;
        case min_i: r = static_cast<unsigned>(__reduce_min_sync(m, ival_of(g, a))); break;
        case max_u: r = __reduce_max_sync(m, uval_of(g, a)); break;
        case max_i: r = static_cast<unsigned>(__reduce_max_sync(m, ival_of(g, a))); break;
        case and_u: r = __reduce_and_sync(m, uval_of(g, a) | 0xf0f00000u); break;
        case or_u: r = __reduce_or_sync(m, uval_of(g, a)); break;
        case xor_u: r = __reduce_xor_sync(m, uval_of(g, a)); break;
#endif
        case active:
            // Lanes that take different branches are active apart.
            if (t % 32 % 3 == 0) r = __activemask();
            else r = __activemask();
            break;
        default: break;
    }
    if (p >= 0) r |= static_cast<unsigned long long>(p != 0) << 32;
    out[g] = r;
}

std::vector<unsigned long long> vote_reference(const std::vector<warp_case>& cases, unsigned n) {
    std::vector<unsigned long long> want(cases.size() * n, untouched);
    for (std::size_t b = 0; b < cases.size(); ++b)
        for (unsigned t = 0; t < n; ++t) {
            const warp_case& c = cases[b];
            if (!takes_part(c, t % 32)) continue;
            const unsigned group = meeting(c, t, n), base = t / 32 * 32, g0 = static_cast<unsigned>(b) * n + base;
            const int a = c.arg;
            // Folds f over the lanes of the meeting.
            auto fold = [&](auto init, auto f) {
                for (unsigned l = 0; l < 32; ++l)
                    if (group >> l & 1u) init = f(init, g0 + l);
                return init;
            };
            const unsigned g = g0 + t % 32;
            unsigned long long r = 0;
            auto same = [&](auto key) { return fold(0u, [&](unsigned m, unsigned h) { return key(h) == key(g) ? m | 1u << (h - g0) : m; }); };
            auto match_all = [&](auto key) { return same(key) == group ? (1ULL << 32) | group : 0ULL; };
            switch (c.op) {
                case ballot: r = fold(0u, [&](unsigned m, unsigned h) { return pred_of(h, a) ? m | 1u << (h - g0) : m; }); break;
                case any: r = fold(false, [&](bool v, unsigned h) { return v || pred_of(h, a); }); break;
                case all: r = fold(true, [&](bool v, unsigned h) { return v && !pred_of(h, a); }); break;
                case match_any_u32: r = same([&](unsigned h) { return uval_of(h, a); }); break;
                case match_any_u64: r = same([&](unsigned h) { return uval_of(h, a); }); break;
                case match_any_f32: r = same([&](unsigned h) { return ival_of(h, a); }); break;
                case match_all_u32: r = match_all([&](unsigned h) { return uval_of(h, a); }); break;
                case match_all_u64: r = match_all([&](unsigned h) { return ival_of(h, a); }); break;
                case match_all_f64: r = match_all([&](unsigned h) { return uval_of(h, a); }); break;
                case add_u: r = fold(0u, [&](unsigned s, unsigned h) { return s + uval_of(h, a); }); break;
                case add_i: r = fold(0u, [&](unsigned s, unsigned h) { return s + static_cast<unsigned>(ival_of(h, a)); }); break;
                case min_u: r = fold(~0u, [&](unsigned s, unsigned h) { return std::min(s, uval_of(h, a)); }); break;
                case min_i: r = static_cast<unsigned>(fold(INT32_MAX, [&](int s, unsigned h) { return std::min(s, ival_of(h, a)); })); break;
                case max_u: r = fold(0u, [&](unsigned s, unsigned h) { return std::max(s, uval_of(h, a)); }); break;
                case max_i: r = static_cast<unsigned>(fold(INT32_MIN, [&](int s, unsigned h) { return std::max(s, ival_of(h, a)); })); break;
                case and_u: r = fold(~0u, [&](unsigned s, unsigned h) { return s & (uval_of(h, a) | 0xf0f00000u); }); break;
                case or_u: r = fold(0u, [&](unsigned s, unsigned h) { return s | uval_of(h, a); }); break;
                case xor_u: r = fold(0u, [&](unsigned s, unsigned h) { return s ^ uval_of(h, a); }); break;
                case active:  // the lanes of the caller's branch
                    r = fold(0u, [&](unsigned m, unsigned h) { return ((h - g0) % 3 == 0) == (t % 32 % 3 == 0) ? m | 1u << (h - g0) : m; });
                    break;
                default: break;
            }
            want[b * n + t] = r;
        }
    return want;
}

}  // namespace

TEST(WarpVotes, VotesMatchesReductionsAndActiveMasksAgainstTheReference) {
    std::vector<warp_case> cases;
    for (int op = 0; op < num_vote_ops; ++op) {
#if QUVCUDA_BACKEND_CUDA
        if (op >= add_u && op <= xor_u) continue;  // compute capability 8.0; the cuda build targets less
#endif
        for (unsigned mask : {full, 0x0000ffffu, 0x55555555u, 0xfff0000fu, 0x80000001u})
            for (int exit_mod : {0, 3, 5})
                for (int a : {0, 1, 2, 3, 7, 1000}) cases.push_back({op, mask, 32, a, exit_mod});
    }
    device_vector<warp_case> dcases(cases);
    on_each_pool([&] {
        for (const dim3& block : block_shapes) {
            const unsigned n = block.x * block.y * block.z;
            device_vector<unsigned long long> out(std::vector<unsigned long long>(cases.size() * n, untouched));
            quvcuda::launch(vote_kf, dim3(static_cast<unsigned>(cases.size())), block, dcases.ptr, out.ptr);
            ASSERT_EQ(finish(), cudaSuccess);
            const std::vector<unsigned long long> got = out.download(), want = vote_reference(cases, n);
            int shown = 0;
            for (std::size_t b = 0; b < cases.size(); ++b)
                for (unsigned t = 0; t < n; ++t)
                    if (got[b * n + t] != want[b * n + t] && shown++ < 5) {
                        const warp_case& c = cases[b];
                        ADD_FAILURE() << "block " << block.x << "x" << block.y << "x" << block.z << ", op " << c.op << " mask "
                                      << std::hex << c.mask << std::dec << " arg " << c.arg << " exit_mod " << c.exit_mod
                                      << ": thread " << t << " got " << std::hex << got[b * n + t] << " want " << want[b * n + t];
                    }
        }
    });
}

// ---- Warp reductions and scans as kernels write them ----

namespace {

__device__ inline int popcount(unsigned x) {
    int c = 0;
    for (; x != 0; x &= x - 1) ++c;
    return c;
}

// Block sum: a shuffle-down tree in each warp, the warp sums through shared memory, and
// the first warp adds them; threads past n add 0.
__global__ void warp_block_sum_kf(const int* in, int n, long long* out) {
    __shared__ long long warp_sums[32];
    const int i = blockIdx.x * blockDim.x + threadIdx.x;
    const unsigned lane = threadIdx.x % 32, warp = threadIdx.x / 32;
    long long v = i < n ? in[i] : 0;
    for (int d = 16; d > 0; d /= 2) v += __shfl_down_sync(full, v, d);
    if (lane == 0) warp_sums[warp] = v;
    __syncthreads();
    if (warp == 0) {
        v = lane < (blockDim.x + 31) / 32 ? warp_sums[lane] : 0;
        for (int d = 16; d > 0; d /= 2) v += __shfl_xor_sync(full, v, d);
        if (lane == 0) out[blockIdx.x] = v;
    }
}

// Inclusive scan in segments of `width` lanes (Hillis-Steele with shuffles up), and each
// segment's maximum through a butterfly.
__global__ void segmented_scan_kf(const float* in, float* scan, float* seg_max, int width) {
    const int i = blockIdx.x * blockDim.x + threadIdx.x;
    const int lane = static_cast<int>(threadIdx.x % 32) % width;
    float x = in[i];
    for (int d = 1; d < width; d *= 2) {
        const float y = __shfl_up_sync(full, x, d, width);
        if (lane >= d) x += y;
    }
    scan[i] = x;
    float m = in[i];
    for (int d = width / 2; d > 0; d /= 2) {
        const float o = __shfl_xor_sync(full, m, d, width);
        m = o > m ? o : m;
    }
    seg_max[i] = m;
}

// Stream compaction: each warp's kept elements go to consecutive places, at an offset
// from one atomicAdd per warp broadcast by a shuffle.
__global__ void compact_kf(const int* in, int n, int* out, int* count) {
    const int i = blockIdx.x * blockDim.x + threadIdx.x;
    const unsigned lane = threadIdx.x % 32;
    const bool keep = i < n && in[i] % 3 == 0;
    const unsigned kept = __ballot_sync(full, keep);
    int base = 0;
    if (lane == 0) base = atomicAdd(count, popcount(kept));
    base = __shfl_sync(full, base, 0);
    if (keep) out[base + popcount(kept & ((1u << lane) - 1u))] = in[i];
}

// Neighbours in shared memory, ordered by __syncwarp; lanes past the half warp exit first.
__global__ void syncwarp_rotate_kf(int* out, int rounds) {
    __shared__ int cell[1024];
    const unsigned t = threadIdx.x, lane = t % 32, base = t - lane;
    if (lane >= 16) return;
    cell[t] = static_cast<int>(t);
    for (int r = 0; r < rounds; ++r) {
        __syncwarp(0x0000ffffu);
        const int v = cell[base + (lane + 1) % 16];
        __syncwarp(0x0000ffffu);
        cell[t] = v;
    }
    __syncwarp(0x0000ffffu);
    out[t] = cell[t];
}

}  // namespace

TEST(WarpKernels, ShuffleReductionScanCompactionAndSyncwarp) {
    on_each_pool([] {
        // (Parallel blocks of 1024 fibers each would pass the system's count of memory
        // mappings under ThreadSanitizer.)
        for (auto [n, threads] : {std::pair{1, 32}, {1000, 256}, {100000, 512}, {5000, 1024}, {777, 96}}) {
            const int blocks = (n + threads - 1) / threads;
            std::vector<int> h(n);
            for (int i = 0; i < n; ++i) h[i] = static_cast<int>(mix(i) % 2001) - 1000;
            device_vector<int> in(h);
            device_vector<long long> sums(std::vector<long long>(blocks, -1));
            quvcuda::launch(warp_block_sum_kf, blocks, threads, in.ptr, n, sums.ptr);
            ASSERT_EQ(finish(), cudaSuccess);
            std::vector<long long> want(blocks, 0);
            for (int i = 0; i < n; ++i) want[i / threads] += h[i];
            EXPECT_EQ(sums.download(), want) << n << " elements, blocks of " << threads;

            device_vector<int> kept(std::vector<int>(n, 0)), count(std::vector<int>{0});
            quvcuda::launch(compact_kf, blocks, threads, in.ptr, n, kept.ptr, count.ptr);
            ASSERT_EQ(finish(), cudaSuccess);
            std::vector<int> want_kept, got = kept.download();
            for (int v : h)
                if (v % 3 == 0) want_kept.push_back(v);
            ASSERT_EQ(count.download()[0], static_cast<int>(want_kept.size()));
            got.resize(want_kept.size());
            // Warps take their places in any order; each keeps its elements in order.
            std::sort(got.begin(), got.end());
            std::sort(want_kept.begin(), want_kept.end());
            EXPECT_EQ(got, want_kept) << n << " elements";
        }
        for (int width : {2, 4, 8, 16, 32}) {
            const int blocks = 3, threads = 128, n = blocks * threads;
            std::vector<float> h(n);
            for (int i = 0; i < n; ++i) h[i] = static_cast<float>(mix(i) % 64) * 0.5f;  // exact sums
            device_vector<float> in(h), scan(n), seg_max(n);
            quvcuda::launch(segmented_scan_kf, blocks, threads, in.ptr, scan.ptr, seg_max.ptr, width);
            ASSERT_EQ(finish(), cudaSuccess);
            std::vector<float> want_scan(n), want_max(n);
            for (int s = 0; s < n; s += width) {
                float acc = 0, m = h[s];
                for (int k = s; k < s + width; ++k) {
                    want_scan[k] = acc += h[k];
                    m = std::max(m, h[k]);
                }
                for (int k = s; k < s + width; ++k) want_max[k] = m;
            }
            EXPECT_EQ(scan.download(), want_scan) << "width " << width;
            EXPECT_EQ(seg_max.download(), want_max) << "width " << width;
        }
        for (int threads : {16, 64, 1008}) {  // 1008: the last warp has half its lanes
            const int rounds = 5;
            device_vector<int> out(std::vector<int>(threads, -1));
            quvcuda::launch(syncwarp_rotate_kf, 1, threads, out.ptr, rounds);
            ASSERT_EQ(finish(), cudaSuccess);
            std::vector<int> want(threads, -1);
            for (int t = 0; t < threads; ++t)
                if (t % 32 < 16) want[t] = t - t % 32 + (t % 32 + rounds) % 16;
            EXPECT_EQ(out.download(), want) << threads << " threads";
        }
    });
}

// ---- Cooperative groups ----

namespace {

struct triple {
    int a, b, c;
};
struct triple_plus {
    __host__ __device__ triple operator()(const triple& x, const triple& y) const { return {x.a + y.a, x.b + y.b, x.c + y.c}; }
};

// What one thread sees of its tile.
struct tile_record {
    unsigned rank, size, meta_rank, meta_size;
    int shfl, up, down, bfly;
    unsigned ballot, any, all, match;
    int sum, min, max;
    unsigned band, bor, bxor;
    float fsum;
    double dmax;
    triple tsum;
    int neighbour;  // the next rank's value, through shared memory and tile.sync()
};

__host__ __device__ inline int tile_int(unsigned g) { return static_cast<int>(mix(g) % 2001) - 1000; }
__host__ __device__ inline unsigned tile_uint(unsigned g) { return mix(g) | 0x10000u; }
__host__ __device__ inline float tile_float(unsigned g) { return static_cast<float>(mix(g) % 100) * 0.5f; }  // exact sums

template <unsigned N>
__global__ void tile_kf(tile_record* out) {
    __shared__ int cell[1024];
    cg::thread_block block = cg::this_thread_block();
    cg::thread_block_tile<N> tile = cg::tiled_partition<N>(block);
    const unsigned t = block.thread_rank(), g = blockIdx.x * block.size() + t;
    const int v = tile_int(g);
    const unsigned u = tile_uint(g);
    tile_record r;
    r.rank = tile.thread_rank();
    r.size = tile.num_threads();
    r.meta_rank = tile.meta_group_rank();
    r.meta_size = tile.meta_group_size();
    r.shfl = tile.shfl(v, static_cast<int>((r.rank * 3 + 1) % N));
    r.up = tile.shfl_up(v, 1);
    r.down = tile.shfl_down(v, 1);
    r.bfly = tile.shfl_xor(v, 1);
    r.ballot = tile.ballot(v > 0);
    r.any = tile.any(v > 900);
    r.all = tile.all(v > -900);
    r.match = tile.match_any(v % 3);
    r.sum = cg::reduce(tile, v, cg::plus<int>());
    r.min = cg::reduce(tile, v, cg::less<int>());
    r.max = cg::reduce(tile, v, cg::greater<int>());
    r.band = cg::reduce(tile, u, cg::bit_and<unsigned>());
    r.bor = cg::reduce(tile, u, cg::bit_or<unsigned>());
    r.bxor = cg::reduce(tile, u, cg::bit_xor<unsigned>());
    r.fsum = cg::reduce(tile, tile_float(g), cg::plus<float>());
    r.dmax = cg::reduce(tile, static_cast<double>(v) * 0.25, cg::greater<double>());
    r.tsum = cg::reduce(tile, triple{v, 1, static_cast<int>(r.rank)}, triple_plus());
    cell[t] = v;
    tile.sync();
    r.neighbour = cell[t - r.rank + (r.rank + 1) % N];
    out[g] = r;
}

template <unsigned N>
void check_tiles(dim3 block) {
    const unsigned n = block.x * block.y * block.z, blocks = 3;
    device_vector<tile_record> out(blocks * n);
    quvcuda::launch(tile_kf<N>, dim3(blocks), block, out.ptr);
    ASSERT_EQ(finish(), cudaSuccess);
    const std::vector<tile_record> got = out.download();
    int wrong = 0;
    for (unsigned b = 0; b < blocks; ++b)
        for (unsigned t = 0; t < n; ++t) {
            const unsigned g = b * n + t, rank = t % N, first = t - rank, present = std::min(N, n - first);
            auto val = [&](unsigned r) { return tile_int(b * n + first + r); };
            const int v = val(rank);
            tile_record w{};
            w.rank = rank;
            w.size = N;
            w.meta_rank = t / N;
            w.meta_size = (n + N - 1) / N;
            w.shfl = (rank * 3 + 1) % N < present ? val((rank * 3 + 1) % N) : v;  // a missing source: the own value
            w.up = rank >= 1 ? val(rank - 1) : v;
            w.down = rank + 1 < present ? val(rank + 1) : v;
            w.bfly = (rank ^ 1u) < present ? val(rank ^ 1u) : v;
            w.sum = 0, w.min = INT32_MAX, w.max = INT32_MIN;
            w.band = ~0u, w.bor = 0, w.bxor = 0;
            w.fsum = 0, w.dmax = -1e300;
            w.tsum = {0, 0, 0};
            w.all = 1;
            for (unsigned r = 0; r < present; ++r) {
                const int x = val(r);
                const unsigned ux = tile_uint(b * n + first + r);
                w.ballot |= (x > 0 ? 1u : 0u) << r;
                w.any |= x > 900;
                w.all &= x > -900;
                w.match |= (x % 3 == v % 3 ? 1u : 0u) << r;
                w.sum += x, w.min = std::min(w.min, x), w.max = std::max(w.max, x);
                w.band &= ux, w.bor |= ux, w.bxor ^= ux;
                w.fsum += tile_float(b * n + first + r);
                w.dmax = std::max(w.dmax, x * 0.25);
                w.tsum = triple_plus()(w.tsum, triple{x, 1, static_cast<int>(r)});
            }
            const tile_record& o = got[g];
            w.neighbour = (rank + 1) % N < present ? val((rank + 1) % N) : o.neighbour;  // no thread wrote a missing one's cell
            const bool same = o.rank == w.rank && o.size == w.size && o.meta_rank == w.meta_rank && o.meta_size == w.meta_size &&
                              o.shfl == w.shfl && o.up == w.up && o.down == w.down && o.bfly == w.bfly && o.ballot == w.ballot &&
                              (o.any != 0) == (w.any != 0) && (o.all != 0) == (w.all != 0) && o.match == w.match && o.sum == w.sum &&
                              o.min == w.min && o.max == w.max && o.band == w.band && o.bor == w.bor && o.bxor == w.bxor &&
                              o.fsum == w.fsum && o.dmax == w.dmax && o.tsum.a == w.tsum.a && o.tsum.b == w.tsum.b &&
                              o.tsum.c == w.tsum.c && o.neighbour == w.neighbour;
            if (!same && wrong++ < 3)
                ADD_FAILURE() << "tiles of " << N << ", block " << block.x << "x" << block.y << "x" << block.z << ", thread " << t
                              << ": rank " << o.rank << "/" << w.rank << " meta " << o.meta_rank << "/" << w.meta_rank << " "
                              << o.meta_size << "/" << w.meta_size << " shfl " << o.shfl << "/" << w.shfl << " up " << o.up << "/"
                              << w.up << " down " << o.down << "/" << w.down << " xor " << o.bfly << "/" << w.bfly << " ballot "
                              << o.ballot << "/" << w.ballot << " match " << o.match << "/" << w.match << " sum " << o.sum << "/"
                              << w.sum << " min " << o.min << "/" << w.min << " band " << o.band << "/" << w.band << " fsum "
                              << o.fsum << "/" << w.fsum << " dmax " << o.dmax << "/" << w.dmax << " tsum " << o.tsum.a << ","
                              << o.tsum.b << "," << o.tsum.c << "/" << w.tsum.a << "," << w.tsum.b << "," << w.tsum.c
                              << " neighbour " << o.neighbour << "/" << w.neighbour;
        }
}

template <unsigned N>
void check_tiles_in_every_shape() {
    SCOPED_TRACE("tiles of " + std::to_string(N));
    for (const dim3& block : {dim3(64), dim3(32), dim3(16, 4), dim3(8, 2, 4), dim3(1024)}) check_tiles<N>(block);
#if !QUVCUDA_BACKEND_CUDA
    // Partial last warps: the tiles there lack threads, which take no part.
    for (const dim3& block : {dim3(48), dim3(5, 7), dim3(1)})
        if (N <= block.x * block.y || N == 32) check_tiles<N>(block);
#endif
}

// The block's own view, tiles of tiles, dynamic tiles, and the grid.
struct group_record {
    unsigned rank, size, gx, gy, gz, tx, ty, tz, dx, dy, dz;
    unsigned sub_rank, sub_meta_rank, sub_meta_size;
    unsigned long long dyn_rank, dyn_size;
    int reversed, dyn_neighbour;
    unsigned long long grid_rank, grid_size;
};

__global__ void groups_kf(group_record* out, unsigned dyn) {
    __shared__ int cell[1024];
    const cg::thread_block block = cg::this_thread_block();
    const cg::grid_group grid = cg::this_grid();
    const unsigned t = block.thread_rank(), n = block.size();
    group_record r;
    r.rank = t;
    r.size = block.num_threads();
    r.gx = block.group_index().x, r.gy = block.group_index().y, r.gz = block.group_index().z;
    r.tx = block.thread_index().x, r.ty = block.thread_index().y, r.tz = block.thread_index().z;
    r.dx = block.group_dim().x, r.dy = block.dim_threads().y, r.dz = block.group_dim().z;
    cell[t] = static_cast<int>(t * 10);
    block.sync();
    r.reversed = cell[n - 1 - t];
    block.sync();
    const cg::thread_block_tile<16> half = cg::tiled_partition<16>(block);
    const cg::thread_block_tile<4> quarter = cg::tiled_partition<4>(half);
    r.sub_rank = quarter.thread_rank();
    r.sub_meta_rank = quarter.meta_group_rank();
    r.sub_meta_size = quarter.meta_group_size();
    const cg::thread_group part = cg::tiled_partition(block, dyn);
    r.dyn_rank = part.thread_rank();
    r.dyn_size = part.size();
    cell[t] = static_cast<int>(t);
    cg::sync(part);
    r.dyn_neighbour = cell[t - part.thread_rank() + (part.thread_rank() + 1) % part.size()];
    r.grid_rank = grid.thread_rank();
    r.grid_size = grid.size();
    out[grid.thread_rank()] = r;
}

}  // namespace

TEST(CooperativeGroups, TilesOf1To32AgainstTheReference) {
    on_each_pool([] {
        check_tiles_in_every_shape<1>();
        check_tiles_in_every_shape<2>();
        check_tiles_in_every_shape<4>();
        check_tiles_in_every_shape<8>();
        check_tiles_in_every_shape<16>();
        check_tiles_in_every_shape<32>();
    });
}

TEST(CooperativeGroups, BlockTilesOfTilesDynamicTilesAndGrid) {
    on_each_pool([] {
        for (const dim3& grid : {dim3(3), dim3(2, 3, 2)})
            for (const dim3& block : {dim3(64), dim3(16, 2, 2), dim3(32, 8)})
                for (unsigned dyn : {1u, 8u, 32u}) {
                    const unsigned n = block.x * block.y * block.z, nb = grid.x * grid.y * grid.z;
                    device_vector<group_record> out(nb * n);
                    quvcuda::launch(groups_kf, grid, block, out.ptr, dyn);
                    ASSERT_EQ(finish(), cudaSuccess);
                    const std::vector<group_record> got = out.download();
                    int wrong = 0;
                    for (unsigned b = 0; b < nb; ++b)
                        for (unsigned t = 0; t < n; ++t) {
                            const group_record& o = got[b * n + t];
                            const unsigned r16 = t % 16, d = dyn;
                            const bool same =
                                o.rank == t && o.size == n && o.gx == b % grid.x && o.gy == b / grid.x % grid.y &&
                                o.gz == b / (grid.x * grid.y) && o.tx == t % block.x && o.ty == t / block.x % block.y &&
                                o.tz == t / (block.x * block.y) && o.dx == block.x && o.dy == block.y && o.dz == block.z &&
                                o.reversed == static_cast<int>((n - 1 - t) * 10) && o.sub_rank == r16 % 4 && o.sub_meta_rank == r16 / 4 &&
                                o.sub_meta_size == 4 && o.dyn_rank == t % d && o.dyn_size == d &&
                                o.dyn_neighbour == static_cast<int>(t - t % d + (t % d + 1) % d) && o.grid_rank == b * n + t &&
                                o.grid_size == static_cast<unsigned long long>(nb) * n;
                            if (!same && wrong++ < 3)
                                ADD_FAILURE() << "grid " << grid.x << "x" << grid.y << "x" << grid.z << ", block " << block.x << "x"
                                              << block.y << "x" << block.z << ", tiles of " << dyn << ": block " << b << " thread " << t;
                        }
                }
    });
#if !QUVCUDA_BACKEND_CUDA
    EXPECT_FALSE(cg::this_grid().is_valid());  // no launch here makes a grid that can synchronize
#endif
}

#if !QUVCUDA_BACKEND_CUDA

// ---- Calls a GPU would deadlock on, or cannot make, fail the launch with a line ----

namespace {

// The sites each kernel's line names: __LINE__ plus the offset of the call.
constexpr int at_barrier_line = __LINE__ + 3;
__global__ void lane_at_barrier_kf(int* out) {
    int v = static_cast<int>(threadIdx.x);
    if (threadIdx.x % 32 != 5) v = __shfl_sync(full, v, 0);
    __syncthreads();
    out[blockIdx.x * blockDim.x + threadIdx.x] = v;
}
constexpr int two_masks_line = __LINE__ + 4;
__global__ void two_masks_kf(int* out) {
    const unsigned lane = threadIdx.x % 32;
    int v = static_cast<int>(lane);
    if (lane % 2 == 0) v = __shfl_xor_sync(full, v, 2);
    else v = __shfl_xor_sync(0xaaaaaaaau, v, 2);
    __syncwarp();
    out[threadIdx.x] = v;
}
constexpr int two_intrinsics_line = __LINE__ + 4;
__global__ void two_intrinsics_kf(int* out) {
    const unsigned lane = threadIdx.x % 32;
    const unsigned i = blockIdx.x * blockDim.x + threadIdx.x;
    if (lane < 16) out[i] = static_cast<int>(__ballot_sync(full, 1));
    else out[i] = __any_sync(full, 1);
}
constexpr int two_sizes_line = __LINE__ + 2;
__global__ void two_sizes_kf(double* out) {
    if (threadIdx.x % 32 == 7) out[threadIdx.x] = __shfl_sync(full, 1.5, 0);
    else out[threadIdx.x] = __shfl_sync(full, 3, 0);
}
constexpr int own_lane_line = __LINE__ + 3;
__global__ void mask_without_own_lane_kf(int* out) {
    __syncthreads();
    if (threadIdx.x == 3) __syncwarp(0x1u);
    out[threadIdx.x] = 1;
}
constexpr int bad_width_line = __LINE__ + 1;
__global__ void bad_width_kf(int* out) { out[threadIdx.x] = __shfl_sync(full, 1, 0, 12); }
constexpr int bad_tile_line = __LINE__ + 3;
__global__ void bad_dynamic_tile_kf(int* out) {
    const cg::thread_block block = cg::this_thread_block();
    out[threadIdx.x] = static_cast<int>(cg::tiled_partition(block, 12).size());
}
constexpr int after_exit_line = __LINE__ + 3;
__global__ void after_thread0_exits_kf(int* out) {
    if (threadIdx.x == 0) return;
    out[threadIdx.x] = static_cast<int>(__ballot_sync(full, 1));
}

// Under the synchronisation check: a mask naming a lane that has exited, lanes of one mask at
// two call sites, a tile sync with a lane of the tile gone, a tile collective whose lane waits
// at a block barrier (a failure with the check off as well).
constexpr int exited_lane_line = __LINE__ + 4;
__global__ void mask_names_exited_lane_kf(int* out) {
    int v = static_cast<int>(threadIdx.x);
    if (threadIdx.x % 32 == 9) return;
    v = __shfl_down_sync(full, v, 1);
    out[threadIdx.x] = v;
}
constexpr int two_sites_line = __LINE__ + 3;
__global__ void syncwarp_two_sites_kf(int* out) {
    const unsigned lane = threadIdx.x % 32;
    if (lane < 16) __syncwarp();
    else __syncwarp();
    out[threadIdx.x] = 1;
}
constexpr int tile_exited_line = __LINE__ + 4;
__global__ void tile_sync_lane_exited_kf(int* out) {
    const cg::thread_block_tile<8> tile = cg::tiled_partition<8>(cg::this_thread_block());
    if (tile.thread_rank() == 3) return;
    tile.sync();
    out[threadIdx.x] = 1;
}
constexpr int tile_barrier_line = __LINE__ + 4;
__global__ void tile_shfl_lane_at_barrier_kf(int* out) {
    const cg::thread_block_tile<8> tile = cg::tiled_partition<8>(cg::this_thread_block());
    int v = static_cast<int>(threadIdx.x);
    if (tile.thread_rank() != 2) v = tile.shfl(v, 0);
    else __syncthreads();
    out[threadIdx.x] = v;
}

__global__ void mark_kf(int* flag) {
    if ((blockIdx.x | threadIdx.x) == 0) *flag = 1;
}

}  // namespace

TEST(WarpMisuse, DeadlocksAndBadCallsFailTheLaunchWithALine) {
    auto at = [](int line) { return std::string(" at ") + __FILE__ + ":" + std::to_string(line); };
    struct misuse {
        const char* name;
        void (*kernel)(int*);
        int blocks, threads;
        std::string line;
        bool sync_check = false;
    } cases[] = {
        {"a lane of the mask waits at a block barrier", lane_at_barrier_kf, 3, 64,
         "warp 0: lane 0 (thread (0,0,0)) waits at __shfl_sync" + at(at_barrier_line) +  // any of the blocks
             " with mask 0xffffffff while lane 5 (thread (5,0,0)) waits at __syncthreads" + at(at_barrier_line + 1)},
        {"two masks", two_masks_kf, 1, 32,
         "warp 0: lane 0 (thread (0,0,0)) waits at __shfl_xor_sync" + at(two_masks_line) +
             " with mask 0xffffffff while lane 1 (thread (1,0,0)) waits at __syncwarp" + at(two_masks_line + 2) + " with mask 0xffffffff"},
        {"two intrinsics", two_intrinsics_kf, 2, 40,
         "warp 0: lane 0 (thread (0,0,0)) waits at __ballot_sync" + at(two_intrinsics_line) +
             " with mask 0xffffffff while lane 16 (thread (16,0,0)) waits at __any_sync" + at(two_intrinsics_line + 1) +
             " with mask 0xffffffff"},
        {"a mask without the calling lane", mask_without_own_lane_kf, 1, 8,
         "block (0,0,0): thread (3,0,0) calls __syncwarp" + at(own_lane_line) + " with mask 0x00000001, a mask that does not name its own lane 3"},
        {"a width that is not a power of 2", bad_width_kf, 1, 32,
         "thread (0,0,0) calls __shfl_sync" + at(bad_width_line) + " with mask 0xffffffff, width 12 (not a power of 2 from 1 to 32)"},
        {"a dynamic tile of 12 threads", bad_dynamic_tile_kf, 1, 32,
         "block (0,0,0): thread (0,0,0): tiled_partition: the host backend makes tiles of 1, 2, 4, 8, 16 or 32 threads" + at(bad_tile_line)},
        {"a collective after thread 0 exited", after_thread0_exits_kf, 1, 32,
         "thread (1,0,0) reached __ballot_sync" + at(after_exit_line) +
             " with mask 0xffffffff after thread (0,0,0) had exited without reaching a barrier or a warp collective"},
        {"a shuffle whose mask names a lane that has exited", mask_names_exited_lane_kf, 2, 64,
         "warp 0: lane 0 (thread (0,0,0)) waits at __shfl_down_sync" + at(exited_lane_line) +
             " with mask 0xffffffff while lane 9 (thread (9,0,0)), named by the mask, has exited",
         true},
        {"lanes of one mask at two call sites", syncwarp_two_sites_kf, 1, 32,
         "warp 0: lane 0 (thread (0,0,0)) waits at __syncwarp" + at(two_sites_line) +
             " with mask 0xffffffff while lane 16 (thread (16,0,0)) waits at __syncwarp" + at(two_sites_line + 1) +
             " with mask 0xffffffff",
         true},
        {"a tile sync with a lane of the tile exited", tile_sync_lane_exited_kf, 1, 32,
         "warp 0: lane 0 (thread (0,0,0)) waits at __syncwarp" + at(tile_exited_line) +
             " with mask 0x000000ff while lane 3 (thread (3,0,0)), named by the mask, has exited",
         true},
        {"a tile shuffle with a lane of the tile at a block barrier", tile_shfl_lane_at_barrier_kf, 1, 32,
         "warp 0: lane 0 (thread (0,0,0)) waits at __shfl_sync" + at(tile_barrier_line) +
             " with mask 0x000000ff while lane 2 (thread (2,0,0)) waits at __syncthreads" + at(tile_barrier_line + 1)},
    };
    device_vector<int> good(std::vector<int>{0});
    on_each_pool([&] {
        for (const misuse& m : cases) {
            device_vector<int> out(std::vector<int>(m.blocks * m.threads, 0));
            quvcuda::host::set_sync_check(m.sync_check);
            ::testing::internal::CaptureStderr();
            quvcuda::launch(m.kernel, m.blocks, m.threads, out.ptr);
            const cudaError_t e = finish();
            const std::string err = ::testing::internal::GetCapturedStderr();
            quvcuda::host::set_sync_check(false);
            EXPECT_EQ(e, cudaErrorLaunchFailure) << m.name;
            EXPECT_NE(err.find(m.line), std::string::npos) << m.name << ": " << err;
            // The runtime is usable afterwards.
            quvcuda::launch(mark_kf, 4, 64, good.ptr);
            EXPECT_EQ(finish(), cudaSuccess) << m.name;
        }
        device_vector<double> dout(std::vector<double>(32, 0));
        ::testing::internal::CaptureStderr();
        quvcuda::launch(two_sizes_kf, 1, 32, dout.ptr);
        EXPECT_EQ(finish(), cudaErrorLaunchFailure);
        const std::string err = ::testing::internal::GetCapturedStderr();
        EXPECT_NE(err.find("lane 0 (thread (0,0,0)) waits at __shfl_sync" + at(two_sizes_line + 1) +
                           " with mask 0xffffffff while lane 7 (thread (7,0,0)) waits at __shfl_sync of 8 bytes" + at(two_sizes_line)),
                  std::string::npos)
            << err;
    });
}

// Outside a kernel a collective is that of a warp of one thread.
TEST(WarpMisuse, OutsideAKernelTheCallerIsAWarpOfOne) {
    EXPECT_EQ(__shfl_sync(full, 42, 7), 42);
    EXPECT_EQ(__shfl_down_sync(full, 2.5, 1), 2.5);
    EXPECT_EQ(__ballot_sync(full, 1), 1u);
    EXPECT_EQ(__ballot_sync(full, 0), 0u);
    EXPECT_EQ(__activemask(), 1u);
    EXPECT_EQ(__reduce_add_sync(full, -5), -5);
    int pred = 0;
    EXPECT_EQ(__match_all_sync(full, 9u, &pred), 1u);
    EXPECT_EQ(pred, 1);
    __syncwarp();
}

#endif
