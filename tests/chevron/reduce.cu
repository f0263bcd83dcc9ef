// SPDX-License-Identifier: Apache-2.0
// Dynamic shared memory: `extern __shared__` arrays in a kernel and at namespace scope,
// sized by the launch, shared by the threads of a block across __syncthreads.
#include <vector>

#include "check.cuh"

// Each block sums its part of `in` into out[blockIdx.x]: a tree in shared memory.
__global__ void block_sum(const int* in, int n, long long* out) {
    extern __shared__ long long partial[];
    __shared__ int last;  // static shared memory beside it
    const unsigned t = threadIdx.x;
    const unsigned i = blockIdx.x * blockDim.x + t;
    partial[t] = i < unsigned(n) ? in[i] : 0;
    if (t == 0) last = -1;
    __syncthreads();
    for (unsigned half = blockDim.x / 2; half > 0; half /= 2) {
        if (t < half) partial[t] += partial[t + half];
        __syncthreads();
    }
    if (t == blockDim.x - 1) last = int(blockIdx.x);
    __syncthreads();
    if (t == 0) out[blockIdx.x] = last == int(blockIdx.x) ? partial[0] : -1;
}

// One array for every kernel of the file, as the launch sizes it.
extern __shared__ float staging[];

// Reverses each block's segment of `data` through shared memory.
__global__ void reverse_blocks(float* data) {
    const unsigned t = threadIdx.x, base = blockIdx.x * blockDim.x;
    staging[t] = data[base + t];
    __syncthreads();
    float* s = staging;
    data[base + t] = s[blockDim.x - 1 - t];
}

#if defined(QUVCUDA_HOST_BACKEND)
// Adds one to a static shared counter no thread cleared: on the host backend, in strict
// memory mode, the counter is fresh (all-ones, -1) at the start of every block, also where
// one worker runs the blocks one after another (quvcc marks the declaration).
__global__ void uncleared_counter(int* out) {
    __shared__ int hits[32];
    hits[threadIdx.x] += 1;
    out[blockIdx.x * blockDim.x + threadIdx.x] = hits[threadIdx.x];
}
#endif

int main() {
    const int n = 5000, threads = 128, blocks = (n + threads - 1) / threads;
    std::vector<int> in(n);
    for (int i = 0; i < n; ++i) in[i] = (i * 7919) % 1000 - 500;
    int* din;
    long long* dout;
    CUDA_OK(cudaMalloc(&din, n * sizeof(int)));
    CUDA_OK(cudaMalloc(&dout, blocks * sizeof(long long)));
    CUDA_OK(cudaMemcpy(din, in.data(), n * sizeof(int), cudaMemcpyHostToDevice));
    block_sum<<<blocks, threads, threads * sizeof(long long)>>>(din, n, dout);
    CUDA_OK(cudaGetLastError());
    std::vector<long long> sums(blocks);
    CUDA_OK(cudaMemcpy(sums.data(), dout, blocks * sizeof(long long), cudaMemcpyDeviceToHost));
    for (int b = 0; b < blocks; ++b) {
        long long want = 0;
        for (int i = b * threads; i < n && i < (b + 1) * threads; ++i) want += in[i];
        EXPECT(sums[b] == want);
    }
    // More dynamic shared memory than a block may have without opting in: refused.
    block_sum<<<blocks, threads, 64 * 1024>>>(din, n, dout);
    EXPECT(cudaGetLastError() == cudaErrorInvalidValue);

    const int segment = 64, segments = 9;
    std::vector<float> data(segment * segments);
    for (int i = 0; i < segment * segments; ++i) data[i] = float(i);
    float* dd;
    CUDA_OK(cudaMalloc(&dd, data.size() * sizeof(float)));
    CUDA_OK(cudaMemcpy(dd, data.data(), data.size() * sizeof(float), cudaMemcpyHostToDevice));
    reverse_blocks<<<segments, segment, segment * sizeof(float)>>>(dd);
    CUDA_OK(cudaGetLastError());
    std::vector<float> back(data.size());
    CUDA_OK(cudaMemcpy(back.data(), dd, back.size() * sizeof(float), cudaMemcpyDeviceToHost));
    for (int b = 0; b < segments; ++b)
        for (int t = 0; t < segment; ++t) EXPECT(back[b * segment + t] == data[b * segment + segment - 1 - t]);

#if defined(QUVCUDA_HOST_BACKEND)
    // It reads memory nothing wrote, on purpose: under the initialisation check that is a
    // report (of the read in the EXPECT below, from the counter's declaration).
    if (!quvcuda::host::initcheck_running()) {
        const bool was = quvcuda::host::strict_memory();
        quvcuda::host::set_strict_memory(true);
        quvcuda::host::set_num_threads(1);
        int* dhits;
        CUDA_OK(cudaMalloc(&dhits, 4 * 32 * sizeof(int)));
        uncleared_counter<<<4, 32>>>(dhits);
        CUDA_OK(cudaGetLastError());
        std::vector<int> hits(4 * 32);
        CUDA_OK(cudaMemcpy(hits.data(), dhits, hits.size() * sizeof(int), cudaMemcpyDeviceToHost));
        for (int h : hits) EXPECT(h == 0);
        CUDA_OK(cudaFree(dhits));
        quvcuda::host::set_num_threads(0);
        quvcuda::host::set_strict_memory(was);
    }
#endif

    CUDA_OK(cudaFree(din));
    CUDA_OK(cudaFree(dout));
    CUDA_OK(cudaFree(dd));
    std::printf("reduce: %d failed checks\n", failures);
    return failures == 0 ? 0 : 1;
}
