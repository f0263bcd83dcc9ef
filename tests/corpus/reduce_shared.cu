// SPDX-License-Identifier: Apache-2.0
// Block sums through a tree in shared memory, in the two ways such kernels are written:
// every thread stays (out-of-range threads load zero), or threads past the end return
// first and the tree only combines live partners.
#include <cstdio>
#include <vector>

#include <cuda_runtime.h>

#include "check.cuh"

#define BLOCK 256

// Interleaved load of two elements per thread, then sequential addressing.
__global__ void reduce_all_threads(const int* in, long long* blockSums, unsigned n) {
    __shared__ long long sdata[BLOCK];
    unsigned tid = threadIdx.x;
    unsigned i = blockIdx.x * (blockDim.x * 2) + threadIdx.x;
    long long v = 0;
    if (i < n) v = in[i];
    if (i + blockDim.x < n) v += in[i + blockDim.x];
    sdata[tid] = v;
    __syncthreads();
    for (unsigned s = blockDim.x / 2; s > 0; s >>= 1) {
        if (tid < s) sdata[tid] += sdata[tid + s];
        __syncthreads();
    }
    if (tid == 0) blockSums[blockIdx.x] = sdata[0];
}

// Threads past the end leave before the first barrier; the barriers wait for the others.
__global__ void reduce_early_exit(const float* in, float* blockSums, unsigned n) {
    extern __shared__ float buf[];
    unsigned tid = threadIdx.x;
    unsigned i = blockIdx.x * blockDim.x + tid;
    if (i >= n) return;
    buf[tid] = in[i];
    __syncthreads();
    for (unsigned s = blockDim.x / 2; s > 0; s >>= 1) {
        if (tid < s && i + s < n) buf[tid] += buf[tid + s];
        __syncthreads();
    }
    if (tid == 0) blockSums[blockIdx.x] = buf[0];
}

int main() {
    // Sizes that fill every block, leave the last one short, and leave it with one thread.
    const int sizes[] = {BLOCK * 8, 100000, BLOCK * 5 + 1, 7};
    for (int n : sizes) {
        std::vector<int> h(n);
        std::vector<float> hf(n);
        for (int i = 0; i < n; ++i) {
            h[i] = (i * 2654435761u >> 7) % 2001 - 1000;
            hf[i] = float(h[i] % 64);  // small integers: every partial sum is exact
        }
        int *d_in;
        float *d_inf, *d_sumsf;
        long long* d_sums;
        int blocks2 = (n + BLOCK * 2 - 1) / (BLOCK * 2);
        int blocks1 = (n + BLOCK - 1) / BLOCK;
        CHECK(cudaMalloc(&d_in, n * sizeof(int)));
        CHECK(cudaMalloc(&d_inf, n * sizeof(float)));
        CHECK(cudaMalloc(&d_sums, blocks2 * sizeof(long long)));
        CHECK(cudaMalloc(&d_sumsf, blocks1 * sizeof(float)));
        CHECK(cudaMemcpy(d_in, h.data(), n * sizeof(int), cudaMemcpyHostToDevice));
        CHECK(cudaMemcpy(d_inf, hf.data(), n * sizeof(float), cudaMemcpyHostToDevice));

        reduce_all_threads<<<blocks2, BLOCK>>>(d_in, d_sums, n);
        CHECK_LAUNCH();
        reduce_early_exit<<<blocks1, BLOCK, BLOCK * sizeof(float)>>>(d_inf, d_sumsf, n);
        CHECK_LAUNCH();

        std::vector<long long> sums(blocks2);
        std::vector<float> sumsf(blocks1);
        CHECK(cudaMemcpy(sums.data(), d_sums, blocks2 * sizeof(long long), cudaMemcpyDeviceToHost));
        CHECK(cudaMemcpy(sumsf.data(), d_sumsf, blocks1 * sizeof(float), cudaMemcpyDeviceToHost));
        for (int b = 0; b < blocks2; ++b) {
            long long want = 0;
            for (int i = b * BLOCK * 2; i < n && i < (b + 1) * BLOCK * 2; ++i) want += h[i];
            EXPECT_EQ_AT(sums[b], want, b);
        }
        for (int b = 0; b < blocks1; ++b) {
            float want = 0;
            for (int i = b * BLOCK; i < n && i < (b + 1) * BLOCK; ++i) want += hf[i];
            EXPECT_EQ_AT(sumsf[b], want, b);
        }
        CHECK(cudaFree(d_in));
        CHECK(cudaFree(d_inf));
        CHECK(cudaFree(d_sums));
        CHECK(cudaFree(d_sumsf));
    }
    return finish("reduce_shared");
}
