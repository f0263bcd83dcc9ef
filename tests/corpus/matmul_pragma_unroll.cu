// SPDX-License-Identifier: Apache-2.0
// Built with warnings as errors: `#pragma unroll` must reach the host compiler as a pragma
// it knows.
// C = A * B with 16x16 tiles of A and B staged in shared memory; dimensions that are not
// multiples of the tile are padded with zeros in the tiles.
#include <cstdio>
#include <vector>

#include <cuda_runtime.h>

#include "check.cuh"

#define TILE_WIDTH 16

// A is M x K, B is K x N, C is M x N, all row-major.
__global__ void matMulTiled(const float* A, const float* B, float* C, int M, int N, int K) {
    __shared__ float As[TILE_WIDTH][TILE_WIDTH];
    __shared__ float Bs[TILE_WIDTH][TILE_WIDTH];
    int bx = blockIdx.x, by = blockIdx.y;
    int tx = threadIdx.x, ty = threadIdx.y;
    int row = by * TILE_WIDTH + ty;
    int col = bx * TILE_WIDTH + tx;
    float acc = 0.0f;
    for (int ph = 0; ph < (K + TILE_WIDTH - 1) / TILE_WIDTH; ++ph) {
        int ka = ph * TILE_WIDTH + tx, kb = ph * TILE_WIDTH + ty;
        As[ty][tx] = (row < M && ka < K) ? A[row * K + ka] : 0.0f;
        Bs[ty][tx] = (kb < K && col < N) ? B[kb * N + col] : 0.0f;
        __syncthreads();
#pragma unroll
        for (int k = 0; k < TILE_WIDTH; ++k) acc += As[ty][k] * Bs[k][tx];
        __syncthreads();
    }
    if (row < M && col < N) C[row * N + col] = acc;
}

int main() {
    const int dims[][3] = {{64, 48, 32}, {37, 53, 29}, {1, 100, 17}, {16, 16, 16}};
    for (auto& d : dims) {
        int M = d[0], N = d[1], K = d[2];
        // Small integers, so that every sum is exact in float whatever its order.
        std::vector<float> A(M * K), B(K * N), C(M * N);
        for (int i = 0; i < M * K; ++i) A[i] = float((i * 7) % 11 - 5);
        for (int i = 0; i < K * N; ++i) B[i] = float((i * 5) % 9 - 4);
        float *dA, *dB, *dC;
        CHECK(cudaMalloc(&dA, A.size() * sizeof(float)));
        CHECK(cudaMalloc(&dB, B.size() * sizeof(float)));
        CHECK(cudaMalloc(&dC, C.size() * sizeof(float)));
        CHECK(cudaMemcpy(dA, A.data(), A.size() * sizeof(float), cudaMemcpyHostToDevice));
        CHECK(cudaMemcpy(dB, B.data(), B.size() * sizeof(float), cudaMemcpyHostToDevice));
        dim3 block(TILE_WIDTH, TILE_WIDTH);
        dim3 grid((N + TILE_WIDTH - 1) / TILE_WIDTH, (M + TILE_WIDTH - 1) / TILE_WIDTH);
        matMulTiled<<<grid, block>>>(dA, dB, dC, M, N, K);
        CHECK_LAUNCH();
        CHECK(cudaMemcpy(C.data(), dC, C.size() * sizeof(float), cudaMemcpyDeviceToHost));
        for (int r = 0; r < M; ++r)
            for (int c = 0; c < N; ++c) {
                float want = 0;
                for (int k = 0; k < K; ++k) want += A[r * K + k] * B[k * N + c];
                EXPECT_EQ_AT(C[r * N + c], want, r * N + c);
            }
        CHECK(cudaFree(dA));
        CHECK(cudaFree(dB));
        CHECK(cudaFree(dC));
    }
    return finish("matmul_pragma_unroll");
}
