// SPDX-License-Identifier: Apache-2.0
// Cost of barriers on the host backend: a block of 256 threads doing one __syncthreads per
// step (ns per barrier per thread, goal at most 50), and the shared-memory tree reduction
// of tests/kernels against an OpenMP reduction of the same data on the same four threads
// (goal: within 3x), with the tree of barriers alone on the same grids: a reduction cannot
// be faster than its barriers, 9 per thread here.
#include "ratio_main.hpp"
#include "kernels/textbook.hpp"

#include <omp.h>

#include <vector>

namespace {

constexpr int kSteps = 1000, kBlock = 256;
constexpr int kWorkers = 4;
constexpr int kN = 1 << 24;

__global__ void barrier_steps_kf(int* out, int steps) {
    __shared__ int cell[kBlock];
    const int t = threadIdx.x;
    cell[t] = 0;
    for (int s = 0; s < steps; ++s) {
        cell[(t + s) % kBlock] += 1;
        __syncthreads();
    }
    out[t] = cell[t];
}

__global__ void no_barrier_steps_kf(int* out, int steps) {
    int cell = 0;
    for (int s = 0; s < steps; ++s) cell += (threadIdx.x + s) % kBlock == 0;
    out[threadIdx.x] = cell;
}

int* device_ints() {
    static int* p = [] {
        int* q = nullptr;
        cudaMalloc(&q, sizeof(int) * kBlock);
        return q;
    }();
    return p;
}

void BM_barrier_256_threads(benchmark::State& st) {
    int* out = device_ints();
    for (auto _ : st) {
        quvcuda::launch(barrier_steps_kf, 1, kBlock, out, kSteps);
        benchmark::ClobberMemory();
    }
    st.counters["ns_per_barrier_per_thread"] =
        benchmark::Counter(static_cast<double>(kSteps) * kBlock, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_barrier_256_threads)->Unit(benchmark::kMillisecond)->UseRealTime();

// The same steps without the barrier: what the block costs when its threads run directly.
void BM_no_barrier_256_threads(benchmark::State& st) {
    int* out = device_ints();
    for (auto _ : st) {
        quvcuda::launch(no_barrier_steps_kf, 1, kBlock, out, kSteps);
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_no_barrier_256_threads)->Unit(benchmark::kMillisecond)->UseRealTime();

struct data {
    std::vector<float> host;
    float* device = nullptr;
    float* sums = nullptr;
    data() : host(kN) {
        for (int i = 0; i < kN; ++i) host[i] = static_cast<float>(i % 17) * 0.25f;
        cudaMalloc(&device, sizeof(float) * kN);
        cudaMalloc(&sums, sizeof(float) * 4096);
        cudaMemcpy(device, host.data(), sizeof(float) * kN, cudaMemcpyHostToDevice);
    }
};
data& input() {
    static data d;
    return d;
}

// The tree reduction: one partial sum per block, added on the host.
void BM_reduce_kernel(benchmark::State& st) {
    data& d = input();
    const int nblocks = static_cast<int>(st.range(0));
    quvcuda::host::set_num_threads(kWorkers);
    std::vector<float> partial(nblocks);
    for (auto _ : st) {
        textbook::block_sums(d.device, kN, d.sums, nblocks, kBlock);
        cudaMemcpy(partial.data(), d.sums, sizeof(float) * nblocks, cudaMemcpyDeviceToHost);
        float s = 0;
        for (float p : partial) s += p;
        benchmark::DoNotOptimize(s);
    }
    quvcuda::host::set_num_threads(0);
    st.SetBytesProcessed(st.iterations() * static_cast<long long>(sizeof(float)) * kN);
}
BENCHMARK(BM_reduce_kernel)->Arg(64)->Arg(512)->Arg(4096)->Unit(benchmark::kMillisecond)->UseRealTime();

// The same grids over one element: the tree of barriers alone, the part of the kernel's
// time that does not depend on the data (its floor on this backend).
void BM_reduce_tree_only(benchmark::State& st) {
    data& d = input();
    const int nblocks = static_cast<int>(st.range(0));
    quvcuda::host::set_num_threads(kWorkers);
    for (auto _ : st) {
        textbook::block_sums(d.device, 1, d.sums, nblocks, kBlock);
        benchmark::ClobberMemory();
    }
    quvcuda::host::set_num_threads(0);
}
BENCHMARK(BM_reduce_tree_only)->Arg(64)->Arg(512)->Arg(4096)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_omp_reduce(benchmark::State& st) {
    const float* x = input().host.data();
    for (auto _ : st) {
        float s = 0;
#pragma omp parallel for simd reduction(+ : s) num_threads(kWorkers) schedule(static)
        for (int i = 0; i < kN; ++i) s += x[i];
        benchmark::DoNotOptimize(s);
    }
    st.SetBytesProcessed(st.iterations() * static_cast<long long>(sizeof(float)) * kN);
}
BENCHMARK(BM_omp_reduce)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    return qbench::run(argc, argv,
                                   {{"BM_barrier_256_threads/real_time", "BM_no_barrier_256_threads/real_time"},
                                    {"BM_reduce_kernel/64/real_time", "BM_omp_reduce/real_time"},
                                    {"BM_reduce_kernel/512/real_time", "BM_omp_reduce/real_time"},
                                    {"BM_reduce_kernel/4096/real_time", "BM_omp_reduce/real_time"},
                                    {"BM_reduce_tree_only/64/real_time", "BM_omp_reduce/real_time"},
                                    {"BM_reduce_tree_only/512/real_time", "BM_omp_reduce/real_time"},
                                    {"BM_reduce_tree_only/4096/real_time", "BM_omp_reduce/real_time"}});
}
