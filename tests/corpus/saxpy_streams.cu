// SPDX-License-Identifier: Apache-2.0
// SAXPY with a grid-stride loop, run on two streams over the two halves of the arrays with
// asynchronous copies from pinned memory; a second kernel declares __launch_bounds__ and
// takes its block size from cudaOccupancyMaxPotentialBlockSize.
#include <cmath>
#include <cstdio>
#include <vector>

#include <cuda_runtime.h>

#include "check.cuh"

__global__ void saxpy(int n, float a, const float* x, float* y) {
    for (int i = blockIdx.x * blockDim.x + threadIdx.x; i < n; i += blockDim.x * gridDim.x) y[i] = a * x[i] + y[i];
}

#define MAX_THREADS 256
#define MIN_BLOCKS 2

__global__ void __launch_bounds__(MAX_THREADS, MIN_BLOCKS) scaleAndShift(float* v, int n, float scale, float shift) {
    int i = blockIdx.x * blockDim.x + threadIdx.x;
    if (i < n) v[i] = fmaf(v[i], scale, shift);
}

int main() {
    const int N = 1 << 16, half = N / 2;
    const float a = 2.5f;
    float *hx, *hy;
    CHECK(cudaMallocHost(&hx, N * sizeof(float)));
    CHECK(cudaMallocHost(&hy, N * sizeof(float)));
    for (int i = 0; i < N; ++i) {
        hx[i] = float(i % 1000) * 0.5f;
        hy[i] = float(i % 77);
    }
    float *dx, *dy;
    CHECK(cudaMalloc(&dx, N * sizeof(float)));
    CHECK(cudaMalloc(&dy, N * sizeof(float)));

    cudaStream_t streams[2];
    for (auto& s : streams) CHECK(cudaStreamCreate(&s));
    for (int k = 0; k < 2; ++k) {
        int off = k * half;
        CHECK(cudaMemcpyAsync(dx + off, hx + off, half * sizeof(float), cudaMemcpyHostToDevice, streams[k]));
        CHECK(cudaMemcpyAsync(dy + off, hy + off, half * sizeof(float), cudaMemcpyHostToDevice, streams[k]));
        saxpy<<<32, 256, 0, streams[k]>>>(half, a, dx + off, dy + off);
        CHECK(cudaGetLastError());
    }
    for (auto& s : streams) CHECK(cudaStreamSynchronize(s));

    // The block size the occupancy calculator picks must be one the kernel can be launched
    // with, by its attributes.
    int minGridSize = 0, blockSize = 0;
    CHECK(cudaOccupancyMaxPotentialBlockSize(&minGridSize, &blockSize, scaleAndShift, 0, 0));
    cudaFuncAttributes attr;
    CHECK(cudaFuncGetAttributes(&attr, scaleAndShift));
    if (blockSize <= 0 || blockSize > attr.maxThreadsPerBlock || blockSize % 32 != 0 || minGridSize <= 0) {
        std::printf("occupancy: block %d, grid %d; the kernel takes at most %d threads\n", blockSize, minGridSize,
                    attr.maxThreadsPerBlock);
        ++mismatches;
        blockSize = MAX_THREADS;
    }
    int gridSize = (N + blockSize - 1) / blockSize;
    scaleAndShift<<<gridSize, blockSize>>>(dy, N, 0.5f, -1.0f);
    CHECK_LAUNCH();

    std::vector<float> y(N);
    CHECK(cudaMemcpy(y.data(), dy, N * sizeof(float), cudaMemcpyDeviceToHost));
    for (int i = 0; i < N; ++i) {
        float want = std::fma(a * hx[i] + hy[i], 0.5f, -1.0f);
        EXPECT_EQ_AT(y[i], want, i);
    }
    for (auto& s : streams) CHECK(cudaStreamDestroy(s));
    CHECK(cudaFree(dx));
    CHECK(cudaFree(dy));
    CHECK(cudaFreeHost(hx));
    CHECK(cudaFreeHost(hy));
    return finish("saxpy_streams");
}
