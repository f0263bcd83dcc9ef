// SPDX-License-Identifier: Apache-2.0
// Cost of the host runtime's launch: a 1 x 1 grid (also with three checked pointer arguments
// against the same launch unchecked), and a 256 x 512 grid of independent
// work against the same body in an OpenMP loop (vectorizable and scalar bodies), on one
// and on four host threads. launch<kernel> lets the compiler inline the kernel into the
// loop over device threads and run a row of them as SIMD lanes (goal: within 1.5x of
// `omp parallel for simd`); launch(kernel, ...) calls it through a pointer.
#include "ratio_main.hpp"

#include <quvcuda/platform.hpp>

#include <omp.h>

#include <vector>

namespace {

constexpr int kBlocks = 256, kThreads = 512, kWork = 200, kN = kBlocks * kThreads;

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
        cudaMalloc(&q, sizeof(float) * kN);
        return q;
    }();
    return p;
}

// Host threads for a run: the benchmark argument.
struct pool {
    explicit pool(benchmark::State& st) { quvcuda::host::set_num_threads(static_cast<int>(st.range(0))); }
    ~pool() { quvcuda::host::set_num_threads(0); }
};

void BM_launch_1x1(benchmark::State& st) {
    for (auto _ : st) quvcuda::launch(noop_kf, 1, 1, static_cast<int*>(nullptr));
}
BENCHMARK(BM_launch_1x1);

// One block of 256 threads without a barrier: thread 0 on a fiber, the others directly on
// the block's fiber stack.
void BM_launch_1x256(benchmark::State& st) {
    for (auto _ : st) quvcuda::launch(noop_kf, 1, 256, static_cast<int*>(nullptr));
}
BENCHMARK(BM_launch_1x256);

// The same launch with three device pointers among `range(0)` live allocations, with the
// kernel pointer check on (each thread remembers the blocks it found live) and off.
QUVCU_KERNEL void three_kf(float*, float*, float*) {}
template <bool Checked>
void BM_launch_1x1_pointers(benchmark::State& st) {
    std::vector<float*> blocks(static_cast<std::size_t>(st.range(0)));
    for (float*& b : blocks) cudaMalloc(&b, 64);
    float *a = blocks.front(), *b = blocks[blocks.size() / 2], *c = blocks.back();
    quvcuda::host::set_check_kernel_pointers(Checked);
    for (auto _ : st) quvcuda::launch(three_kf, 1, 1, a, b, c);
    quvcuda::host::set_check_kernel_pointers(true);
    for (float* p : blocks) cudaFree(p);
}
void BM_launch_1x1_pointers_checked(benchmark::State& st) { BM_launch_1x1_pointers<true>(st); }
void BM_launch_1x1_pointers_unchecked(benchmark::State& st) { BM_launch_1x1_pointers<false>(st); }
BENCHMARK(BM_launch_1x1_pointers_checked)->Arg(3)->Arg(2000);
BENCHMARK(BM_launch_1x1_pointers_unchecked)->Arg(3)->Arg(2000);

template <float (*Body)(unsigned)>
void BM_omp_loop(benchmark::State& st) {
    std::vector<float> out(kN);
    float* o = out.data();
    const int n = static_cast<int>(st.range(0));
    for (auto _ : st) {
#pragma omp parallel for simd num_threads(n) schedule(static)
        for (int i = 0; i < kN; ++i) o[i] = Body(static_cast<unsigned>(i));
        benchmark::DoNotOptimize(o);
        benchmark::ClobberMemory();
    }
}

template <void (*Kernel)(float*), bool AsTemplate>
void BM_grid(benchmark::State& st) {
    pool p(st);
    float* out = device_out();
    for (auto _ : st) {
        if constexpr (AsTemplate) quvcuda::launch<Kernel>(kBlocks, kThreads, out);
        else quvcuda::launch(Kernel, kBlocks, kThreads, out);
        benchmark::DoNotOptimize(out);
        benchmark::ClobberMemory();
    }
}

void BM_omp_256x512(benchmark::State& st) { BM_omp_loop<work>(st); }
void BM_omp_256x512_scalar(benchmark::State& st) { BM_omp_loop<scalar_work>(st); }
void BM_grid_256x512(benchmark::State& st) { BM_grid<work_kf, false>(st); }
void BM_grid_256x512_template(benchmark::State& st) { BM_grid<work_kf, true>(st); }
void BM_grid_256x512_scalar(benchmark::State& st) { BM_grid<scalar_work_kf, false>(st); }
void BM_grid_256x512_scalar_template(benchmark::State& st) { BM_grid<scalar_work_kf, true>(st); }

#define QBENCH_ON_1_AND_4(fn) BENCHMARK(fn)->Arg(1)->Arg(4)->Unit(benchmark::kMillisecond)->UseRealTime()
QBENCH_ON_1_AND_4(BM_omp_256x512);
QBENCH_ON_1_AND_4(BM_grid_256x512_template);
QBENCH_ON_1_AND_4(BM_grid_256x512);
QBENCH_ON_1_AND_4(BM_omp_256x512_scalar);
QBENCH_ON_1_AND_4(BM_grid_256x512_scalar_template);
QBENCH_ON_1_AND_4(BM_grid_256x512_scalar);

}  // namespace

int main(int argc, char** argv) {
    return qbench::run(argc, argv,
                                   {{"BM_grid_256x512_template/4/real_time", "BM_omp_256x512/4/real_time"},
                                    {"BM_grid_256x512_template/1/real_time", "BM_omp_256x512/1/real_time"},
                                    {"BM_grid_256x512/4/real_time", "BM_omp_256x512/4/real_time"},
                                    {"BM_grid_256x512/1/real_time", "BM_omp_256x512/1/real_time"},
                                    {"BM_grid_256x512_scalar_template/4/real_time", "BM_omp_256x512_scalar/4/real_time"},
                                    {"BM_grid_256x512_scalar/4/real_time", "BM_omp_256x512_scalar/4/real_time"},
                                    {"BM_grid_256x512_scalar/1/real_time", "BM_omp_256x512_scalar/1/real_time"},
                                    {"BM_launch_1x1_pointers_checked/3", "BM_launch_1x1_pointers_unchecked/3"},
                                    {"BM_launch_1x1_pointers_checked/2000", "BM_launch_1x1_pointers_unchecked/2000"}});
}
