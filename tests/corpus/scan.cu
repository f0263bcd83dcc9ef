// SPDX-License-Identifier: Apache-2.0
// Inclusive prefix sums within each block: Hillis-Steele with two buffers in shared memory,
// and a warp-shuffle scan whose warp totals are scanned by the first warp.
#include <cstdio>
#include <vector>

#include <cuda_runtime.h>

#include "check.cuh"

// 2 * blockDim.x ints of dynamic shared memory: the two buffers the steps alternate between.
__global__ void scan_hillis_steele(const int* g_in, int* g_out, int n) {
    extern __shared__ int temp[];
    int thid = threadIdx.x;
    int gid = blockIdx.x * blockDim.x + thid;
    int pout = 0, pin = 1;
    temp[pout * blockDim.x + thid] = gid < n ? g_in[gid] : 0;
    __syncthreads();
    for (int offset = 1; offset < (int)blockDim.x; offset *= 2) {
        pout = 1 - pout;
        pin = 1 - pout;
        if (thid >= offset)
            temp[pout * blockDim.x + thid] = temp[pin * blockDim.x + thid] + temp[pin * blockDim.x + thid - offset];
        else
            temp[pout * blockDim.x + thid] = temp[pin * blockDim.x + thid];
        __syncthreads();
    }
    if (gid < n) g_out[gid] = temp[pout * blockDim.x + thid];
}

__device__ __forceinline__ int warp_inclusive_scan(int v) {
    const int lane = threadIdx.x & 31;
    for (int d = 1; d < 32; d <<= 1) {
        int up = __shfl_up_sync(0xffffffffu, v, d);
        if (lane >= d) v += up;
    }
    return v;
}

__global__ void scan_warp_shuffle(const int* __restrict__ in, int* __restrict__ out, int n) {
    __shared__ int warpTotals[32];
    int gid = blockIdx.x * blockDim.x + threadIdx.x;
    int lane = threadIdx.x & 31, warp = threadIdx.x >> 5;
    int v = gid < n ? in[gid] : 0;
    v = warp_inclusive_scan(v);
    if (lane == 31) warpTotals[warp] = v;
    __syncthreads();
    if (warp == 0) {
        int t = lane < (int)(blockDim.x >> 5) ? warpTotals[lane] : 0;
        warpTotals[lane] = warp_inclusive_scan(t);
    }
    __syncthreads();
    if (warp > 0) v += warpTotals[warp - 1];
    if (gid < n) out[gid] = v;
}

int main() {
    const int n = 5000;
    std::vector<int> h(n);
    for (int i = 0; i < n; ++i) h[i] = int((i * 1103515245u + 12345u) >> 16) % 100 - 30;
    int *d_in, *d_out;
    CHECK(cudaMalloc(&d_in, n * sizeof(int)));
    CHECK(cudaMalloc(&d_out, n * sizeof(int)));
    CHECK(cudaMemcpy(d_in, h.data(), n * sizeof(int), cudaMemcpyHostToDevice));
    std::vector<int> got(n);
    for (int threads : {64, 256, 1024}) {
        int blocks = (n + threads - 1) / threads;
        for (int which = 0; which < 2; ++which) {
            CHECK(cudaMemset(d_out, 0xff, n * sizeof(int)));
            if (which == 0)
                scan_hillis_steele<<<blocks, threads, 2 * threads * sizeof(int)>>>(d_in, d_out, n);
            else
                scan_warp_shuffle<<<blocks, threads>>>(d_in, d_out, n);
            CHECK_LAUNCH();
            CHECK(cudaMemcpy(got.data(), d_out, n * sizeof(int), cudaMemcpyDeviceToHost));
            int run = 0;
            for (int i = 0; i < n; ++i) {
                run = (i % threads == 0 ? 0 : run) + h[i];
                EXPECT_EQ_AT(got[i], run, i + which * 1000000 + threads * 10000000LL);
            }
        }
    }
    CHECK(cudaFree(d_in));
    CHECK(cudaFree(d_out));
    return finish("scan");
}
