// SPDX-License-Identifier: Apache-2.0
// Users' own kernels: 3D grids, shared memory, barriers, atomics and the launch forms, with
// the textbook kernels of tests/kernels checked against plain CPU references. Everything
// but the host runtime's own rules (thread order, barrier misuse, its limits) also holds
// on a GPU.
#include "helpers.hpp"
#include "pools.hpp"
#include "kernels/textbook.hpp"

#include <algorithm>
#include <cmath>
#include <functional>
#include <numeric>
#include <stdexcept>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

using qtest::device_vector;
using qtest::finish;
using qtest::on_each_pool;

// ---- Textbook kernels against CPU references, on sizes that are not multiples of the block ----

TEST(TextbookKernels, SharedMemoryReductionGivesTheSum) {
    on_each_pool([] {
        struct shape {
            int n, blocks, threads;
        } shapes[] = {{1, 1, 32}, {1000, 3, 64}, {100003, 7, 256}, {65537, 40, 128}, {5000, 1, 1024}};
        for (const shape& s : shapes) {
            // Small integers: every partial sum is exact, so any order gives the same float.
            std::vector<float> h(s.n);
            for (int i = 0; i < s.n; ++i) h[i] = static_cast<float>((i * 7) % 13);
            device_vector<float> in(h);
            device_vector<float> sums(s.blocks);
            ASSERT_EQ(textbook::block_sums(in.ptr, s.n, sums.ptr, s.blocks, s.threads), cudaSuccess);
            const std::vector<float> got = sums.download();
            EXPECT_EQ(std::accumulate(got.begin(), got.end(), 0.0), std::accumulate(h.begin(), h.end(), 0.0))
                << s.n << " elements, " << s.blocks << " x " << s.threads;
        }
    });
}

TEST(TextbookKernels, TiledTransposeOnA2DGrid) {
    on_each_pool([] {
        for (auto [w, h] : {std::pair{1, 1}, {33, 17}, {100, 37}, {64, 64}, {5, 129}}) {
            std::vector<float> a(static_cast<std::size_t>(w) * h);
            for (std::size_t i = 0; i < a.size(); ++i) a[i] = static_cast<float>(i) * 0.5f - 3.0f;
            device_vector<float> in(a);
            device_vector<float> out(a.size());
            ASSERT_EQ(textbook::transpose(out.ptr, in.ptr, w, h), cudaSuccess);
            const std::vector<float> t = out.download();
            int wrong = 0;
            for (int y = 0; y < h; ++y)
                for (int x = 0; x < w; ++x) wrong += t[static_cast<std::size_t>(x) * h + y] != a[static_cast<std::size_t>(y) * w + x];
            EXPECT_EQ(wrong, 0) << w << " x " << h;
        }
    });
}

TEST(TextbookKernels, AtomicHistogramCountsEveryValue) {
    on_each_pool([] {
        struct shape {
            int n, blocks, threads;
        } shapes[] = {{1, 1, 1}, {999, 4, 100}, {200001, 13, 256}, {50000, 64, 32}};
        for (const shape& s : shapes) {
            std::vector<unsigned> h(s.n);
            unsigned x = 12345u;
            for (unsigned& v : h) v = (x = x * 1664525u + 1013904223u) >> 20;
            std::vector<unsigned> want(textbook::histogram_bins, 0);
            for (unsigned v : h) ++want[v % textbook::histogram_bins];
            device_vector<unsigned> in(h);
            device_vector<unsigned> bins(std::vector<unsigned>(textbook::histogram_bins, 0));
            ASSERT_EQ(textbook::histogram(in.ptr, s.n, bins.ptr, s.blocks, s.threads), cudaSuccess);
            EXPECT_EQ(bins.download(), want) << s.n << " values, " << s.blocks << " x " << s.threads;
        }
    });
}

TEST(TextbookKernels, FivePointStencilStep) {
    on_each_pool([] {
        const float c = 0.2f;
        for (auto [w, h] : {std::pair{1, 1}, {2, 3}, {17, 17}, {50, 33}, {129, 7}}) {
            std::vector<float> a(static_cast<std::size_t>(w) * h);
            for (std::size_t i = 0; i < a.size(); ++i) a[i] = std::sin(0.37f * static_cast<float>(i));
            device_vector<float> in(a);
            device_vector<float> out(a.size());
            ASSERT_EQ(textbook::stencil5(out.ptr, in.ptr, w, h, c), cudaSuccess);
            const std::vector<float> got = out.download();
            double worst = 0;
            for (int y = 0; y < h; ++y)
                for (int x = 0; x < w; ++x) {
                    const float* p = &a[static_cast<std::size_t>(y) * w + x];
                    const bool border = x == 0 || y == 0 || x == w - 1 || y == h - 1;
                    const float want = border ? *p : *p + c * (p[-1] + p[1] + p[-w] + p[w] - 4.0f * *p);
                    worst = std::max(worst, std::fabs(static_cast<double>(got[p - a.data()]) - want));
                }
            EXPECT_LE(worst, 1e-6) << w << " x " << h;  // the device may fuse multiply and add
        }
    });
}

// ---- Grids in three dimensions ----

namespace {

__global__ void coverage_kf(unsigned* hits, unsigned* shape) {
    const unsigned long long block = blockIdx.x + gridDim.x * (blockIdx.y + gridDim.y * static_cast<unsigned long long>(blockIdx.z));
    const unsigned thread = threadIdx.x + blockDim.x * (threadIdx.y + blockDim.y * threadIdx.z);
    atomicAdd(&hits[block * (blockDim.x * blockDim.y * blockDim.z) + thread], 1u);
    if (block == 0 && thread == 0) {
        const unsigned s[6] = {gridDim.x, gridDim.y, gridDim.z, blockDim.x, blockDim.y, blockDim.z};
        for (int k = 0; k < 6; ++k) shape[k] = s[k];
    }
}

// Thread 0 of block 0 marks that the grid ran.
__global__ void mark_kf(int* flag) {
    if ((blockIdx.x | blockIdx.y | blockIdx.z | threadIdx.x | threadIdx.y | threadIdx.z) == 0) *flag = 1;
}

}  // namespace

TEST(Grids, EveryThreadOfA3DGridRunsOnceWithItsIndices) {
    on_each_pool([] {
        struct config {
            dim3 grid, block;
        } configs[] = {{dim3(3, 2, 2), dim3(5, 3, 2)}, {dim3(1, 1, 1), dim3(4, 4, 64)}, {dim3(2, 70, 1), dim3(1, 1, 1)},
                       {dim3(1, 1, 3), dim3(1024, 1, 1)}, {dim3(2, 1, 1), dim3(1, 1024, 1)}};
        for (const config& c : configs) {
            const std::size_t n = static_cast<std::size_t>(c.grid.x) * c.grid.y * c.grid.z * c.block.x * c.block.y * c.block.z;
            device_vector<unsigned> hits(std::vector<unsigned>(n, 0));
            device_vector<unsigned> shape(std::vector<unsigned>(6, 0));
            quvcuda::launch(coverage_kf, c.grid, c.block, hits.ptr, shape.ptr);
            ASSERT_EQ(finish(), cudaSuccess);
            EXPECT_EQ(hits.download(), std::vector<unsigned>(n, 1u));
            EXPECT_EQ(shape.download(), (std::vector<unsigned>{c.grid.x, c.grid.y, c.grid.z, c.block.x, c.block.y, c.block.z}));
        }
    });
}

namespace {

// Plain stores at the global index, in unsigned and in int arithmetic: kernels whose
// threads the compiler can run as SIMD lanes when the kernel is a template argument.
__global__ void global_index_kf(unsigned* out, unsigned* tx) {
    const unsigned x = blockIdx.x * blockDim.x + threadIdx.x;
    const unsigned y = blockIdx.y * blockDim.y + threadIdx.y;
    const unsigned z = blockIdx.z * blockDim.z + threadIdx.z;
    const unsigned i = x + gridDim.x * blockDim.x * (y + gridDim.y * blockDim.y * z);
    out[i] = 3u * x + 5u * y + 7u * z + 1u;
    tx[i] = threadIdx.x;
}
__global__ void int_index_kf(float* out, int n) {
    int i = blockIdx.x * blockDim.x + threadIdx.x;
    if (i < n) out[i] = static_cast<float>(i) * 0.5f;
}

}  // namespace

TEST(Grids, InlinedKernelsWriteEveryThreadsOwnElement) {
    on_each_pool([] {
        struct config {
            dim3 grid, block;
        } configs[] = {{dim3(3, 2, 2), dim3(5, 3, 2)}, {dim3(7), dim3(1024)}, {dim3(2, 3), dim3(13, 4)}, {dim3(5), dim3(1)},
                       {dim3(1, 1, 2), dim3(4, 4, 64)}};
        for (const config& c : configs) {
            const unsigned nx = c.grid.x * c.block.x, ny = c.grid.y * c.block.y, nz = c.grid.z * c.block.z;
            const std::size_t n = static_cast<std::size_t>(nx) * ny * nz;
            device_vector<unsigned> out(n), tx(n);
            quvcuda::launch<global_index_kf>(c.grid, c.block, out.ptr, tx.ptr);
            ASSERT_EQ(finish(), cudaSuccess);
            std::vector<unsigned> want(n), want_tx(n);
            for (unsigned z = 0; z < nz; ++z)
                for (unsigned y = 0; y < ny; ++y)
                    for (unsigned x = 0; x < nx; ++x) {
                        const std::size_t i = x + static_cast<std::size_t>(nx) * (y + static_cast<std::size_t>(ny) * z);
                        want[i] = 3u * x + 5u * y + 7u * z + 1u;
                        want_tx[i] = x % c.block.x;
                    }
            EXPECT_EQ(out.download(), want) << c.block.x << " x " << c.block.y << " x " << c.block.z;
            EXPECT_EQ(tx.download(), want_tx);
        }
        const int m = 1000;  // not a multiple of the block
        device_vector<float> f(std::vector<float>(1024, -1.0f));
        quvcuda::launch<int_index_kf>(8, 128, f.ptr, m);
        ASSERT_EQ(finish(), cudaSuccess);
        const std::vector<float> got = f.download();
        for (int i = 0; i < 1024; ++i) ASSERT_EQ(got[i], i < m ? static_cast<float>(i) * 0.5f : -1.0f) << i;
    });
}

TEST(Grids, ConfigurationsAGpuRefusesAreRefusedAndDoNotRun) {
    struct config {
        dim3 grid, block;
    } refused[] = {{dim3(0), dim3(1)},          {dim3(1), dim3(0)},         {dim3(1, 0), dim3(1)},
                   {dim3(1), dim3(1, 1, 0)},    {dim3(1), dim3(1025)},      {dim3(1), dim3(1, 1025)},
                   {dim3(1), dim3(1, 1, 65)},   {dim3(1), dim3(32, 33)},    {dim3(1), dim3(16, 16, 8)},
                   {dim3(1, 65536), dim3(1)},   {dim3(1, 1, 65536), dim3(1)}, {dim3(2147483648u), dim3(1)}};
    device_vector<int> flag(std::vector<int>{0});
    for (const config& c : refused) {
        quvcuda::launch(mark_kf, c.grid, c.block, flag.ptr);
        EXPECT_EQ(finish(), cudaErrorInvalidConfiguration)
            << c.grid.x << "," << c.grid.y << "," << c.grid.z << " x " << c.block.x << "," << c.block.y << "," << c.block.z;
    }
    EXPECT_EQ(flag.download()[0], 0);
    for (const config& c : {config{dim3(1, 65535), dim3(1, 1, 64)}, config{dim3(1, 1, 65535), dim3(4, 4)}, config{dim3(3), dim3(32, 32)}}) {
        quvcuda::launch(mark_kf, c.grid, c.block, flag.ptr);
        EXPECT_EQ(finish(), cudaSuccess);
    }
    EXPECT_EQ(flag.download()[0], 1);
}

// ---- Barriers and shared memory ----

namespace {

__global__ void vote_kf(int* out) {
    const int t = threadIdx.x;
    out[0 * blockDim.x + t] = __syncthreads_count(t % 3 == 0);
    out[1 * blockDim.x + t] = __syncthreads_and(t >= 0) != 0;
    out[2 * blockDim.x + t] = __syncthreads_and(t != 5) != 0;
    out[3 * blockDim.x + t] = __syncthreads_or(t == static_cast<int>(blockDim.x) - 1) != 0;
    out[4 * blockDim.x + t] = __syncthreads_or(t < 0) != 0;
}

// Each block passes its index around a ring in shared memory, one hop per barrier; a
// block that saw another block's value counts an error. The ring is declared each way CUDA
// allows: __shared__ and static __shared__ in the kernel, __shared__ at namespace scope.
__device__ void pass_around_ring(int* ring, int* errors, int rounds) {
    const int t = threadIdx.x, n = blockDim.x;
    ring[t] = blockIdx.x * 1000 + t;
    __syncthreads();
    for (int r = 1; r <= rounds; ++r) {
        const int v = ring[(t + 1) % n];
        __syncthreads();
        ring[t] = v;
        __syncthreads();
        if (ring[t] != static_cast<int>(blockIdx.x) * 1000 + (t + r) % n) atomicAdd(errors, 1);
    }
}

__global__ void private_shared_kf(int* errors, int rounds) {
    __shared__ int ring[128];
    pass_around_ring(ring, errors, rounds);
}

__global__ void private_static_shared_kf(int* errors, int rounds) {
    static __shared__ int ring[128];
    pass_around_ring(ring, errors, rounds);
}

__shared__ int g_ring[128];
__global__ void private_namespace_shared_kf(int* errors, int rounds) { pass_around_ring(g_ring, errors, rounds); }

// warpSize at run time: each thread's lane and warp, and the value itself.
__global__ void lanes_kf(int* lane, int* warp, int* size) {
    const int t = blockIdx.x * blockDim.x + threadIdx.x;
    lane[t] = threadIdx.x % warpSize;
    warp[t] = threadIdx.x / warpSize;
    if (t == 0) *size = warpSize;
}

__global__ void dynamic_shared_kf(int* out) {
    QUVCU_DYNAMIC_SHARED(int, s);
    const int t = threadIdx.x, n = blockDim.x;
    s[t] = t * t;
    __syncthreads();
    out[blockIdx.x * n + t] = s[n - 1 - t];
}

// Threads that exit no longer take part in the block's barriers, as on a GPU.
// The usual bounds check before a barrier: the threads past n exit at once.
__global__ void bounded_copy_kf(const int* in, int n, int* out) {
    __shared__ int s[256];
    const int i = blockIdx.x * blockDim.x + threadIdx.x;
    if (i >= n) return;
    s[threadIdx.x] = in[i] * 2;
    __syncthreads();
    const int rest = n - static_cast<int>(blockIdx.x * blockDim.x);
    const int last = (rest < static_cast<int>(blockDim.x) ? rest : static_cast<int>(blockDim.x)) - 1;
    out[i] = s[last - static_cast<int>(threadIdx.x)];  // reversed within the block's valid part
}
// A tree sum whose upper half exits at each step: fewer threads at each barrier of the loop.
__global__ void halving_sum_kf(const int* in, int* out) {
    __shared__ int s[1024];
    const unsigned t = threadIdx.x;
    s[t] = in[blockIdx.x * blockDim.x + t];
    __syncthreads();
    for (unsigned h = blockDim.x / 2; h > 0; h /= 2) {
        if (t >= h) return;
        s[t] += s[t + h];
        __syncthreads();
    }
    out[blockIdx.x] = s[0];
}
// Thread t takes part in t % 5 + 1 rounds of votes and exits: each round counts its arrivals.
__global__ void dwindling_votes_kf(int* out) {
    const int t = threadIdx.x, n = blockDim.x;
    for (int r = 0; r <= t % 5; ++r) {
        out[(3 * r + 0) * n + t] = __syncthreads_count(t % 2 == 0);
        out[(3 * r + 1) * n + t] = __syncthreads_and(t % 5 > r) != 0;
        out[(3 * r + 2) * n + t] = __syncthreads_or(t % 7 == 3) != 0;
    }
}
__global__ void one_thread_exits_kf(int* out) {
    if (blockIdx.x == 37 && threadIdx.x == 5) return;
    __syncthreads();
    atomicAdd(out, 1);
}
__global__ void uneven_loops_kf(int* out) {
    for (unsigned k = 0; k <= threadIdx.x % 3; ++k) __syncthreads();
    atomicAdd(out, 1);
}

}  // namespace

TEST(Barriers, ExitedThreadsNoLongerHoldABarrierUp) {
    on_each_pool([] {
        for (auto [n, blocks, threads] : {std::tuple{1000, 4, 256}, {33, 1, 64}, {256, 1, 256}, {1, 2, 32}}) {
            std::vector<int> h(blocks * threads, -1);
            for (int i = 0; i < n; ++i) h[i] = i;
            device_vector<int> in(h), out(std::vector<int>(blocks * threads, -1));
            quvcuda::launch(bounded_copy_kf, blocks, threads, in.ptr, n, out.ptr);
            ASSERT_EQ(finish(), cudaSuccess) << n;
            std::vector<int> want(blocks * threads, -1);
            for (int i = 0; i < n; ++i) {
                const int base = i / threads * threads, last = std::min(threads, n - base) - 1;
                want[i] = 2 * (base + last - (i - base));
            }
            EXPECT_EQ(out.download(), want) << n << " elements, " << blocks << " x " << threads;
        }
        for (int threads : {1, 2, 64, 1024}) {
            const int blocks = 3;
            std::vector<int> h(blocks * threads);
            for (std::size_t i = 0; i < h.size(); ++i) h[i] = static_cast<int>(i * 7 % 11);
            device_vector<int> in(h), out(std::vector<int>(blocks, -1));
            quvcuda::launch(halving_sum_kf, blocks, threads, in.ptr, out.ptr);
            ASSERT_EQ(finish(), cudaSuccess) << threads;
            std::vector<int> want(blocks);
            for (int b = 0; b < blocks; ++b) want[b] = std::accumulate(h.begin() + b * threads, h.begin() + (b + 1) * threads, 0);
            EXPECT_EQ(out.download(), want) << threads << " threads";
        }
        // Every thread but one of a block of many, and loops of different lengths.
        for (auto k : {one_thread_exits_kf, uneven_loops_kf}) {
            device_vector<int> count(std::vector<int>{0});
            quvcuda::launch(k, 64, 32, count.ptr);
            ASSERT_EQ(finish(), cudaSuccess);
            EXPECT_EQ(count.download()[0], k == one_thread_exits_kf ? 64 * 32 - 1 : 64 * 32);
        }
    });
}

TEST(Barriers, CountAndOrCountOnlyTheThreadsThatArrive) {
    on_each_pool([] {
        for (int n : {1, 5, 37, 256}) {
            const int rounds = 5;
            device_vector<int> out(std::vector<int>(3 * rounds * n, -1));
            quvcuda::launch(dwindling_votes_kf, 1, n, out.ptr);
            ASSERT_EQ(finish(), cudaSuccess);
            std::vector<int> want(3 * rounds * n, -1);
            for (int r = 0; r < rounds; ++r) {
                int count = 0, all = 1, any = 0;
                for (int t = 0; t < n; ++t)
                    if (t % 5 >= r) {  // still there in round r
                        count += t % 2 == 0;
                        all &= t % 5 > r;
                        any |= t % 7 == 3;
                    }
                for (int t = 0; t < n; ++t)
                    if (t % 5 >= r) {
                        want[(3 * r + 0) * n + t] = count;
                        want[(3 * r + 1) * n + t] = all;
                        want[(3 * r + 2) * n + t] = any;
                    }
            }
            EXPECT_EQ(out.download(), want) << n << " threads";
        }
    });
}

TEST(Barriers, CountAndOrReturnTheBlockWideVote) {
    on_each_pool([] {
        for (int n : {1, 7, 256}) {
            device_vector<int> out(std::vector<int>(5 * n, -1));
            quvcuda::launch(vote_kf, 1, n, out.ptr);
            ASSERT_EQ(finish(), cudaSuccess);
            const std::vector<int> v = out.download();
            const int want[5] = {(n + 2) / 3, 1, n <= 5 ? 1 : 0, 1, 0};
            for (int k = 0; k < 5; ++k)
                EXPECT_EQ(std::count(v.begin() + k * n, v.begin() + (k + 1) * n, want[k]), n) << "vote " << k << ", " << n << " threads";
        }
    });
}

TEST(Barriers, SharedMemoryIsPrivateToEachBlock) {
    on_each_pool([] {
        for (auto kernel : {private_shared_kf, private_static_shared_kf, private_namespace_shared_kf}) {
            device_vector<int> errors(std::vector<int>{0});
            quvcuda::launch(kernel, 97, 128, errors.ptr, 9);
            ASSERT_EQ(finish(), cudaSuccess);
            EXPECT_EQ(errors.download()[0], 0);
        }
    });
}

TEST(DeviceLanguage, WarpSizeIs32AtRunTime) {
    const int nb = 3, nt = 100;  // a last warp of 4 threads in each block
    device_vector<int> lane(nb * nt), warp(nb * nt), size(1);
    quvcuda::launch(lanes_kf, nb, nt, lane.ptr, warp.ptr, size.ptr);
    ASSERT_EQ(finish(), cudaSuccess);
    EXPECT_EQ(size.download()[0], 32);
    const std::vector<int> l = lane.download(), w = warp.download();
    for (int i = 0; i < nb * nt; ++i) {
        ASSERT_EQ(l[i], i % nt % 32) << i;
        ASSERT_EQ(w[i], i % nt / 32) << i;
    }
}

TEST(Barriers, DynamicSharedMemoryHasTheLaunchSize) {
    on_each_pool([] {
        const int nb = 5, nt = 300;
        device_vector<int> out(nb * nt);
        quvcuda::launch(dynamic_shared_kf, dim3(nb), dim3(nt), sizeof(int) * nt, out.ptr);
        ASSERT_EQ(finish(), cudaSuccess);
        const std::vector<int> v = out.download();
        for (int b = 0; b < nb; ++b)
            for (int t = 0; t < nt; ++t) ASSERT_EQ(v[b * nt + t], (nt - 1 - t) * (nt - 1 - t));
    });
}

// ---- Atomics, with blocks in parallel ----

namespace {

struct atomic_cells {
    int i_add, i_sub, i_min, i_max, i_cas;
    unsigned u_add, u_sub, u_min, u_max, u_inc;
    unsigned long long ull_add, ull_min, ull_max, ull_cas;
    float f_add;
    double d_add;
};

__global__ void atomics_kf(atomic_cells* c, int* exch_seen, int nthreads) {
    const int i = blockIdx.x * blockDim.x + threadIdx.x;
    if (i >= nthreads) return;
    atomicAdd(&c->i_add, i - 1000);
    atomicSub(&c->i_sub, 3);
    atomicMin(&c->i_min, 500 - i);
    atomicMax(&c->i_max, i - 500);
    atomicAdd(&c->u_add, 2u);
    atomicSub(&c->u_sub, 1u);
    atomicMin(&c->u_min, 7000u + static_cast<unsigned>(i));
    atomicMax(&c->u_max, static_cast<unsigned>(i) * 3u);
    atomicInc(&c->u_inc, 99u);
    atomicAdd(&c->ull_add, 1ull << 33);
    atomicMin(&c->ull_min, (1ull << 40) + static_cast<unsigned long long>(i));
    atomicMax(&c->ull_max, (1ull << 40) + static_cast<unsigned long long>(i));
    atomicAdd(&c->f_add, 0.5f);
    atomicAdd(&c->d_add, 0.25);
    // A counter incremented through compare-and-swap loops.
    int old = atomicAdd(&c->i_cas, 0), seen;
    while ((seen = atomicCAS(&c->i_cas, old, old + 1)) != old) old = seen;
    unsigned long long o = atomicAdd(&c->ull_cas, 0ull), s2;
    while ((s2 = atomicCAS(&c->ull_cas, o, o + 5)) != o) o = s2;
    // Every value handed in comes out once: either as some thread's old value or at the end.
    exch_seen[atomicExch(&exch_seen[nthreads + 1], i + 1)] += 1;
}

}  // namespace

TEST(Atomics, ReadModifyWriteOperationsAreExactAcrossParallelBlocks) {
    on_each_pool([] {
        const int n = 20000;  // 79 blocks of 256, the last one partial
        atomic_cells init{};
        init.i_min = 1 << 30;
        init.i_max = -(1 << 30);
        init.u_min = ~0u;
        init.ull_min = ~0ull;
        init.i_sub = 0;
        init.u_sub = 100000u;
        std::vector<atomic_cells> h{init};
        device_vector<atomic_cells> cells(h);
        device_vector<int> seen(std::vector<int>(n + 2, 0));
        quvcuda::launch(atomics_kf, (n + 255) / 256, 256, cells.ptr, seen.ptr, n);
        ASSERT_EQ(finish(), cudaSuccess);
        const atomic_cells c = cells.download()[0];
        EXPECT_EQ(c.i_add, n * (n - 1) / 2 - 1000 * n);
        EXPECT_EQ(c.i_sub, -3 * n);
        EXPECT_EQ(c.i_min, 500 - (n - 1));
        EXPECT_EQ(c.i_max, n - 1 - 500);
        EXPECT_EQ(c.u_add, 2u * n);
        EXPECT_EQ(c.u_sub, 100000u - n);
        EXPECT_EQ(c.u_min, 7000u);
        EXPECT_EQ(c.u_max, 3u * (n - 1));
        EXPECT_EQ(c.u_inc, static_cast<unsigned>(n % 100));
        EXPECT_EQ(c.ull_add, static_cast<unsigned long long>(n) << 33);
        EXPECT_EQ(c.ull_min, 1ull << 40);
        EXPECT_EQ(c.ull_max, (1ull << 40) + n - 1);
        EXPECT_EQ(c.f_add, 0.5f * n);  // exact: every partial sum is a multiple of 0.5 below 2^24
        EXPECT_EQ(c.d_add, 0.25 * n);
        EXPECT_EQ(c.i_cas, n);
        EXPECT_EQ(c.ull_cas, 5ull * n);
        std::vector<int> s = seen.download();
        const int last = s[n + 1];
        ASSERT_GE(last, 1);
        ASSERT_LE(last, n);
        s[last] += 1;  // the value left in the cell
        s[n + 1] = 0;
        EXPECT_EQ(std::count(s.begin(), s.begin() + n + 1, 1), n + 1);  // 0 (the initial value) and 1..n
    });
}

// ---- Launch forms ----

namespace {

__global__ void axpy_kf(float* y, const float* x, float a, int n) {
    const int i = (blockIdx.y * gridDim.x + blockIdx.x) * blockDim.x + threadIdx.x;
    if (i < n) y[i] = a * x[i] + y[i];
}

}  // namespace

// What a source sees of the backend: on the host backend kernels are host code, so
// __CUDA_ARCH__ and __CUDACC__ are not defined and QUVCUDA_HOST_BACKEND is. A helper that
// guards its atomic with __CUDA_ARCH__ alone would take the plain branch in device threads;
// the guard that names QUVCUDA_HOST_BACKEND too counts exactly across parallel blocks, and
// works from host code outside a kernel.
#if !QUVCUDA_BACKEND_CUDA
#if defined(__CUDA_ARCH__) || defined(__CUDACC__) || !defined(QUVCUDA_HOST_BACKEND)
#error "the host backend defines QUVCUDA_HOST_BACKEND and neither __CUDA_ARCH__ nor __CUDACC__"
#endif
static_assert(QUVCUDA_HOST_BACKEND == 1 && QUVCU_DEVICE_CODE == 0);
#endif
namespace {
__host__ __device__ inline void count_one(unsigned* counter) {
#if defined(__CUDA_ARCH__) || defined(QUVCUDA_HOST_BACKEND)
    atomicAdd(counter, 1u);
#else
    *counter += 1u;
#endif
}
QUVCU_KERNEL void count_kf(unsigned* counter) { count_one(counter); }
}  // namespace

TEST(DeviceLanguage, AHostDeviceHelperGuardedForTheHostBackendCountsExactly) {
    constexpr unsigned blocks = 512, threads = 256;
    qtest::device_vector<unsigned> counter(std::vector<unsigned>{0u});
    quvcuda::launch(count_kf, blocks, threads, counter.ptr);
    ASSERT_EQ(cudaGetLastError(), cudaSuccess);
    EXPECT_EQ(counter.download()[0], blocks * threads);
    unsigned on_host = 5;
    count_one(&on_host);
    EXPECT_EQ(on_host, 6u);
}

TEST(LaunchForms, KernelAsTemplateArgumentInEveryShape) {
    on_each_pool([] {
        const int n = 1000;
        std::vector<float> x(n), y(n);
        for (int i = 0; i < n; ++i) {
            x[i] = static_cast<float>(i);
            y[i] = 1.0f;
        }
        device_vector<float> dx(x), dy(y);
        quvcuda::launch<axpy_kf>(8, 128, dy.ptr, dx.ptr, 2.0f, n);             // 1024 threads
        quvcuda::launch<axpy_kf>(dim3(4, 2), dim3(128), dy.ptr, dx.ptr, 1.0f, n);
        quvcuda::launch<axpy_kf>(dim3(2, 2), dim3(256), 0, dy.ptr, dx.ptr, 1.0f, n);
        quvcuda::launch(axpy_kf, dim3(1, 4), dim3(256), 0, dy.ptr, dx.ptr, -1.0f, n);
        ASSERT_EQ(finish(), cudaSuccess);
        const std::vector<float> got = dy.download();
        for (int i = 0; i < n; ++i) ASSERT_EQ(got[i], 1.0f + 3.0f * static_cast<float>(i)) << i;
    });
}

#if !QUVCUDA_BACKEND_CUDA

// ---- Rules of the host runtime ----

namespace {

namespace host = quvcuda::host;

__device__ void record_order(unsigned* seq, unsigned* next) {
    const unsigned t = threadIdx.x + blockDim.x * (threadIdx.y + blockDim.y * threadIdx.z);
    seq[t] = atomicAdd(next, 1u);
}
__global__ void order_kf(unsigned* seq, unsigned* next) { record_order(seq, next); }
__global__ void order_with_barrier_kf(unsigned* seq, unsigned* next) {
    __syncthreads();
    record_order(seq, next);
}

__global__ void big_frame_kf(int* out) {
    volatile char frame[200 * 1024];
    frame[threadIdx.x] = static_cast<char>(threadIdx.x);
    __syncthreads();
    out[threadIdx.x] = frame[threadIdx.x];
}

// Misuses of barriers, undefined on a GPU, and a kernel a GPU runs but the host runtime
// cannot: thread 0 exits without a barrier, so the others run directly, where a barrier
// cannot wait.
__global__ void thread0_skips_kf(int* out) {
    if (threadIdx.x == 0) return;
    __syncthreads();
    out[threadIdx.x] = 1;
}
__global__ void two_sites_kf(int* out) {
    if (threadIdx.x < 3) {
        __syncthreads();
    } else {
        __syncthreads();
    }
    out[threadIdx.x] = 1;
}
__global__ void mixed_kinds_kf(int* out) {
    if (threadIdx.x == 2) out[0] = __syncthreads_count(1); else __syncthreads();
}
__global__ void two_sites_in_one_block_kf(int* out) {
    if (blockIdx.x == 37 && threadIdx.x == 5) {
        __syncthreads();
    } else {
        __syncthreads();
    }
    atomicAdd(out, 1);
}

}  // namespace

TEST(HostRules, ThreadsOfABlockRunXFastestInBothModes) {
    host::set_num_threads(1);
    const dim3 block(5, 3, 2);
    const unsigned n = 30;
    std::vector<unsigned> want(n);
    std::iota(want.begin(), want.end(), 0u);
    for (auto k : {order_kf, order_with_barrier_kf}) {
        device_vector<unsigned> seq(n), next(std::vector<unsigned>{0});
        quvcuda::launch(k, dim3(1), block, seq.ptr, next.ptr);
        ASSERT_EQ(finish(), cudaSuccess);
        EXPECT_EQ(seq.download(), want);
    }
    host::set_num_threads(0);
}

TEST(HostRules, BarrierMisuseFailsTheLaunchInsteadOfHanging) {
    struct misuse {
        const char* name;
        void (*kernel)(int*);
        int blocks, threads;
    } cases[] = {{"thread 0 exits, the others wait", thread0_skips_kf, 1, 8},
                 {"two barrier sites", two_sites_kf, 1, 8},
                 {"count and plain barrier", mixed_kinds_kf, 1, 8},
                 {"two barrier sites in one block of many", two_sites_in_one_block_kf, 64, 32}};
    device_vector<int> good(std::vector<int>{0});
    on_each_pool([&] {
        for (const misuse& m : cases) {
            device_vector<int> out(std::vector<int>(m.threads, 0));
            quvcuda::launch(m.kernel, m.blocks, m.threads, out.ptr);
            EXPECT_EQ(finish(), cudaErrorLaunchFailure) << m.name;
            // The runtime is usable afterwards.
            quvcuda::launch(mark_kf, 4, 64, good.ptr);
            EXPECT_EQ(finish(), cudaSuccess) << m.name;
        }
    });
}

// Thread 0 runs on a fiber, the others directly (no barrier here): an exception from either
// fails the launch and leaves the runtime usable.
namespace {
__global__ void throw_from_kf(int* out, unsigned who) {
    if (threadIdx.x == who) throw std::runtime_error("from a device thread");
    atomicAdd(out, 1);
}
}  // namespace

TEST(HostRules, AnExceptionFromADeviceThreadFailsTheLaunch) {
    device_vector<int> out(std::vector<int>{0});
    on_each_pool([&] {
        for (unsigned who : {0u, 1u, 31u}) {
            quvcuda::launch(throw_from_kf, 4, 32, out.ptr, who);
            EXPECT_EQ(finish(), cudaErrorLaunchFailure) << who;
            quvcuda::launch(mark_kf, 4, 64, out.ptr);
            EXPECT_EQ(finish(), cudaSuccess) << who;
        }
    });
}

// On a GPU a kernel's fault is reported by the waits that follow it (the synchronisations,
// copies and memsets). A kernel the host runtime fails is reported there too, and by each of
// them until cudaGetLastError clears it; unlike a GPU's fault it is not sticky, so the
// thread's allocations and launches, and other threads, go on meanwhile.
TEST(HostRules, AFailedKernelIsReportedByTheWaitsThatFollowUntilCleared) {
    device_vector<int> dev(std::vector<int>{5}), counts(std::vector<int>{0});
    int host_value = 0;
    cudaStream_t stream = nullptr;
    cudaEvent_t event = nullptr;
    ASSERT_EQ(cudaStreamCreate(&stream), cudaSuccess);
    ASSERT_EQ(cudaEventCreate(&event), cudaSuccess);
    ASSERT_EQ(cudaEventRecord(event, stream), cudaSuccess);
    int got = -1;
    struct wait {
        const char* name;
        std::function<cudaError_t()> call;
    } waits[] = {
        {"cudaDeviceSynchronize", [] { return cudaDeviceSynchronize(); }},
        {"cudaStreamSynchronize", [&] { return cudaStreamSynchronize(stream); }},
        {"cudaStreamQuery", [&] { return cudaStreamQuery(nullptr); }},
        {"cudaEventSynchronize", [&] { return cudaEventSynchronize(event); }},
        {"cudaMemcpy", [&] { return cudaMemcpy(&got, dev.ptr, sizeof(int), cudaMemcpyDeviceToHost); }},
        {"cudaMemcpyAsync", [&] { return cudaMemcpyAsync(dev.ptr, &host_value, sizeof(int), cudaMemcpyHostToDevice, stream); }},
        {"cudaMemset", [&] { return cudaMemset(dev.ptr, 0, sizeof(int)); }},
    };
    struct failure {
        const char* name;
        std::function<void()> launch;
        cudaError_t error;
    } failures[] = {
        {"host pointer", [&] { quvcuda::launch(mark_kf, 2, 4, &host_value); }, cudaErrorIllegalAddress},
        {"failed block", [&] { quvcuda::launch(throw_from_kf, 2, 4, counts.ptr, 1u); }, cudaErrorLaunchFailure},
    };
    for (const failure& f : failures) {
        for (const wait& w : waits) {
            SCOPED_TRACE(std::string(f.name) + ", " + w.name);
            f.launch();
            EXPECT_EQ(w.call(), f.error);
            EXPECT_EQ(w.call(), f.error) << "reported again";
            // The thread's allocations and other threads are not affected.
            int* more = nullptr;
            EXPECT_EQ(cudaMalloc(&more, sizeof(int)), cudaSuccess);
            EXPECT_EQ(cudaFree(more), cudaSuccess);
            std::thread([] { EXPECT_EQ(cudaDeviceSynchronize(), cudaSuccess); }).join();
            EXPECT_EQ(cudaPeekAtLastError(), f.error);
            EXPECT_EQ(cudaGetLastError(), f.error);
            // The refused copies and memsets did nothing.
            EXPECT_EQ(got, -1);
            EXPECT_EQ(dev.download(), std::vector<int>{5});
            EXPECT_EQ(w.call(), cudaSuccess) << "cleared";
            dev.upload(std::vector<int>{5});
            got = -1;
        }
    }
    EXPECT_EQ(cudaEventDestroy(event), cudaSuccess);
    EXPECT_EQ(cudaStreamDestroy(stream), cudaSuccess);
}

// The fault belongs to the device the kernel ran on: the thread's waits on another device
// work, a reset of another device leaves it, and a reset of its own device (by any thread)
// ends it, as the context it came from is gone.
TEST(HostRules, AFailedKernelStaysWithItsDevice) {
    quvcuda::host::set_device_count(2);
    int host_value = 0;
    quvcuda::launch(mark_kf, 1, 1, &host_value);
    ASSERT_EQ(cudaSetDevice(1), cudaSuccess);
    EXPECT_EQ(cudaDeviceSynchronize(), cudaSuccess);
    EXPECT_EQ(cudaDeviceReset(), cudaSuccess);
    ASSERT_EQ(cudaSetDevice(0), cudaSuccess);
    EXPECT_EQ(cudaDeviceSynchronize(), cudaErrorIllegalAddress) << "after a reset of device 1";
    std::thread([] { EXPECT_EQ(cudaDeviceReset(), cudaSuccess); }).join();
    EXPECT_EQ(cudaDeviceSynchronize(), cudaSuccess) << "after a reset of device 0 by another thread";
    EXPECT_EQ(cudaGetLastError(), cudaErrorIllegalAddress);  // the launch's own error stays
    quvcuda::host::set_device_count(1);
}

namespace {
__global__ void barrier_kf(int* out) {
    __syncthreads();
    atomicAdd(out, 1);
}
}  // namespace

// A device thread whose frame (big_frame_kf: 200 KiB, of which only the lowest bytes are
// used, which a GPU runs from local memory) is larger than its fiber stack ends the program at the stack's
// guard page with a line that says so, instead of running with its locals in whatever lies
// below the stack (here the stacks a larger block left in the pool).
TEST(HostRules, AFrameLargerThanTheFiberStackEndsTheProgramWithALine) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    device_vector<int> out(std::vector<int>(64, 0));
    EXPECT_DEATH(
        {
            quvcuda::host::set_num_threads(1);
            quvcuda::host::set_fiber_stack_size(64 * 1024);
            quvcuda::launch(barrier_kf, 1, 64, out.ptr);
            quvcuda::launch(big_frame_kf, 1, 2, out.ptr);
            (void)cudaDeviceSynchronize();
        },
        "device thread \\(0,0,0\\) of block \\(0,0,0\\) overflowed its fiber stack of 65536 bytes");
}

// Fiber stacks are mappings of their own (with a guard page): when the system cannot make
// them (memory, address space or its count of mappings), the block fails with a line that
// says so, and the next launch works.
TEST(HostRules, FiberStacksThatCannotBeMadeFailTheLaunch) {
    host::set_num_threads(1);
    device_vector<int> out(std::vector<int>{0});
    const struct {
        const char* name;
        std::size_t stack;
        void (*kernel)(int*);
    } cases[] = {{"no stack for thread 0", std::size_t(1) << 62, mark_kf},
                 {"no stack for thread 0, barrier", std::size_t(1) << 62, barrier_kf},
                 {"stacks of 96 TiB: too few for four threads", std::size_t(96) << 40, barrier_kf}};
    for (const auto& c : cases) {
        host::set_fiber_stack_size(c.stack);
        ::testing::internal::CaptureStderr();
        quvcuda::launch(c.kernel, 1, 4, out.ptr);
        const cudaError_t e = finish();
        const std::string err = ::testing::internal::GetCapturedStderr();
        EXPECT_EQ(e, cudaErrorLaunchFailure) << c.name;
        EXPECT_NE(err.find("cannot make"), std::string::npos) << c.name << ": " << err;
        host::set_fiber_stack_size(0);
        quvcuda::launch(barrier_kf, 2, 64, out.ptr);
        EXPECT_EQ(finish(), cudaSuccess) << c.name;
    }
    host::set_num_threads(0);
}

namespace {
// Writes the last byte of the block's dynamic shared memory and reads it back.
__global__ void shared_edge_kf(int* out, unsigned bytes) {
    QUVCU_DYNAMIC_SHARED(unsigned char, bytes_s);
    if (threadIdx.x == 0) bytes_s[bytes - 1] = static_cast<unsigned char>(blockIdx.x + 7);
    __syncthreads();
    if (threadIdx.x == blockDim.x - 1) out[blockIdx.x] = bytes_s[bytes - 1];
}
__global__ void other_edge_kf(int* out, unsigned bytes) { shared_edge_kf(out, bytes); }
}  // namespace

TEST(HostRules, DynamicSharedMemoryAbove48KiBNeedsTheKernelsOptIn) {
    const unsigned k48 = 48 * 1024, k64 = 64 * 1024;
    const cudaError_t ok = cudaSuccess, refused = cudaErrorInvalidValue;
    {
        device_vector<int> out(std::vector<int>{0, 0});
        // Launches of both kernels with `bytes` each: the error, both launch forms alike.
        auto expect = [&](unsigned bytes, cudaError_t want_shared, cudaError_t want_other, const char* when) {
            for (int form = 0; form < 2; ++form) {
                out.upload(std::vector<int>{0, 0});
                if (form == 0)
                    quvcuda::launch(shared_edge_kf, dim3(2), dim3(64), bytes, out.ptr, bytes);
                else
                    quvcuda::launch<shared_edge_kf>(dim3(2), dim3(64), bytes, out.ptr, bytes);
                EXPECT_EQ(finish(), want_shared) << when << ", " << bytes << " bytes, form " << form;
                if (want_shared == cudaSuccess) {
                    EXPECT_EQ(out.download(), (std::vector<int>{7, 8})) << when;
                }
            }
            quvcuda::launch(other_edge_kf, dim3(2), dim3(64), bytes, out.ptr, bytes);
            EXPECT_EQ(finish(), want_other) << when << ", other kernel, " << bytes << " bytes";
        };
        expect(k48, ok, ok, "without opt-in");
        expect(k48 + 1, refused, refused, "without opt-in");
        // The opt-in is the kernel's own, up to sharedMemPerBlockOptin.
        ASSERT_EQ(cudaFuncSetAttribute(shared_edge_kf, cudaFuncAttributeMaxDynamicSharedMemorySize, k64), cudaSuccess);
        expect(k48 + 1, ok, refused, "opted in to 64 KiB");
        expect(k64, ok, refused, "opted in to 64 KiB");
        expect(k64 + 1, refused, refused, "opted in to 64 KiB");
        cudaFuncAttributes a{};
        ASSERT_EQ(cudaFuncGetAttributes(&a, shared_edge_kf), cudaSuccess);
        EXPECT_EQ(a.maxDynamicSharedSizeBytes, static_cast<int>(k64));
        ASSERT_EQ(cudaFuncGetAttributes(&a, other_edge_kf), cudaSuccess);
        EXPECT_EQ(a.maxDynamicSharedSizeBytes, static_cast<int>(k48));
        // Refused settings change nothing.
        const struct {
            cudaFuncAttribute attr;
            int value;
        } bad[] = {{cudaFuncAttributeMaxDynamicSharedMemorySize, static_cast<int>(k64) + 1},
                   {cudaFuncAttributeMaxDynamicSharedMemorySize, -1},
                   {cudaFuncAttributePreferredSharedMemoryCarveout, 101},
                   {cudaFuncAttributePreferredSharedMemoryCarveout, -2},
                   {static_cast<cudaFuncAttribute>(10), 1}};
        for (const auto& b : bad) {
            EXPECT_EQ(cudaFuncSetAttribute(shared_edge_kf, b.attr, b.value), cudaErrorInvalidValue) << b.attr << " " << b.value;
        }
        EXPECT_EQ(cudaGetLastError(), cudaErrorInvalidValue);
        expect(k64, ok, refused, "after refused settings");
        // A lower bound holds too; another device has the kernel's default; a reset forgets.
        ASSERT_EQ(cudaFuncSetAttribute(shared_edge_kf, cudaFuncAttributeMaxDynamicSharedMemorySize, 1024), cudaSuccess);
        expect(1024, ok, ok, "lowered to 1 KiB");
        expect(1025, refused, ok, "lowered to 1 KiB");
        ASSERT_EQ(cudaFuncSetAttribute(shared_edge_kf, cudaFuncAttributeMaxDynamicSharedMemorySize, k64), cudaSuccess);
        host::set_device_count(2);
        ASSERT_EQ(cudaSetDevice(1), cudaSuccess);
        {
            device_vector<int> there(std::vector<int>{0, 0});
            quvcuda::launch(shared_edge_kf, dim3(2), dim3(64), k48 + 1, there.ptr, k48 + 1);
            EXPECT_EQ(finish(), refused) << "on device 1";
        }
        ASSERT_EQ(cudaSetDevice(0), cudaSuccess);
        host::set_device_count(1);
        expect(k64, ok, refused, "device 0 keeps its opt-in");
    }
    ASSERT_EQ(cudaDeviceReset(), cudaSuccess);
    device_vector<int> again(std::vector<int>{0, 0});
    quvcuda::launch(shared_edge_kf, dim3(2), dim3(64), k48 + 1, again.ptr, k48 + 1);
    EXPECT_EQ(finish(), refused) << "after cudaDeviceReset";
    cudaFuncAttributes after{};
    ASSERT_EQ(cudaFuncGetAttributes(&after, shared_edge_kf), cudaSuccess);
    EXPECT_EQ(after.maxDynamicSharedSizeBytes, static_cast<int>(k48));
}

TEST(HostRules, OccupancyOfAMultiprocessorOfComputeCapability75) {
    // Blocks per multiprocessor: at most 16 blocks, 1024 threads (in whole warps) and 64 KiB
    // of shared memory (in units of 256 bytes).
    const struct {
        int block;
        std::size_t shared;
        int blocks;
    } rows[] = {{1, 0, 16},     {32, 0, 16},       {64, 0, 16},     {65, 0, 10},     {96, 0, 10},
                {128, 0, 8},    {256, 0, 4},       {1000, 0, 1},    {1024, 0, 1},    {1025, 0, 0},
                {32, 4096, 16}, {32, 4097, 15},    {32, 16384, 4},  {256, 8192, 4},  {32, 48 * 1024, 1},
                {32, 48 * 1024 + 1, 0}};
    for (const auto& r : rows) {
        int n = -1;
        ASSERT_EQ(cudaOccupancyMaxActiveBlocksPerMultiprocessor(&n, mark_kf, r.block, r.shared), cudaSuccess);
        EXPECT_EQ(n, r.blocks) << r.block << " threads, " << r.shared << " bytes";
    }
    int n = -1;
    EXPECT_EQ(cudaOccupancyMaxActiveBlocksPerMultiprocessor(&n, mark_kf, 0, 0), cudaErrorInvalidValue);
    EXPECT_EQ(cudaOccupancyMaxActiveBlocksPerMultiprocessor(nullptr, mark_kf, 32, 0), cudaErrorInvalidValue);
    EXPECT_EQ(cudaOccupancyMaxActiveBlocksPerMultiprocessor(&n, static_cast<const void*>(nullptr), 32, 0),
              cudaErrorInvalidDeviceFunction);
    EXPECT_EQ(n, -1);
    // The opt-in raises what the kernel can hold.
    ASSERT_EQ(cudaFuncSetAttribute(shared_edge_kf, cudaFuncAttributeMaxDynamicSharedMemorySize, 64 * 1024), cudaSuccess);
    ASSERT_EQ(cudaOccupancyMaxActiveBlocksPerMultiprocessor(&n, shared_edge_kf, 32, 60 * 1024), cudaSuccess);
    EXPECT_EQ(n, 1);
    // The block size that keeps the most threads resident (the largest on a tie), and the
    // grid that fills every multiprocessor, the workers.
    host::set_num_threads(6);
    const struct {
        std::size_t shared;
        int limit;
        int block, grid;
    } sizes[] = {{0, 0, 1024, 6},      {0, 100, 64, 96},     {0, 1000, 512, 12},  {16384, 0, 1024, 6},
                 {32 * 1024, 0, 1024, 6}, {48 * 1024 + 1, 0, 0, 0}, {0, 32, 32, 96}, {0, 20, 20, 96}};
    for (const auto& r : sizes) {
        int grid = -1, block = -1;
        ASSERT_EQ(cudaOccupancyMaxPotentialBlockSize(&grid, &block, mark_kf, r.shared, r.limit), cudaSuccess);
        EXPECT_EQ(block, r.block) << r.shared << " bytes, limit " << r.limit;
        EXPECT_EQ(grid, r.grid) << r.shared << " bytes, limit " << r.limit;
    }
    int grid = -1, block = -1;
    EXPECT_EQ(cudaOccupancyMaxPotentialBlockSize(&grid, static_cast<int*>(nullptr), mark_kf), cudaErrorInvalidValue);
    ASSERT_EQ(cudaOccupancyMaxPotentialBlockSize(&grid, &block, mark_kf), cudaSuccess);
    EXPECT_EQ(block, 1024);
    host::set_num_threads(0);
    // What the runtime knows of a kernel.
    cudaFuncAttributes a{};
    ASSERT_EQ(cudaFuncGetAttributes(&a, mark_kf), cudaSuccess);
    EXPECT_EQ(a.maxThreadsPerBlock, 1024);
    EXPECT_EQ(a.numRegs, 0);
    EXPECT_EQ(a.sharedSizeBytes, 0u);
    EXPECT_EQ(a.maxDynamicSharedSizeBytes, 48 * 1024);
    EXPECT_EQ(a.preferredShmemCarveout, -1);
    EXPECT_EQ(a.binaryVersion, 75);
    ASSERT_EQ(cudaFuncSetAttribute(mark_kf, cudaFuncAttributePreferredSharedMemoryCarveout, 50), cudaSuccess);
    ASSERT_EQ(cudaFuncGetAttributes(&a, mark_kf), cudaSuccess);
    EXPECT_EQ(a.preferredShmemCarveout, 50);
    EXPECT_EQ(cudaFuncGetAttributes(nullptr, mark_kf), cudaErrorInvalidValue);
    EXPECT_EQ(cudaFuncGetAttributes(&a, static_cast<const void*>(nullptr)), cudaErrorInvalidDeviceFunction);
    EXPECT_EQ(cudaFuncSetAttribute(static_cast<const void*>(nullptr), cudaFuncAttributePreferredSharedMemoryCarveout, 0),
              cudaErrorInvalidDeviceFunction);
    (void)cudaGetLastError();
    ASSERT_EQ(cudaDeviceReset(), cudaSuccess);  // forgets the attributes set here
}

// Kernels whose compiled limits the tests below give the runtime, as quvcc's translation
// or a program does (the runtime keeps them for the process).
__global__ void budget_kf(int* flag) {
    if (threadIdx.x == 0) flag[0] = 1;
}
__global__ void bound_kf(int* flag) {
    if (threadIdx.x == 0) flag[0] = 1;
}

TEST(HostRules, RegisterBudgetAndLaunchBoundsLimitTheBlock) {
    // Registers a thread -> the most threads a block may have on 64K registers, given to each
    // warp in units of 256.
    const struct {
        int registers, threads;
    } budgets[] = {{0, 1024}, {1, 1024}, {64, 1024}, {65, 896}, {96, 672}, {128, 512}, {144, 448}, {255, 256}};
    for (const auto& b : budgets) EXPECT_EQ(host::max_threads_for_registers(b.registers), b.threads) << b.registers;

    device_vector<int> flag(std::vector<int>{0});
    ASSERT_EQ(host::set_register_budget(budget_kf, 144), cudaSuccess);
    EXPECT_EQ(host::set_register_budget(budget_kf, 256), cudaErrorInvalidValue);
    EXPECT_EQ(host::set_register_budget(static_cast<const void*>(nullptr), 32), cudaErrorInvalidValue);
    (void)cudaGetLastError();
    ASSERT_EQ(host::register_kernel(bound_kf, host::launch_bounds_of(256, 2), 4096), 0);
    const struct {
        void (*kernel)(int*);
        int threads;
        std::size_t dynamic;
        cudaError_t want;
    } launches[] = {{budget_kf, 448, 0, cudaSuccess},
                    {budget_kf, 512, 0, cudaErrorLaunchOutOfResources},
                    {bound_kf, 256, 0, cudaSuccess},
                    {bound_kf, 257, 0, cudaErrorLaunchOutOfResources},
                    {bound_kf, 64, 44 * 1024, cudaSuccess},  // with the 4 KiB static: 48 KiB
                    {bound_kf, 64, 44 * 1024 + 1, cudaErrorInvalidValue}};
    for (const auto& l : launches) {
        flag.upload(std::vector<int>{0});
        quvcuda::launch(l.kernel, dim3(1), dim3(l.threads), l.dynamic, flag.ptr);
        EXPECT_EQ(finish(), l.want) << l.threads << " threads, " << l.dynamic << " bytes";
        EXPECT_EQ(flag.download()[0], l.want == cudaSuccess ? 1 : 0) << l.threads << " threads";
    }
    cudaFuncAttributes a{};
    ASSERT_EQ(cudaFuncGetAttributes(&a, budget_kf), cudaSuccess);
    EXPECT_EQ(a.numRegs, 144);
    EXPECT_EQ(a.maxThreadsPerBlock, 448);
    ASSERT_EQ(cudaFuncGetAttributes(&a, bound_kf), cudaSuccess);
    EXPECT_EQ(a.maxThreadsPerBlock, 256);
    EXPECT_EQ(a.sharedSizeBytes, 4096u);
    EXPECT_EQ(a.maxDynamicSharedSizeBytes, 44 * 1024);
    // The occupancy calls: registers and static bytes count, no block above the limit.
    const struct {
        void (*kernel)(int*);
        int block;
        std::size_t dynamic;
        int blocks;
    } resident[] = {{budget_kf, 448, 0, 1}, {budget_kf, 224, 0, 2}, {budget_kf, 32, 0, 14}, {budget_kf, 512, 0, 0},
                    {bound_kf, 256, 0, 4},  {bound_kf, 32, 0, 16},  {bound_kf, 32, 12 * 1024, 4}, {bound_kf, 512, 0, 0}};
    for (const auto& r : resident) {
        int n = -1;
        ASSERT_EQ(cudaOccupancyMaxActiveBlocksPerMultiprocessor(&n, r.kernel, r.block, r.dynamic), cudaSuccess);
        EXPECT_EQ(n, r.blocks) << r.block << " threads, " << r.dynamic << " bytes";
    }
    int grid = 0, block = 0;
    ASSERT_EQ(cudaOccupancyMaxPotentialBlockSize(&grid, &block, budget_kf), cudaSuccess);
    EXPECT_EQ(block, 448);
    ASSERT_EQ(cudaOccupancyMaxPotentialBlockSize(&grid, &block, bound_kf), cudaSuccess);
    EXPECT_EQ(block, 256);
    // The opt-in bounds static + dynamic by 64 KiB.
    EXPECT_EQ(cudaFuncSetAttribute(bound_kf, cudaFuncAttributeMaxDynamicSharedMemorySize, 60 * 1024 + 1),
              cudaErrorInvalidValue);
    (void)cudaGetLastError();
    ASSERT_EQ(cudaFuncSetAttribute(bound_kf, cudaFuncAttributeMaxDynamicSharedMemorySize, 48 * 1024), cudaSuccess);
    quvcuda::launch(bound_kf, dim3(1), dim3(64), 48 * 1024, flag.ptr);
    EXPECT_EQ(finish(), cudaSuccess);
    ASSERT_EQ(host::set_register_budget(budget_kf, 0), cudaSuccess);
    ASSERT_EQ(cudaFuncGetAttributes(&a, budget_kf), cudaSuccess);
    EXPECT_EQ(a.maxThreadsPerBlock, 1024);
    ASSERT_EQ(cudaDeviceReset(), cudaSuccess);  // forgets the opt-in
}

// Which addresses the atomics update without the atomic instruction: the block's own
// shared memory only. Taking device memory for it would lose updates between blocks.
__global__ void block_private_kf(int* out, int* global, const int* pinned) {
    __shared__ int fixed[4];
    QUVCU_DYNAMIC_SHARED(int, dynamic);
    int local = 0;
    const void* where[] = {&fixed[0], &fixed[3], dynamic, dynamic + 15, dynamic + (1 << 20), global, pinned, &local};
    for (int k = 0; k < 8; ++k) out[k] = host::detail::block_private(where[k]) ? 1 : 0;
}

TEST(HostRules, AtomicsTakeThePlainPathOnTheBlocksSharedMemoryOnly) {
    device_vector<int> out(std::vector<int>(8, -1)), global(std::vector<int>{0});
    int* pinned = nullptr;
    ASSERT_EQ(cudaMallocHost(&pinned, sizeof(int)), cudaSuccess);
    // 64 bytes of dynamic shared memory; 4 MiB past its start is past any block's region
    // (the worker's region may have grown for an earlier launch).
    quvcuda::launch(block_private_kf, dim3(1), dim3(1), 64, out.ptr, global.ptr, pinned);
    ASSERT_EQ(finish(), cudaSuccess);
#if QUVCUDA_RACECHECK
    // The race check keeps every atomic an atomic instruction.
    EXPECT_EQ(out.download(), (std::vector<int>(8, 0)));
#else
    EXPECT_EQ(out.download(), (std::vector<int>{1, 1, 1, 1, 0, 0, 0, 0}));
#endif
    // Updates of device memory from parallel blocks stay whole.
    host::set_num_threads(4);
    quvcuda::launch(count_kf, 64, 128, reinterpret_cast<unsigned*>(global.ptr));
    ASSERT_EQ(finish(), cudaSuccess);
    host::set_num_threads(0);
    EXPECT_EQ(global.download()[0], 64 * 128);
    ASSERT_EQ(cudaFreeHost(pinned), cudaSuccess);
}

TEST(HostRules, LimitsOfTheLaunch) {
    device_vector<int> flag(std::vector<int>{0});
    // Dynamic shared memory beyond 48 KiB is refused, as a GPU refuses it without opt-in.
    quvcuda::launch(mark_kf, dim3(1), dim3(1), host::max_dynamic_shared_bytes + 1, flag.ptr);
    EXPECT_EQ(finish(), cudaErrorInvalidValue);
    // Fault injection counts every launch form.
    host::fail_nth(host::op::launch, 1);
    quvcuda::launch<mark_kf>(dim3(2, 2), dim3(8, 8), flag.ptr);
    EXPECT_EQ(finish(), cudaErrorLaunchFailure);
    EXPECT_EQ(flag.download()[0], 0);
    // A kernel with a barrier and a large frame fits the fiber stack that is asked for.
    const std::size_t before = host::fiber_stack_size();
    host::set_fiber_stack_size(before + 256 * 1024);
    EXPECT_EQ(host::fiber_stack_size(), before + 256 * 1024);
    device_vector<int> out(std::vector<int>(64, 0));
    quvcuda::launch(big_frame_kf, 1, 64, out.ptr);
    EXPECT_EQ(finish(), cudaSuccess);
    std::vector<int> want(64);
    std::iota(want.begin(), want.end(), 0);
    EXPECT_EQ(out.download(), want);
    host::set_fiber_stack_size(0);
    EXPECT_EQ(host::fiber_stack_size(), before);
}

#endif
