// SPDX-License-Identifier: Apache-2.0
// A 256-bin histogram of 16M bytes: the kernel a GPU programmer writes (bins in shared
// memory, one atomicAdd per element, one per bin to merge), launched on four workers,
// against the OpenMP loop a CPU programmer writes on the same four threads (a private
// array of bins per thread, merged with atomics). A third variant runs the kernel with the
// atomic instruction on its shared bins (what the host backend's atomics cost where it
// cannot tell that only the running block reaches the address).
#include "ratio_main.hpp"

#include <quvcuda/platform.hpp>

#include <omp.h>

#include <algorithm>
#include <vector>

namespace {

constexpr int kBins = 256, kBlock = 256, kBlocks = 64, kWorkers = 4;
constexpr int kN = 1 << 24;

__global__ void histogram256_kf(const unsigned char* in, int n, unsigned* bins) {
    __shared__ unsigned local[kBins];
    for (int b = threadIdx.x; b < kBins; b += blockDim.x) local[b] = 0;
    __syncthreads();
    for (int i = blockIdx.x * blockDim.x + threadIdx.x; i < n; i += blockDim.x * gridDim.x) atomicAdd(&local[in[i]], 1u);
    __syncthreads();
    for (int b = threadIdx.x; b < kBins; b += blockDim.x)
        if (local[b] != 0) atomicAdd(&bins[b], local[b]);
}

__global__ void histogram256_locked_kf(const unsigned char* in, int n, unsigned* bins) {
    __shared__ unsigned local[kBins];
    for (int b = threadIdx.x; b < kBins; b += blockDim.x) local[b] = 0;
    __syncthreads();
    for (int i = blockIdx.x * blockDim.x + threadIdx.x; i < n; i += blockDim.x * gridDim.x)
        __atomic_fetch_add(&local[in[i]], 1u, __ATOMIC_RELAXED);
    __syncthreads();
    for (int b = threadIdx.x; b < kBins; b += blockDim.x)
        if (local[b] != 0) atomicAdd(&bins[b], local[b]);
}

struct data {
    std::vector<unsigned char> host;
    std::vector<unsigned> want;
    unsigned char* device = nullptr;
    unsigned* bins = nullptr;
    data() : host(kN), want(kBins, 0) {
        unsigned x = 12345;
        for (int i = 0; i < kN; ++i) {
            x = x * 1664525u + 1013904223u;
            host[i] = static_cast<unsigned char>(x >> 24);
            ++want[host[i]];
        }
        cudaMalloc(&device, kN);
        cudaMalloc(&bins, sizeof(unsigned) * kBins);
        cudaMemcpy(device, host.data(), kN, cudaMemcpyHostToDevice);
    }
};
data& input() {
    static data d;
    return d;
}

template <class K>
void run_kernel(benchmark::State& st, K kernel) {
    data& d = input();
    quvcuda::host::set_num_threads(kWorkers);
    std::vector<unsigned> got(kBins);
    for (auto _ : st) {
        cudaMemset(d.bins, 0, sizeof(unsigned) * kBins);
        quvcuda::launch(kernel, kBlocks, kBlock, d.device, kN, d.bins);
        cudaMemcpy(got.data(), d.bins, sizeof(unsigned) * kBins, cudaMemcpyDeviceToHost);
    }
    quvcuda::host::set_num_threads(0);
    if (got != d.want) st.SkipWithError("wrong histogram");
    st.SetBytesProcessed(st.iterations() * static_cast<long long>(kN));
}

void BM_histogram_kernel(benchmark::State& st) { run_kernel(st, histogram256_kf); }
BENCHMARK(BM_histogram_kernel)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_histogram_kernel_locked(benchmark::State& st) { run_kernel(st, histogram256_locked_kf); }
BENCHMARK(BM_histogram_kernel_locked)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_omp_histogram(benchmark::State& st) {
    data& d = input();
    const unsigned char* in = d.host.data();
    std::vector<unsigned> bins(kBins);
    for (auto _ : st) {
        std::fill(bins.begin(), bins.end(), 0u);
        unsigned* out = bins.data();
#pragma omp parallel num_threads(kWorkers)
        {
            unsigned local[kBins] = {};
#pragma omp for schedule(static) nowait
            for (int i = 0; i < kN; ++i) ++local[in[i]];
            for (int b = 0; b < kBins; ++b)
                if (local[b] != 0) {
#pragma omp atomic
                    out[b] += local[b];
                }
        }
        benchmark::DoNotOptimize(out);
    }
    if (bins != d.want) st.SkipWithError("wrong histogram");
    st.SetBytesProcessed(st.iterations() * static_cast<long long>(kN));
}
BENCHMARK(BM_omp_histogram)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    return qbench::run(argc, argv,
                       {{"BM_histogram_kernel/real_time", "BM_omp_histogram/real_time"},
                        {"BM_histogram_kernel_locked/real_time", "BM_omp_histogram/real_time"},
                        {"BM_histogram_kernel/real_time", "BM_histogram_kernel_locked/real_time"}});
}
