// SPDX-License-Identifier: Apache-2.0
// Buffer operations and random fills on 25,000,000 floats (host backend) against what a
// user would pick instead on the same cores with the same flags: the parallel standard
// algorithms (par_unseq, TBB), OpenMP loops with simd, and cuRAND's host generators (one
// per thread, XORWOW and Philox, and the single generator). A memory-bandwidth probe (a
// parallel read and a parallel write of 1 GiB) gives the ceiling of each operation.
//
// Every peer uses the threads of OpenMP (OMP_NUM_THREADS); TBB is limited to the same
// number. Run pinned to a set of cores, e.g.
//   OMP_NUM_THREADS=8 taskset -c 0-7 build/bench/bench/bench_dops
#include "ratio_main.hpp"

#include <quvcuda/quvcuarray_dops.hpp>

#include <omp.h>
#include <sys/mman.h>
#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

#include <algorithm>
#include <cfloat>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <numeric>
#include <thread>
#include <vector>

#if QUVCUDA_BENCH_HAVE_TBB
#include <execution>
#include <tbb/global_control.h>
#endif
#if QUVCUDA_BENCH_HAVE_CURAND
#include "curand_host.hpp"
#endif

namespace {

constexpr int kN = 25000000;
constexpr int kSmall = 1000;

float* buffer() {
    static float* p = [] {
        float* q = nullptr;
        cudaMalloc(&q, sizeof(float) * kN);
        int seed = 3;
        quvcuda::dbuff_rand_dpr32(q, kN, &seed, 256, 512);
        return q;
    }();
    return p;
}

void set_bytes(benchmark::State& st, std::int64_t n = kN) {
    st.SetBytesProcessed(st.iterations() * n * static_cast<std::int64_t>(sizeof(float)));
}

// ---- memory bandwidth: 1 GiB read and written by all threads ----
constexpr std::int64_t kProbe = (std::int64_t(1) << 30) / sizeof(float);
float* probe() {
    static float* p = [] {
        // Large pages where the system offers them, like the runtime's device buffers.
        float* q = static_cast<float*>(std::aligned_alloc(std::size_t(2) << 20, kProbe * sizeof(float)));
        madvise(q, kProbe * sizeof(float), MADV_HUGEPAGE);
#pragma omp parallel for simd schedule(static)
        for (std::int64_t i = 0; i < kProbe; ++i) q[i] = 1.0f;
        return q;
    }();
    return p;
}
// Sixteen vector accumulators per thread, so that the additions never limit the read.
void BM_mem_read_1GiB(benchmark::State& st) {
    const float* p = probe();
    constexpr int kAcc = 64;
    for (auto _ : st) {
        float s = 0;
#pragma omp parallel reduction(+ : s)
        {
            float acc[kAcc] = {};
#pragma omp for schedule(static)
            for (std::int64_t i = 0; i < kProbe; i += kAcc)
#pragma omp simd
                for (int j = 0; j < kAcc; ++j) acc[j] += p[i + j];
            for (float a : acc) s += a;
        }
        benchmark::DoNotOptimize(s);
    }
    set_bytes(st, kProbe);
}
void BM_mem_write_1GiB(benchmark::State& st) {
    float* p = probe();
    for (auto _ : st) {
#pragma omp parallel for simd schedule(static)
        for (std::int64_t i = 0; i < kProbe; ++i) p[i] = 0.5f;
        benchmark::ClobberMemory();
    }
    set_bytes(st, kProbe);
}

// ---- sum ----
void BM_dbuff_sum(benchmark::State& st) {
    float* b = buffer();
    for (auto _ : st) benchmark::DoNotOptimize(quvcuda::dbuff_sum(b, kN));
    set_bytes(st);
}
float omp_simd_sum(const float* b) {
    float s = 0;
#pragma omp parallel for simd reduction(+ : s) schedule(static)
    for (int i = 0; i < kN; ++i) s += b[i];
    return s;
}
void BM_omp_simd_sum(benchmark::State& st) {
    const float* b = buffer();
    for (auto _ : st) benchmark::DoNotOptimize(omp_simd_sum(b));
    set_bytes(st);
}

// ---- the same reductions on a buffer the caches do not hold ----
// Repeated back to back, the rows above read a 100 MB buffer of which a machine with large
// caches keeps part between calls, so they measure the caches as much as memory. Here,
// before every call (untimed), the buffer's cache lines are flushed and the thread pools
// are left to go idle (20 ms), so every variant starts from memory and from sleeping
// workers, as an occasional call in a user's program does. (Reading a larger buffer in
// between does not empty the caches: caches that protect lines used again and again keep
// much of the 100 MB through one pass over 1 GiB. And a call right after an OpenMP region
// finds that region's workers still spinning, which costs TBB several times its time.)
// The flush is x86-64 only: elsewhere these rows measure the idle start alone.
void evict() {
    const float* b = buffer();
#if defined(__x86_64__) || defined(__i386__)
#pragma omp parallel for schedule(static)
    for (std::int64_t i = 0; i < kN; i += 16) _mm_clflush(b + i);
    _mm_mfence();
#else
    (void)b;
#endif
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
}
template <class F>
void from_memory(benchmark::State& st, F f) {
    for (auto _ : st) {
        st.PauseTiming();
        evict();
        st.ResumeTiming();
        f();
    }
    set_bytes(st);
}
void BM_dbuff_sum_from_memory(benchmark::State& st) {
    float* b = buffer();
    from_memory(st, [b] { benchmark::DoNotOptimize(quvcuda::dbuff_sum(b, kN)); });
}
void BM_omp_simd_sum_from_memory(benchmark::State& st) {
    const float* b = buffer();
    from_memory(st, [b] { benchmark::DoNotOptimize(omp_simd_sum(b)); });
}

// ---- the traversal the partial sums fix, by hand ----
// dbuff_sum's partials (one per device thread of its grid: 5120 on 25M elements) each add
// their elements in index order, so each partial is one chain of additions over the rows of
// 5120 elements: at any time a partial is updated by one worker, and with T workers each
// reads at most 5120 / T consecutive elements of a row (1.4 KB at 15 threads) before it
// moves on to the next row, where a plain stream reads on. This is that traversal alone, an
// OpenMP loop and no library code: each thread owns a strip of the row (equal widths in whole
// cache lines, the last one shorter) and adds 8 rows at a time to it, starting from memory
// as the rows above do. With rows of the library's width it computes the library's partials
// and sum bit for bit (checked before it is timed), and shows what reading memory in that
// pattern costs; rows Wide times wider (pieces Wide times longer, partials the results do
// not allow) show what the pieces' length costs.
long long sum_partials() {
    const quvcuda::detail::reduce_grid g = quvcuda::detail::reduction_grid(kN, 10, 100);
    return static_cast<long long>(g.blocks) * g.threads;
}
template <int Wide>
float strip_sum(const float* b) {
    static const long long P = sum_partials() * Wide;
    static std::vector<float> partial(static_cast<std::size_t>(P));
    const long long rows = kN / P;
    constexpr int R = 8;
    float* part = partial.data();
#pragma omp parallel
    {
        const long long T = omp_get_num_threads(), line = 16;
        const long long chunk = ((P + T - 1) / T + line - 1) / line * line;
        const long long lo = std::min(P, omp_get_thread_num() * chunk), hi = std::min(P, lo + chunk);
        float* s = part + lo;
        for (long long t = 0; t < hi - lo; ++t) s[t] = 0;
        long long r = 0;
        for (; r + R <= rows; r += R) {
            const float* row = b + r * P + lo;
#pragma omp simd
            for (long long t = 0; t < hi - lo; ++t) {
                float x = s[t];
                for (int k = 0; k < R; ++k) x += row[t + k * P];
                s[t] = x;
            }
        }
        for (; r * P + lo < kN; ++r)  // the whole rows left, then the first kN % P elements
            for (long long t = 0; t < hi - lo && r * P + lo + t < kN; ++t) s[t] += b[r * P + lo + t];
    }
    float sum = 0;
    for (long long t = 0; t < P; ++t) sum += part[t];
    return sum;
}
template <int Wide>
void BM_strip_sum_from_memory(benchmark::State& st) {
    float* b = buffer();
    if (Wide == 1) {
        const float ours = quvcuda::dbuff_sum(b, kN), by_hand = strip_sum<1>(b);
        if (std::memcmp(&ours, &by_hand, sizeof ours) != 0) st.SkipWithError("not the library's sum");
    }
    from_memory(st, [b] { benchmark::DoNotOptimize(strip_sum<Wide>(b)); });
}

// ---- min/max ----
void BM_dbuff_minmax(benchmark::State& st) {
    float* b = buffer();
    float mn, mx;
    for (auto _ : st) {
        quvcuda::dbuff_minmax(b, kN, &mn, &mx);
        benchmark::DoNotOptimize(mn);
        benchmark::DoNotOptimize(mx);
    }
    set_bytes(st);
}
void BM_omp_simd_minmax(benchmark::State& st) {
    const float* b = buffer();
    for (auto _ : st) {
        float mn = FLT_MAX, mx = -FLT_MAX;
#pragma omp parallel for simd reduction(min : mn) reduction(max : mx) schedule(static)
        for (int i = 0; i < kN; ++i) {
            // Written out: std::min / std::max (references) keep GCC from vectorising.
            mn = b[i] < mn ? b[i] : mn;
            mx = b[i] > mx ? b[i] : mx;
        }
        benchmark::DoNotOptimize(mn);
        benchmark::DoNotOptimize(mx);
    }
    set_bytes(st);
}

// ---- set all ----
void BM_dbuff_setall(benchmark::State& st) {
    float* b = buffer();
    for (auto _ : st) {
        quvcuda::dbuff_setall(b, kN, 0.5f, quvcuda::quvcu_defnblocks, quvcuda::quvcu_defnthreads);
        benchmark::ClobberMemory();
    }
    set_bytes(st);
}
void BM_omp_simd_fill(benchmark::State& st) {
    float* b = buffer();
    for (auto _ : st) {
#pragma omp parallel for simd schedule(static)
        for (int i = 0; i < kN; ++i) b[i] = 0.5f;
        benchmark::ClobberMemory();
    }
    set_bytes(st);
}

#if QUVCUDA_BENCH_HAVE_TBB
float reduce_par_unseq(const float* b) { return std::reduce(std::execution::par_unseq, b, b + kN, 0.0f); }
void BM_std_reduce_par_unseq(benchmark::State& st) {
    const float* b = buffer();
    for (auto _ : st) benchmark::DoNotOptimize(reduce_par_unseq(b));
    set_bytes(st);
}
void BM_std_reduce_par_unseq_from_memory(benchmark::State& st) {
    const float* b = buffer();
    from_memory(st, [b] { benchmark::DoNotOptimize(reduce_par_unseq(b)); });
}
void BM_std_minmax_element_par_unseq(benchmark::State& st) {
    const float* b = buffer();
    for (auto _ : st) benchmark::DoNotOptimize(std::minmax_element(std::execution::par_unseq, b, b + kN));
    set_bytes(st);
}
void BM_std_fill_par_unseq(benchmark::State& st) {
    float* b = buffer();
    for (auto _ : st) {
        std::fill(std::execution::par_unseq, b, b + kN, 0.5f);
        benchmark::ClobberMemory();
    }
    set_bytes(st);
}
#endif

// ---- random fills ----
template <int N>
void BM_dbuff_rand_dpr32(benchmark::State& st) {
    float* b = buffer();
    int seed = 15;
    for (auto _ : st) {
        quvcuda::dbuff_rand_dpr32(b, N, &seed, 256, 512);
        benchmark::ClobberMemory();
    }
    set_bytes(st, N);
}
void BM_dbuff_rand_dpr32n(benchmark::State& st) {
    float* b = buffer();
    int seed = 15;
    for (auto _ : st) {
        quvcuda::dbuff_rand_dpr32n(b, kN, &seed, 256, 512);
        benchmark::ClobberMemory();
    }
    set_bytes(st);
}

#if QUVCUDA_BENCH_HAVE_CURAND
using qbench::curand_host;
// One generator per OpenMP thread, each filling its contiguous share (even lengths, as the
// normal generators need).
struct per_thread_generators {
    std::vector<std::unique_ptr<curand_host>> g;
    explicit per_thread_generators(curand_host::kind k) {
        for (int t = 0; t < omp_get_max_threads(); ++t) g.emplace_back(new curand_host(k, 15 + 7919ull * t));
    }
    bool ok() const {
        for (auto& x : g)
            if (!x->ok()) return false;
        return true;
    }
    template <class F>
    bool fill(float* out, std::int64_t n, F f) {
        bool good = true;
        const int nt = static_cast<int>(g.size());
#pragma omp parallel num_threads(nt) reduction(&& : good)
        {
            const int t = omp_get_thread_num();
            std::int64_t lo = n * t / nt / 2 * 2, hi = t + 1 == nt ? n : n * (t + 1) / nt / 2 * 2;
            if (hi > lo) good = f(*g[t], out + lo, static_cast<std::size_t>(hi - lo));
        }
        return good;
    }
};
template <curand_host::kind K, bool Normal, int N>
void BM_curand_per_thread(benchmark::State& st) {
    static per_thread_generators gens(K);
    float* b = buffer();
    if (!gens.ok()) st.SkipWithError("cuRAND host generator unavailable");
    for (auto _ : st) {
        bool ok = gens.fill(b, N, [](curand_host& g, float* o, std::size_t n) {
            return Normal ? g.normal(o, n) : g.uniform(o, n);
        });
        if (!ok) st.SkipWithError("cuRAND generation failed");
        benchmark::ClobberMemory();
    }
    set_bytes(st, N);
}
template <curand_host::kind K, bool Normal, int N>
void BM_curand_single(benchmark::State& st) {
    static curand_host gen(K);
    float* b = buffer();
    if (!gen.ok()) st.SkipWithError("cuRAND host generator unavailable");
    for (auto _ : st) {
        if (!(Normal ? gen.normal(b, N) : gen.uniform(b, N))) st.SkipWithError("cuRAND generation failed");
        benchmark::ClobberMemory();
    }
    set_bytes(st, N);
}
constexpr auto kX = curand_host::kind::xorwow;
constexpr auto kP = curand_host::kind::philox;
#endif

#define QBENCH_MS(...) BENCHMARK(__VA_ARGS__)->Unit(benchmark::kMillisecond)->UseRealTime()
QBENCH_MS(BM_mem_read_1GiB);
QBENCH_MS(BM_mem_write_1GiB);
QBENCH_MS(BM_dbuff_sum);
QBENCH_MS(BM_omp_simd_sum);
// A fixed count: each call waits 20 ms untimed before it.
QBENCH_MS(BM_dbuff_sum_from_memory)->Iterations(10);
QBENCH_MS(BM_omp_simd_sum_from_memory)->Iterations(10);
QBENCH_MS(BM_strip_sum_from_memory<1>)->Iterations(10);
QBENCH_MS(BM_strip_sum_from_memory<4>)->Iterations(10);
QBENCH_MS(BM_strip_sum_from_memory<16>)->Iterations(10);
QBENCH_MS(BM_dbuff_minmax);
QBENCH_MS(BM_omp_simd_minmax);
QBENCH_MS(BM_dbuff_setall);
QBENCH_MS(BM_omp_simd_fill);
QBENCH_MS(BM_dbuff_rand_dpr32<kN>);
QBENCH_MS(BM_dbuff_rand_dpr32n);
BENCHMARK(BM_dbuff_rand_dpr32<kSmall>)->Unit(benchmark::kMicrosecond)->UseRealTime();
#if QUVCUDA_BENCH_HAVE_TBB
QBENCH_MS(BM_std_reduce_par_unseq);
QBENCH_MS(BM_std_reduce_par_unseq_from_memory)->Iterations(10);
QBENCH_MS(BM_std_minmax_element_par_unseq);
QBENCH_MS(BM_std_fill_par_unseq);
#endif
#if QUVCUDA_BENCH_HAVE_CURAND
QBENCH_MS(BM_curand_per_thread<kX, false, kN>);
QBENCH_MS(BM_curand_per_thread<kP, false, kN>);
QBENCH_MS(BM_curand_single<kX, false, kN>);
QBENCH_MS(BM_curand_per_thread<kX, true, kN>);
QBENCH_MS(BM_curand_per_thread<kP, true, kN>);
QBENCH_MS(BM_curand_single<kX, true, kN>);
BENCHMARK(BM_curand_single<kX, false, kSmall>)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_curand_per_thread<kX, false, kSmall>)->Unit(benchmark::kMicrosecond)->UseRealTime();
#endif

}  // namespace

int main(int argc, char** argv) {
#if QUVCUDA_BENCH_HAVE_TBB
    tbb::global_control limit(tbb::global_control::max_allowed_parallelism, omp_get_max_threads());
#endif
    const std::vector<std::string> from_memory_peers = {"BM_std_reduce_par_unseq_from_memory/iterations:10/real_time",
                                                        "BM_omp_simd_sum_from_memory/iterations:10/real_time"};
    return qbench::run_rows(
        argc, argv,
        {{"dbuff_sum", "BM_dbuff_sum/real_time",
          {"BM_std_reduce_par_unseq/real_time", "BM_omp_simd_sum/real_time"}, "BM_mem_read_1GiB/real_time"},
         {"dbuff_sum from memory", "BM_dbuff_sum_from_memory/iterations:10/real_time", from_memory_peers,
          "BM_mem_read_1GiB/real_time"},
         // Not the library: the traversal its partials fix, written by hand (see strip_sum).
         {"by hand: strips", "BM_strip_sum_from_memory<1>/iterations:10/real_time", from_memory_peers,
          "BM_mem_read_1GiB/real_time"},
         {"  rows 4x wider", "BM_strip_sum_from_memory<4>/iterations:10/real_time", from_memory_peers,
          "BM_mem_read_1GiB/real_time"},
         {"  rows 16x wider", "BM_strip_sum_from_memory<16>/iterations:10/real_time", from_memory_peers,
          "BM_mem_read_1GiB/real_time"},
         {"dbuff_minmax", "BM_dbuff_minmax/real_time",
          {"BM_std_minmax_element_par_unseq/real_time", "BM_omp_simd_minmax/real_time"},
          "BM_mem_read_1GiB/real_time"},
         {"dbuff_setall", "BM_dbuff_setall/real_time",
          {"BM_std_fill_par_unseq/real_time", "BM_omp_simd_fill/real_time"}, "BM_mem_write_1GiB/real_time"},
         {"dbuff_rand_dpr32", "BM_dbuff_rand_dpr32<kN>/real_time",
          {"BM_curand_per_thread<kX, false, kN>/real_time", "BM_curand_per_thread<kP, false, kN>/real_time",
           "BM_curand_single<kX, false, kN>/real_time"},
          "BM_mem_write_1GiB/real_time"},
         {"dbuff_rand_dpr32n", "BM_dbuff_rand_dpr32n/real_time",
          {"BM_curand_per_thread<kX, true, kN>/real_time", "BM_curand_per_thread<kP, true, kN>/real_time",
           "BM_curand_single<kX, true, kN>/real_time"},
          "BM_mem_write_1GiB/real_time"},
         {"dbuff_rand_dpr32 1e3", "BM_dbuff_rand_dpr32<kSmall>/real_time",
          {"BM_curand_single<kX, false, kSmall>/real_time", "BM_curand_per_thread<kX, false, kSmall>/real_time"},
          ""}});
}
