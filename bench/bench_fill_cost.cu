// SPDX-License-Identifier: Apache-2.0
// The cost of a random fill: a small fill on the default 256 x 512 grid (the fixed cost of
// deriving 131072 thread seeds), and the uniform fill of 25M floats next to dbuff_setall on
// the same buffer (a fill writes what set-all writes, plus one generator step per element).
// A small dbuff_setall on the default grid stands next to std::fill of the same elements on
// the caller's thread (what a small fill of host memory would take).
// The variants run in interleaved rounds and the figures are medians (ratio_main.hpp).
#include "ratio_main.hpp"

#include <quvcuda/quvcuarray_dops.hpp>

#include <algorithm>

namespace {

constexpr int kBig = 25000000;

float* buffer() {
    static float* p = [] {
        float* q = nullptr;
        cudaMalloc(&q, sizeof(float) * kBig);
        quvcuda::dbuff_setall(q, kBig, 0.0f, 256, 512);
        return q;
    }();
    return p;
}

void BM_fill_small_default_grid(benchmark::State& st) {
    const int n = static_cast<int>(st.range(0));
    int seed = 15;
    for (auto _ : st) quvcuda::dbuff_rand_dpr32(buffer(), n, &seed, quvcuda::quvcu_defnblocks, quvcuda::quvcu_defnthreads);
    st.SetItemsProcessed(st.iterations() * n);
}
BENCHMARK(BM_fill_small_default_grid)->Arg(1000)->Arg(100000)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_setall_small_default_grid(benchmark::State& st) {
    const int n = static_cast<int>(st.range(0));
    for (auto _ : st) quvcuda::dbuff_setall(buffer(), n, 1.0f, quvcuda::quvcu_defnblocks, quvcuda::quvcu_defnthreads);
    st.SetItemsProcessed(st.iterations() * n);
}
BENCHMARK(BM_setall_small_default_grid)->Arg(1000)->Arg(100000)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_std_fill_small(benchmark::State& st) {
    const int n = static_cast<int>(st.range(0));
    for (auto _ : st) {
        std::fill(buffer(), buffer() + n, 1.0f);
        benchmark::ClobberMemory();
    }
    st.SetItemsProcessed(st.iterations() * n);
}
BENCHMARK(BM_std_fill_small)->Arg(1000)->Arg(100000)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_fill_uniform_25M(benchmark::State& st) {
    int seed = 15;
    for (auto _ : st) quvcuda::dbuff_rand_dpr32(buffer(), kBig, &seed, 256, 512);
    st.SetBytesProcessed(st.iterations() * int64_t(kBig) * int64_t(sizeof(float)));
}
BENCHMARK(BM_fill_uniform_25M)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_fill_uniform64_25M(benchmark::State& st) {
    long seed = 15;
    for (auto _ : st) quvcuda::dbuff_rand_dpr64(buffer(), kBig, &seed, 256, 512);
    st.SetBytesProcessed(st.iterations() * int64_t(kBig) * int64_t(sizeof(float)));
}
BENCHMARK(BM_fill_uniform64_25M)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_setall_25M(benchmark::State& st) {
    for (auto _ : st) quvcuda::dbuff_setall(buffer(), kBig, 1.0f, 256, 512);
    st.SetBytesProcessed(st.iterations() * int64_t(kBig) * int64_t(sizeof(float)));
}
BENCHMARK(BM_setall_25M)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

QUVCUDA_BENCH_MAIN({{"BM_fill_uniform_25M/real_time", "BM_setall_25M/real_time"},
                    {"BM_fill_uniform64_25M/real_time", "BM_setall_25M/real_time"},
                    {"BM_setall_small_default_grid/1000/real_time", "BM_std_fill_small/1000/real_time"},
                    {"BM_setall_small_default_grid/100000/real_time", "BM_std_fill_small/100000/real_time"}})
