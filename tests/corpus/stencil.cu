// SPDX-License-Identifier: Apache-2.0
// A 5-point stencil on a 2D grid: each block loads its tile and a one-cell halo into shared
// memory (edge threads load the halo), cells outside the grid read as zero.
#include <cstdio>
#include <vector>

#include <cuda_runtime.h>

#include "check.cuh"

#define BX 16
#define BY 8
#define R 1

__global__ void laplacian5(const float* __restrict__ in, float* __restrict__ out, int nx, int ny) {
    __shared__ float s[BY + 2 * R][BX + 2 * R];
    int gx = blockIdx.x * BX + threadIdx.x;
    int gy = blockIdx.y * BY + threadIdx.y;
    int lx = threadIdx.x + R, ly = threadIdx.y + R;

    auto at = [&](int x, int y) { return (x >= 0 && x < nx && y >= 0 && y < ny) ? in[y * nx + x] : 0.0f; };
    s[ly][lx] = at(gx, gy);
    if (threadIdx.x < R) {
        s[ly][lx - R] = at(gx - R, gy);
        s[ly][lx + BX] = at(gx + BX, gy);
    }
    if (threadIdx.y < R) {
        s[ly - R][lx] = at(gx, gy - R);
        s[ly + BY][lx] = at(gx, gy + BY);
    }
    __syncthreads();
    if (gx < nx && gy < ny)
        out[gy * nx + gx] = 4.0f * s[ly][lx] - s[ly][lx - 1] - s[ly][lx + 1] - s[ly - 1][lx] - s[ly + 1][lx];
}

int main() {
    const int grids[][2] = {{64, 32}, {100, 45}, {5, 3}};
    for (auto& g : grids) {
        int nx = g[0], ny = g[1];
        std::vector<float> h(nx * ny), out(nx * ny);
        for (int i = 0; i < nx * ny; ++i) h[i] = float((i * 37) % 23);
        float *d_in, *d_out;
        CHECK(cudaMalloc(&d_in, h.size() * sizeof(float)));
        CHECK(cudaMalloc(&d_out, h.size() * sizeof(float)));
        CHECK(cudaMemcpy(d_in, h.data(), h.size() * sizeof(float), cudaMemcpyHostToDevice));
        dim3 block(BX, BY);
        dim3 grid((nx + BX - 1) / BX, (ny + BY - 1) / BY);
        laplacian5<<<grid, block>>>(d_in, d_out, nx, ny);
        CHECK_LAUNCH();
        CHECK(cudaMemcpy(out.data(), d_out, out.size() * sizeof(float), cudaMemcpyDeviceToHost));
        auto at = [&](int x, int y) { return (x >= 0 && x < nx && y >= 0 && y < ny) ? h[y * nx + x] : 0.0f; };
        for (int y = 0; y < ny; ++y)
            for (int x = 0; x < nx; ++x) {
                float want = 4.0f * at(x, y) - at(x - 1, y) - at(x + 1, y) - at(x, y - 1) - at(x, y + 1);
                EXPECT_EQ_AT(out[y * nx + x], want, y * nx + x);
            }
        CHECK(cudaFree(d_in));
        CHECK(cudaFree(d_out));
    }
    return finish("stencil");
}
