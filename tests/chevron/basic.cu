// SPDX-License-Identifier: Apache-2.0
// The plain launch forms: a one-dimensional grid of int sizes, a two-dimensional grid of
// dim3 sizes through a namespace, a launch written inside a macro's argument, and
// configurations the device refuses.
#include <vector>

#include "check.cuh"

__global__ void saxpy(int n, float a, const float* x, float* y) {
    int i = blockIdx.x * blockDim.x + threadIdx.x;
    if (i < n) y[i] = a * x[i] + y[i];
}

namespace grid2d {
__global__ void stamp(int w, int h, int* out) {
    int x = blockIdx.x * blockDim.x + threadIdx.x;
    int y = blockIdx.y * blockDim.y + threadIdx.y;
    if (x < w && y < h) out[y * w + x] = y * 1000 + x;
}
}  // namespace grid2d

int main() {
    const int n = 1000;
    std::vector<float> x(n), y(n, 1.0f);
    for (int i = 0; i < n; ++i) x[i] = float(i);
    float *dx, *dy;
    CUDA_OK(cudaMalloc(&dx, n * sizeof(float)));
    CUDA_OK(cudaMalloc(&dy, n * sizeof(float)));
    CUDA_OK(cudaMemcpy(dx, x.data(), n * sizeof(float), cudaMemcpyHostToDevice));
    CUDA_OK(cudaMemcpy(dy, y.data(), n * sizeof(float), cudaMemcpyHostToDevice));

    saxpy<<<(n + 255) / 256, 256>>>(n, 2.0f, dx, dy);
    CUDA_OK(cudaGetLastError());
    std::vector<float> got(n);
    CUDA_OK(cudaMemcpy(got.data(), dy, n * sizeof(float), cudaMemcpyDeviceToHost));
    for (int i = 0; i < n; ++i) EXPECT(got[i] == 2.0f * float(i) + 1.0f);

    // Grids the device refuses run nothing and report why at cudaGetLastError.
    saxpy<<<1, 2048>>>(n, 100.0f, dx, dy);
    EXPECT(cudaGetLastError() == cudaErrorInvalidConfiguration);
    saxpy<<<dim3(1, 1, 0), 32>>>(n, 100.0f, dx, dy);
    EXPECT(cudaGetLastError() == cudaErrorInvalidConfiguration);
    CUDA_OK(cudaMemcpy(got.data(), dy, n * sizeof(float), cudaMemcpyDeviceToHost));
    EXPECT(got[0] == 1.0f && got[n - 1] == 2.0f * float(n - 1) + 1.0f);

    const int w = 37, h = 21;
    int* dout;
    CUDA_OK(cudaMalloc(&dout, w * h * sizeof(int)));
    CUDA_OK(cudaMemset(dout, 0xff, w * h * sizeof(int)));
    CUDA_OK((grid2d::stamp<<<dim3((w + 7) / 8, (h + 3) / 4), dim3(8, 4)>>>(w, h, dout), cudaGetLastError()));
    std::vector<int> cells(w * h);
    CUDA_OK(cudaMemcpy(cells.data(), dout, w * h * sizeof(int), cudaMemcpyDeviceToHost));
    for (int r = 0; r < h; ++r)
        for (int c = 0; c < w; ++c) EXPECT(cells[r * w + c] == r * 1000 + c);

    CUDA_OK(cudaFree(dx));
    CUDA_OK(cudaFree(dy));
    CUDA_OK(cudaFree(dout));
    std::printf("basic: %d failed checks\n", failures);
    return failures == 0 ? 0 : 1;
}
