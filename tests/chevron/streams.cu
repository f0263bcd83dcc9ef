// SPDX-License-Identifier: Apache-2.0
// The stream argument of a launch: 0 (the default stream) and a created stream; work in a
// stream is done by the time the stream is synchronised.
#include <vector>

#include "check.cuh"

__global__ void add(int* p, int n, int v) {
    int i = blockIdx.x * blockDim.x + threadIdx.x;
    if (i < n) p[i] += v;
}

int main() {
    const int n = 200;
    int* d;
    CUDA_OK(cudaMalloc(&d, n * sizeof(int)));
    CUDA_OK(cudaMemset(d, 0, n * sizeof(int)));
    add<<<(n + 63) / 64, 64, 0, 0>>>(d, n, 5);
    CUDA_OK(cudaGetLastError());
    cudaStream_t s;
    CUDA_OK(cudaStreamCreate(&s));
    add<<<(n + 31) / 32, 32, 0, s>>>(d, n, 7);
    CUDA_OK(cudaGetLastError());
    CUDA_OK(cudaStreamSynchronize(s));
    std::vector<int> got(n);
    CUDA_OK(cudaMemcpy(got.data(), d, n * sizeof(int), cudaMemcpyDeviceToHost));
    for (int i = 0; i < n; ++i) EXPECT(got[i] == 12);
    CUDA_OK(cudaStreamDestroy(s));
#if !defined(__CUDACC__)
    // A destroyed stream: undefined on a GPU; the host runtime refuses the launch.
    add<<<1, 64, 0, s>>>(d, n, 100);
    EXPECT(cudaGetLastError() == cudaErrorInvalidResourceHandle);
    CUDA_OK(cudaMemcpy(got.data(), d, n * sizeof(int), cudaMemcpyDeviceToHost));
    EXPECT(got[0] == 12);
#endif
    CUDA_OK(cudaFree(d));
    std::printf("streams: %d failed checks\n", failures);
    return failures == 0 ? 0 : 1;
}
