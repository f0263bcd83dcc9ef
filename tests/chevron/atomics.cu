// SPDX-License-Identifier: Apache-2.0
// Device code that calls overloaded runtime and math functions: a histogram through shared
// and global atomics, and vector lengths through sqrt.
#include <cmath>
#include <vector>

#include "check.cuh"

__device__ float length(float x, float y) { return sqrtf(x * x + y * y); }

__global__ void histogram(const int* values, int n, unsigned int* bins, int nbins) {
    extern __shared__ unsigned int local[];
    for (int b = threadIdx.x; b < nbins; b += blockDim.x) local[b] = 0;
    __syncthreads();
    for (int i = blockIdx.x * blockDim.x + threadIdx.x; i < n; i += gridDim.x * blockDim.x)
        atomicAdd(&local[values[i] % nbins], 1u);
    __syncthreads();
    for (int b = threadIdx.x; b < nbins; b += blockDim.x) atomicAdd(&bins[b], local[b]);
}

__global__ void lengths(const float* xy, int n, float* out, double* total) {
    int i = blockIdx.x * blockDim.x + threadIdx.x;
    if (i < n) {
        out[i] = length(xy[2 * i], xy[2 * i + 1]);
        atomicAdd(total, sqrt(double(i)));
    }
}

int main() {
    const int n = 10000, nbins = 37;
    std::vector<int> values(n);
    for (int i = 0; i < n; ++i) values[i] = (i * 2654435761u) % 1000;
    int* dv;
    unsigned int* db;
    CUDA_OK(cudaMalloc(&dv, n * sizeof(int)));
    CUDA_OK(cudaMalloc(&db, nbins * sizeof(unsigned int)));
    CUDA_OK(cudaMemcpy(dv, values.data(), n * sizeof(int), cudaMemcpyHostToDevice));
    CUDA_OK(cudaMemset(db, 0, nbins * sizeof(unsigned int)));
    histogram<<<8, 64, nbins * sizeof(unsigned int)>>>(dv, n, db, nbins);
    CUDA_OK(cudaGetLastError());
    std::vector<unsigned int> bins(nbins), want(nbins, 0);
    CUDA_OK(cudaMemcpy(bins.data(), db, nbins * sizeof(unsigned int), cudaMemcpyDeviceToHost));
    for (int i = 0; i < n; ++i) ++want[values[i] % nbins];
    for (int b = 0; b < nbins; ++b) EXPECT(bins[b] == want[b]);

    const int m = 100;
    std::vector<float> xy(2 * m);
    for (int i = 0; i < m; ++i) {
        xy[2 * i] = 3.0f * float(i);
        xy[2 * i + 1] = 4.0f * float(i);
    }
    float *dxy, *dlen;
    double* dtotal;
    CUDA_OK(cudaMalloc(&dxy, 2 * m * sizeof(float)));
    CUDA_OK(cudaMalloc(&dlen, m * sizeof(float)));
    CUDA_OK(cudaMalloc(&dtotal, sizeof(double)));
    CUDA_OK(cudaMemcpy(dxy, xy.data(), 2 * m * sizeof(float), cudaMemcpyHostToDevice));
    CUDA_OK(cudaMemset(dtotal, 0, sizeof(double)));
    lengths<<<(m + 31) / 32, 32>>>(dxy, m, dlen, dtotal);
    CUDA_OK(cudaGetLastError());
    std::vector<float> len(m);
    double total = 0;
    CUDA_OK(cudaMemcpy(len.data(), dlen, m * sizeof(float), cudaMemcpyDeviceToHost));
    CUDA_OK(cudaMemcpy(&total, dtotal, sizeof(double), cudaMemcpyDeviceToHost));
    double want_total = 0;
    for (int i = 0; i < m; ++i) {
        EXPECT(len[i] == 5.0f * float(i));
        want_total += std::sqrt(double(i));
    }
    // The additions happen in an order of the device's choosing.
    EXPECT(std::fabs(total - want_total) <= 1e-9 * want_total);

    CUDA_OK(cudaFree(dv));
    CUDA_OK(cudaFree(db));
    CUDA_OK(cudaFree(dxy));
    CUDA_OK(cudaFree(dlen));
    CUDA_OK(cudaFree(dtotal));
    std::printf("atomics: %d failed checks\n", failures);
    return failures == 0 ? 0 : 1;
}
