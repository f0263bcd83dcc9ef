// Buffer operations and random fills on 25,000,000 floats (host backend) against what a
// user would pick instead on the CPU: OpenMP loops over all cores, and cuRAND's host
// generator for the fills.
#include "ratio_main.hpp"

#include <quvcuda/quvcuarray_dops.hpp>

#include <omp.h>

#include <algorithm>
#include <cfloat>
#include <vector>

#if QUVCUDA_BENCH_HAVE_CURAND
#include "curand_host.hpp"
#endif

namespace {

constexpr int kN = 25000000;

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

void set_bytes(benchmark::State& st) { st.SetBytesProcessed(st.iterations() * int64_t(kN) * int64_t(sizeof(float))); }

void BM_dbuff_sum(benchmark::State& st) {
    float* b = buffer();
    for (auto _ : st) benchmark::DoNotOptimize(quvcuda::dbuff_sum(b, kN));
    set_bytes(st);
}
void BM_omp_reduce_sum(benchmark::State& st) {
    float* b = buffer();
    for (auto _ : st) {
        float s = 0;
#pragma omp parallel for reduction(+ : s) schedule(static)
        for (int i = 0; i < kN; ++i) s += b[i];
        benchmark::DoNotOptimize(s);
    }
    set_bytes(st);
}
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
void BM_omp_reduce_minmax(benchmark::State& st) {
    float* b = buffer();
    for (auto _ : st) {
        float mn = FLT_MAX, mx = -FLT_MAX;
#pragma omp parallel for reduction(min : mn) reduction(max : mx) schedule(static)
        for (int i = 0; i < kN; ++i) {
            mn = std::min(mn, b[i]);
            mx = std::max(mx, b[i]);
        }
        benchmark::DoNotOptimize(mn);
        benchmark::DoNotOptimize(mx);
    }
    set_bytes(st);
}
void BM_dbuff_setall(benchmark::State& st) {
    float* b = buffer();
    for (auto _ : st) {
        quvcuda::dbuff_setall(b, kN, 0.5f, quvcuda::quvcu_defnblocks, quvcuda::quvcu_defnthreads);
        benchmark::ClobberMemory();
    }
    set_bytes(st);
}
void BM_omp_fill(benchmark::State& st) {
    std::vector<float> v(kN);
    for (auto _ : st) {
#pragma omp parallel
        {
            int t = omp_get_thread_num(), n = omp_get_num_threads();
            long lo = long(kN) * t / n, hi = long(kN) * (t + 1) / n;
            std::fill(v.data() + lo, v.data() + hi, 0.5f);
        }
        benchmark::ClobberMemory();
    }
    set_bytes(st);
}
void BM_dbuff_rand_dpr32(benchmark::State& st) {
    float* b = buffer();
    int seed = 15;
    for (auto _ : st) {
        quvcuda::dbuff_rand_dpr32(b, kN, &seed, 256, 512);
        benchmark::ClobberMemory();
    }
    set_bytes(st);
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
BENCHMARK(BM_dbuff_sum)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_omp_reduce_sum)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_dbuff_minmax)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_omp_reduce_minmax)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_dbuff_setall)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_omp_fill)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_dbuff_rand_dpr32)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_dbuff_rand_dpr32n)->Unit(benchmark::kMillisecond)->UseRealTime();

#if QUVCUDA_BENCH_HAVE_CURAND
void BM_curand_host_uniform(benchmark::State& st) {
    static qbench::curand_host gen;
    std::vector<float> v(kN);
    if (!gen.ok()) st.SkipWithError("cuRAND host generator unavailable");
    for (auto _ : st) {
        if (!gen.uniform(v.data(), kN)) st.SkipWithError("curandGenerateUniform failed");
        benchmark::ClobberMemory();
    }
    set_bytes(st);
}
void BM_curand_host_normal(benchmark::State& st) {
    static qbench::curand_host gen;
    std::vector<float> v(kN);
    if (!gen.ok()) st.SkipWithError("cuRAND host generator unavailable");
    for (auto _ : st) {
        if (!gen.normal(v.data(), kN)) st.SkipWithError("curandGenerateNormal failed");
        benchmark::ClobberMemory();
    }
    set_bytes(st);
}
BENCHMARK(BM_curand_host_uniform)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_curand_host_normal)->Unit(benchmark::kMillisecond)->UseRealTime();
#endif

}  // namespace

QUVCUDA_BENCH_MAIN({{"BM_dbuff_sum/real_time", "BM_omp_reduce_sum/real_time"},
                    {"BM_dbuff_minmax/real_time", "BM_omp_reduce_minmax/real_time"},
                    {"BM_dbuff_setall/real_time", "BM_omp_fill/real_time"},
                    {"BM_dbuff_rand_dpr32/real_time", "BM_curand_host_uniform/real_time"},
                    {"BM_dbuff_rand_dpr32n/real_time", "BM_curand_host_normal/real_time"}})
