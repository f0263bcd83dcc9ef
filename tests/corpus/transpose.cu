// SPDX-License-Identifier: Apache-2.0
// Matrix transpose through a 32x33 tile (the extra column keeps a column of the tile in
// distinct banks), 32x8 threads per tile, each thread moving four elements; sizes that are
// not multiples of the tile.
#include <cstdio>
#include <vector>

#include <cuda_runtime.h>

#include "check.cuh"

const int TILE_DIM = 32;
const int BLOCK_ROWS = 8;

__global__ void transposeCoalesced(float* odata, const float* idata, int width, int height) {
    __shared__ float tile[TILE_DIM][TILE_DIM + 1];
    int x = blockIdx.x * TILE_DIM + threadIdx.x;
    int y = blockIdx.y * TILE_DIM + threadIdx.y;
    for (int j = 0; j < TILE_DIM; j += BLOCK_ROWS)
        if (x < width && y + j < height) tile[threadIdx.y + j][threadIdx.x] = idata[(y + j) * width + x];
    __syncthreads();
    x = blockIdx.y * TILE_DIM + threadIdx.x;  // swapped block offsets
    y = blockIdx.x * TILE_DIM + threadIdx.y;
    for (int j = 0; j < TILE_DIM; j += BLOCK_ROWS)
        if (x < height && y + j < width) odata[(y + j) * height + x] = tile[threadIdx.x][threadIdx.y + j];
}

int main() {
    const int shapes[][2] = {{96, 64}, {1000, 37}, {1, 70}, {33, 33}};
    for (auto& s : shapes) {
        int width = s[0], height = s[1];
        size_t bytes = size_t(width) * height * sizeof(float);
        std::vector<float> h(size_t(width) * height);
        for (size_t i = 0; i < h.size(); ++i) h[i] = float(i);
        float *d_in, *d_out;
        CHECK(cudaMalloc(&d_in, bytes));
        CHECK(cudaMalloc(&d_out, bytes));
        CHECK(cudaMemcpy(d_in, h.data(), bytes, cudaMemcpyHostToDevice));
        dim3 dimGrid((width + TILE_DIM - 1) / TILE_DIM, (height + TILE_DIM - 1) / TILE_DIM, 1);
        dim3 dimBlock(TILE_DIM, BLOCK_ROWS, 1);
        transposeCoalesced<<<dimGrid, dimBlock>>>(d_out, d_in, width, height);
        CHECK_LAUNCH();
        std::vector<float> t(h.size());
        CHECK(cudaMemcpy(t.data(), d_out, bytes, cudaMemcpyDeviceToHost));
        for (int r = 0; r < height; ++r)
            for (int c = 0; c < width; ++c) EXPECT_EQ_AT(t[size_t(c) * height + r], h[size_t(r) * width + c], r * width + c);
        CHECK(cudaFree(d_in));
        CHECK(cudaFree(d_out));
    }
    return finish("transpose");
}
