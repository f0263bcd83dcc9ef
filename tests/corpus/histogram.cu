// SPDX-License-Identifier: Apache-2.0
// A 256-bin histogram of bytes: four bytes per load (uchar4), a private histogram per block
// in shared memory with shared atomics, merged into the global one with global atomics.
#include <cstdio>
#include <vector>

#include <cuda_runtime.h>

#include "check.cuh"

#define NUM_BINS 256

__global__ void histogram256(const uchar4* data, int nWords, unsigned int* bins) {
    __shared__ unsigned int s_hist[NUM_BINS];
    for (int b = threadIdx.x; b < NUM_BINS; b += blockDim.x) s_hist[b] = 0;
    __syncthreads();

    for (int i = blockIdx.x * blockDim.x + threadIdx.x; i < nWords; i += blockDim.x * gridDim.x) {
        uchar4 w = data[i];
        atomicAdd(&s_hist[w.x], 1u);
        atomicAdd(&s_hist[w.y], 1u);
        atomicAdd(&s_hist[w.z], 1u);
        atomicAdd(&s_hist[w.w], 1u);
    }
    __syncthreads();

    for (int b = threadIdx.x; b < NUM_BINS; b += blockDim.x)
        if (s_hist[b]) atomicAdd(&bins[b], s_hist[b]);
}

int main() {
    const int nBytes = 1 << 18;
    std::vector<unsigned char> h(nBytes);
    unsigned x = 2463534242u;
    for (int i = 0; i < nBytes; ++i) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        // Skewed: bin 7 is frequent, so many threads add to the same shared counter.
        h[i] = (x & 3) == 0 ? 7 : (unsigned char)(x >> 24);
    }
    unsigned char* d_data;
    unsigned int* d_bins;
    CHECK(cudaMalloc(&d_data, nBytes));
    CHECK(cudaMalloc(&d_bins, NUM_BINS * sizeof(unsigned int)));
    CHECK(cudaMemcpy(d_data, h.data(), nBytes, cudaMemcpyHostToDevice));
    std::vector<unsigned> want(NUM_BINS, 0);
    for (unsigned char c : h) ++want[c];

    const int grids[][2] = {{60, 192}, {1, 64}, {1024, 256}};
    for (auto& g : grids) {
        CHECK(cudaMemset(d_bins, 0, NUM_BINS * sizeof(unsigned int)));
        histogram256<<<g[0], g[1]>>>(reinterpret_cast<const uchar4*>(d_data), nBytes / 4, d_bins);
        CHECK_LAUNCH();
        std::vector<unsigned> got(NUM_BINS);
        CHECK(cudaMemcpy(got.data(), d_bins, NUM_BINS * sizeof(unsigned int), cudaMemcpyDeviceToHost));
        for (int b = 0; b < NUM_BINS; ++b) EXPECT_EQ_AT(got[b], want[b], b);
    }
    CHECK(cudaFree(d_data));
    CHECK(cudaFree(d_bins));
    return finish("histogram");
}
