// Cost of the host runtime's launch: a 1 x 1 grid, and a 256 x 512 grid of independent
// work against the same loop nest written as plain host code.
#include "ratio_main.hpp"

#include <quvcuda/platform.hpp>

#include <cstdint>
#include <thread>
#include <vector>

namespace {

constexpr int kBlocks = 256, kThreads = 512, kWork = 200;

QUVCU_HOSTDEV inline float work(unsigned i) {
    float x = static_cast<float>(i & 1023) * 1e-3f;
    for (int k = 0; k < kWork; ++k) x = x * 0.999f + 0.5f;
    return x;
}

// Integer work with a division: no compiler vectorizes it, so this pair measures the
// launch machinery itself rather than SIMD width.
QUVCU_HOSTDEV inline float scalar_work(unsigned i) {
    unsigned x = i;
    for (int k = 0; k < kWork / 4; ++k) x = (x * 25137u + 1u) % 536870909u;
    return static_cast<float>(x);
}

QUVCU_KERNEL void noop_kf(int*) {}
QUVCU_KERNEL void scalar_work_kf(float* out) {
    unsigned i = blockIdx.x * blockDim.x + threadIdx.x;
    out[i] = scalar_work(i);
}
QUVCU_KERNEL void work_kf(float* out) {
    unsigned i = blockIdx.x * blockDim.x + threadIdx.x;
    out[i] = work(i);
}

float* device_out() {
    static float* p = [] {
        float* q = nullptr;
        cudaMalloc(&q, sizeof(float) * kBlocks * kThreads);
        return q;
    }();
    return p;
}

void BM_launch_1x1(benchmark::State& st) {
    for (auto _ : st) quvcuda::launch(noop_kf, 1, 1, static_cast<int*>(nullptr));
}
BENCHMARK(BM_launch_1x1);

void BM_plain_loop_one_thread(benchmark::State& st) {
    std::vector<float> out(kBlocks * kThreads);
    for (auto _ : st) {
        for (unsigned b = 0; b < kBlocks; ++b)
            for (unsigned t = 0; t < kThreads; ++t) out[b * kThreads + t] = work(b * kThreads + t);
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_plain_loop_one_thread)->Unit(benchmark::kMillisecond);

void BM_plain_loop_one_thread_scalar(benchmark::State& st) {
    std::vector<float> out(kBlocks * kThreads);
    for (auto _ : st) {
        for (unsigned b = 0; b < kBlocks; ++b)
            for (unsigned t = 0; t < kThreads; ++t) out[b * kThreads + t] = scalar_work(b * kThreads + t);
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_plain_loop_one_thread_scalar)->Unit(benchmark::kMillisecond);

void BM_grid_256x512_scalar(benchmark::State& st) {
    quvcuda::host::set_num_threads(static_cast<int>(st.range(0)));
    float* out = device_out();
    for (auto _ : st) {
        quvcuda::launch(scalar_work_kf, kBlocks, kThreads, out);
        benchmark::DoNotOptimize(out);
        benchmark::ClobberMemory();
    }
    st.counters["host_threads"] = quvcuda::host::num_threads();
    quvcuda::host::set_num_threads(0);
}
BENCHMARK(BM_grid_256x512_scalar)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_grid_256x512(benchmark::State& st) {
    quvcuda::host::set_num_threads(static_cast<int>(st.range(0)));
    float* out = device_out();
    for (auto _ : st) {
        quvcuda::launch(work_kf, kBlocks, kThreads, out);
        benchmark::DoNotOptimize(out);
        benchmark::ClobberMemory();
    }
    st.counters["host_threads"] = quvcuda::host::num_threads();
    quvcuda::host::set_num_threads(0);
}
BENCHMARK(BM_grid_256x512)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

QUVCUDA_BENCH_MAIN({{"BM_grid_256x512/1/real_time", "BM_plain_loop_one_thread"},
                    {"BM_grid_256x512/0/real_time", "BM_grid_256x512/1/real_time"},
                    {"BM_grid_256x512_scalar/1/real_time", "BM_plain_loop_one_thread_scalar"},
                    {"BM_grid_256x512_scalar/0/real_time", "BM_grid_256x512_scalar/1/real_time"}})
