// SPDX-License-Identifier: Apache-2.0
// A kernel from a header of the program's own, launched here.
#include <vector>

#include "check.cuh"
#include "x.cuh"

int main() {
    const int n = 300;
    std::vector<float> in(n);
    for (int i = 0; i < n; ++i) in[i] = float(i) - 150.0f;
    float *din, *dout;
    CUDA_OK(cudaMalloc(&din, n * sizeof(float)));
    CUDA_OK(cudaMalloc(&dout, n * sizeof(float)));
    CUDA_OK(cudaMemcpy(din, in.data(), n * sizeof(float), cudaMemcpyHostToDevice));
    squares<<<(n + 127) / 128, 128>>>(din, dout, n);
    CUDA_OK(cudaGetLastError());
    std::vector<float> out(n);
    CUDA_OK(cudaMemcpy(out.data(), dout, n * sizeof(float), cudaMemcpyDeviceToHost));
    for (int i = 0; i < n; ++i) EXPECT(out[i] == in[i] * in[i]);
    CUDA_OK(cudaFree(din));
    CUDA_OK(cudaFree(dout));
    std::printf("header: %d failed checks\n", failures);
    return failures == 0 ? 0 : 1;
}
