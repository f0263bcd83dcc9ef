// SPDX-License-Identifier: Apache-2.0
// Textbook CUDA kernels, written as for a GPU: the same source builds with nvcc and, on the
// host backend, with a C++ compiler.
#include "textbook.hpp"

namespace textbook {

namespace {

__global__ void block_sum_kf(const float* in, int n, float* block_sums) {
    QUVCU_DYNAMIC_SHARED(float, sdata);
    const unsigned tid = threadIdx.x;
    const long long stride = 2LL * blockDim.x * gridDim.x;
    float sum = 0.0f;
    for (long long i = 2LL * blockIdx.x * blockDim.x + tid; i < n; i += stride) {
        sum += in[i];
        if (i + blockDim.x < n) sum += in[i + blockDim.x];
    }
    sdata[tid] = sum;
    __syncthreads();
    for (unsigned s = blockDim.x / 2; s > 0; s >>= 1) {
        if (tid < s) sdata[tid] += sdata[tid + s];
        __syncthreads();
    }
    if (tid == 0) block_sums[blockIdx.x] = sdata[0];
}

__global__ void transpose_kf(float* out, const float* in, int width, int height) {
    __shared__ float tile[transpose_tile][transpose_tile + 1];
    int x = blockIdx.x * transpose_tile + threadIdx.x;
    int y = blockIdx.y * transpose_tile + threadIdx.y;
    for (int j = 0; j < transpose_tile; j += transpose_rows)
        if (x < width && y + j < height) tile[threadIdx.y + j][threadIdx.x] = in[(y + j) * width + x];
    __syncthreads();
    x = blockIdx.y * transpose_tile + threadIdx.x;
    y = blockIdx.x * transpose_tile + threadIdx.y;
    for (int j = 0; j < transpose_tile; j += transpose_rows)
        if (x < height && y + j < width) out[(y + j) * height + x] = tile[threadIdx.x][threadIdx.y + j];
}

__global__ void histogram_kf(const unsigned* in, int n, unsigned* bins) {
    __shared__ unsigned local[histogram_bins];
    for (int b = threadIdx.x; b < histogram_bins; b += blockDim.x) local[b] = 0;
    __syncthreads();
    for (int i = blockIdx.x * blockDim.x + threadIdx.x; i < n; i += blockDim.x * gridDim.x)
        atomicAdd(&local[in[i] % histogram_bins], 1u);
    __syncthreads();
    for (int b = threadIdx.x; b < histogram_bins; b += blockDim.x)
        if (local[b] != 0) atomicAdd(&bins[b], local[b]);
}

__global__ void stencil5_kf(float* out, const float* in, int width, int height, float c) {
    __shared__ float t[stencil_block + 2][stencil_block + 2];
    const int x = blockIdx.x * stencil_block + threadIdx.x;
    const int y = blockIdx.y * stencil_block + threadIdx.y;
    const int lx = threadIdx.x + 1, ly = threadIdx.y + 1;
    const bool inside = x < width && y < height;
    if (inside) {
        t[ly][lx] = in[y * width + x];
        if (threadIdx.x == 0 && x > 0) t[ly][0] = in[y * width + x - 1];
        if (threadIdx.x == stencil_block - 1 && x + 1 < width) t[ly][lx + 1] = in[y * width + x + 1];
        if (threadIdx.y == 0 && y > 0) t[0][lx] = in[(y - 1) * width + x];
        if (threadIdx.y == stencil_block - 1 && y + 1 < height) t[ly + 1][lx] = in[(y + 1) * width + x];
    }
    __syncthreads();
    if (!inside) return;
    const float v = t[ly][lx];
    if (x == 0 || y == 0 || x == width - 1 || y == height - 1) {
        out[y * width + x] = v;
    } else {
        out[y * width + x] = v + c * (t[ly][lx - 1] + t[ly][lx + 1] + t[ly - 1][lx] + t[ly + 1][lx] - 4.0f * v);
    }
}

cudaError_t finish() {
    cudaDeviceSynchronize();
    return cudaGetLastError();
}

}  // namespace

cudaError_t block_sums(const float* in, int n, float* sums, int nblocks, int nthreads) {
    quvcuda::launch(block_sum_kf, dim3(nblocks), dim3(nthreads), sizeof(float) * nthreads, in, n, sums);
    return finish();
}

cudaError_t transpose(float* out, const float* in, int width, int height) {
    const dim3 grid((width + transpose_tile - 1) / transpose_tile, (height + transpose_tile - 1) / transpose_tile);
    quvcuda::launch(transpose_kf, grid, dim3(transpose_tile, transpose_rows), out, in, width, height);
    return finish();
}

cudaError_t histogram(const unsigned* in, int n, unsigned* bins, int nblocks, int nthreads) {
    quvcuda::launch(histogram_kf, nblocks, nthreads, in, n, bins);
    return finish();
}

cudaError_t stencil5(float* out, const float* in, int width, int height, float c) {
    const dim3 grid((width + stencil_block - 1) / stencil_block, (height + stencil_block - 1) / stencil_block);
    quvcuda::launch(stencil5_kf, grid, dim3(stencil_block, stencil_block), out, in, width, height, c);
    return finish();
}

}  // namespace textbook
