// SPDX-License-Identifier: Apache-2.0
// Sum of a large array: a grid-stride loop per thread, a shuffle reduction per warp, the
// warps' sums through shared memory, one atomicAdd per block.
#include <cstdio>
#include <vector>

#include <cuda_runtime.h>

#include "check.cuh"

__inline__ __device__ int warpReduceSum(int val) {
    for (int offset = warpSize / 2; offset > 0; offset /= 2)
        val += __shfl_down_sync(0xffffffff, val, offset);
    return val;
}

__inline__ __device__ int blockReduceSum(int val) {
    __shared__ int shared[32];
    int lane = threadIdx.x % warpSize;
    int wid = threadIdx.x / warpSize;
    val = warpReduceSum(val);
    if (lane == 0) shared[wid] = val;
    __syncthreads();
    val = (threadIdx.x < blockDim.x / warpSize) ? shared[lane] : 0;
    if (wid == 0) val = warpReduceSum(val);
    return val;
}

__global__ void deviceReduceKernel(const int* in, unsigned long long* out, int N) {
    int sum = 0;
    for (int i = blockIdx.x * blockDim.x + threadIdx.x; i < N; i += blockDim.x * gridDim.x)
        sum += in[i];
    sum = blockReduceSum(sum);
    if (threadIdx.x == 0) atomicAdd(out, (unsigned long long)(long long)sum);
}

// The maximum with a butterfly: every lane ends with the warp's result.
__global__ void warpMaxAll(const int* in, int* out) {
    int v = in[blockIdx.x * blockDim.x + threadIdx.x];
    for (int mask = 16; mask >= 1; mask >>= 1) {
        int other = __shfl_xor_sync(0xffffffff, v, mask);
        v = other > v ? other : v;
    }
    out[blockIdx.x * blockDim.x + threadIdx.x] = v;
}

int main() {
    const int N = 1 << 20;
    std::vector<int> h(N);
    long long want = 0;
    for (int i = 0; i < N; ++i) {
        h[i] = int((i * 7919u) % 1999) - 999;
        want += h[i];
    }
    int *d_in, *d_max;
    unsigned long long* d_out;
    CHECK(cudaMalloc(&d_in, N * sizeof(int)));
    CHECK(cudaMalloc(&d_max, N * sizeof(int)));
    CHECK(cudaMalloc(&d_out, sizeof(unsigned long long)));
    CHECK(cudaMemcpy(d_in, h.data(), N * sizeof(int), cudaMemcpyHostToDevice));

    const int launches[][2] = {{64, 256}, {1, 1024}, {300, 96}};
    for (auto& l : launches) {
        CHECK(cudaMemset(d_out, 0, sizeof(unsigned long long)));
        deviceReduceKernel<<<l[0], l[1]>>>(d_in, d_out, N);
        CHECK_LAUNCH();
        unsigned long long got;
        CHECK(cudaMemcpy(&got, d_out, sizeof(got), cudaMemcpyDeviceToHost));
        EXPECT_EQ_AT((long long)got, want, l[1]);
    }

    const int threads = 128, blocks = 16;
    warpMaxAll<<<blocks, threads>>>(d_in, d_max);
    CHECK_LAUNCH();
    std::vector<int> mx(blocks * threads);
    CHECK(cudaMemcpy(mx.data(), d_max, mx.size() * sizeof(int), cudaMemcpyDeviceToHost));
    for (int w = 0; w < blocks * threads / 32; ++w) {
        int m = h[w * 32];
        for (int l = 1; l < 32; ++l) m = std::max(m, h[w * 32 + l]);
        for (int l = 0; l < 32; ++l) EXPECT_EQ_AT(mx[w * 32 + l], m, w * 32 + l);
    }
    CHECK(cudaFree(d_in));
    CHECK(cudaFree(d_max));
    CHECK(cudaFree(d_out));
    return finish("reduce_warp");
}
