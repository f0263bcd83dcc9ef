// SPDX-License-Identifier: Apache-2.0
// Layer normalisation, one warp per row: the mean and the variance by butterfly shuffles,
// every lane holding both, then y = (x - mean) * rsqrt(var + eps) * gamma + beta.
#include <cmath>
#include <cstdio>
#include <vector>

#include <cuda_runtime.h>

#include "check.cuh"

#define WARP_SIZE 32
#define FULL_MASK 0xffffffffu

template <typename T>
__device__ __forceinline__ T warpAllReduceSum(T v) {
    for (int mask = WARP_SIZE / 2; mask > 0; mask >>= 1) v += __shfl_xor_sync(FULL_MASK, v, mask);
    return v;
}

__global__ void layerNormWarp(const float* __restrict__ x, const float* __restrict__ gamma,
                              const float* __restrict__ beta, float* __restrict__ y, int rows, int cols,
                              float eps) {
    int warpsPerBlock = blockDim.x / WARP_SIZE;
    int row = blockIdx.x * warpsPerBlock + threadIdx.x / WARP_SIZE;
    int lane = threadIdx.x % WARP_SIZE;
    if (row >= rows) return;  // a whole warp leaves together
    const float* xr = x + (size_t)row * cols;
    float sum = 0.f;
    for (int c = lane; c < cols; c += WARP_SIZE) sum += xr[c];
    float mean = warpAllReduceSum(sum) / cols;
    float sq = 0.f;
    for (int c = lane; c < cols; c += WARP_SIZE) {
        float d = xr[c] - mean;
        sq += d * d;
    }
    float rstd = rsqrtf(warpAllReduceSum(sq) / cols + eps);
    for (int c = lane; c < cols; c += WARP_SIZE) y[(size_t)row * cols + c] = (xr[c] - mean) * rstd * gamma[c] + beta[c];
}

int main() {
    const int rows = 75, cols = 300;
    const float eps = 1e-5f;
    std::vector<float> x(rows * cols), g(cols), b(cols), y(rows * cols);
    for (int i = 0; i < rows * cols; ++i) x[i] = std::sin(0.37f * i) * 3.0f + float(i / cols % 5);
    for (int c = 0; c < cols; ++c) {
        g[c] = 0.5f + float(c % 7) * 0.25f;
        b[c] = float(c % 3) - 1.0f;
    }
    float *dx, *dg, *db, *dy;
    CHECK(cudaMalloc(&dx, x.size() * sizeof(float)));
    CHECK(cudaMalloc(&dg, cols * sizeof(float)));
    CHECK(cudaMalloc(&db, cols * sizeof(float)));
    CHECK(cudaMalloc(&dy, y.size() * sizeof(float)));
    CHECK(cudaMemcpy(dx, x.data(), x.size() * sizeof(float), cudaMemcpyHostToDevice));
    CHECK(cudaMemcpy(dg, g.data(), cols * sizeof(float), cudaMemcpyHostToDevice));
    CHECK(cudaMemcpy(db, b.data(), cols * sizeof(float), cudaMemcpyHostToDevice));
    const int threads = 128, warps = threads / WARP_SIZE;
    layerNormWarp<<<(rows + warps - 1) / warps, threads>>>(dx, dg, db, dy, rows, cols, eps);
    CHECK_LAUNCH();
    CHECK(cudaMemcpy(y.data(), dy, y.size() * sizeof(float), cudaMemcpyDeviceToHost));
    for (int r = 0; r < rows; ++r) {
        double mean = 0, var = 0;
        for (int c = 0; c < cols; ++c) mean += x[r * cols + c];
        mean /= cols;
        for (int c = 0; c < cols; ++c) var += (x[r * cols + c] - mean) * (x[r * cols + c] - mean);
        var /= cols;
        for (int c = 0; c < cols; ++c) {
            double want = (x[r * cols + c] - mean) / std::sqrt(var + eps) * g[c] + b[c];
            EXPECT_NEAR_AT(y[r * cols + c], want, 2e-4 * (1 + std::fabs(want)), r * cols + c);
        }
    }
    for (float* p : {dx, dg, db, dy}) CHECK(cudaFree(p));
    return finish("layernorm");
}
