// SPDX-License-Identifier: Apache-2.0
// Kernels that read memory nothing wrote, each with its fixed form: a read of fresh
// cudaMalloc memory, of a static __shared__ element no thread wrote, of dynamic shared memory
// never written, and of the unwritten tail of a buffer. `uninitialised_kernels <case>` runs
// the faulty form, `uninitialised_kernels <case> fixed` the fixed one, and prints the count
// the kernel made. Under the initialisation check each faulty form is reported at the line
// marked "reported here" (check_reports.sh); the fixed forms are reported nowhere and count
// what they should.
#include <quvcuda/platform.hpp>

#include <cstdio>
#include <cstring>
#include <vector>

namespace {

constexpr int n = 1000;        // elements, not a multiple of the block size
constexpr int block = 64;
constexpr int blocks = (n + block - 1) / block;

// Counts the elements above a threshold: the comparison is where memcheck reports a value
// that came from memory nothing wrote.
__global__ void count_above(const float* in, int n, float threshold, int* count) {
    const int i = blockIdx.x * blockDim.x + threadIdx.x;
    if (i < n && in[i] > threshold) atomicAdd(count, 1);  // reported here: fresh, tail
}

// Counts the elements larger than their right-hand neighbour, through a tile of the block's
// elements. The faulty form leaves the tile's slots past the end of the data unwritten (the
// last block is partial) and still compares with them.
__global__ void count_descents(const float* in, int n, int* count, bool fixed) {
    __shared__ float tile[block];
    QUVCU_FRESH_SHARED(tile);
    const int t = threadIdx.x, i = blockIdx.x * blockDim.x + t;
    if (fixed) tile[t] = i < n ? in[i] : -1.0f;
    else if (i < n) tile[t] = in[i];
    __syncthreads();
    if (t + 1 < block && tile[t] > tile[t + 1]) atomicAdd(count, 1);  // reported here: static_shared
}

// Sums the block's elements in dynamic shared memory of 2 * blockDim.x floats, a tree over
// all of it; the faulty form fills only the first half.
__global__ void block_sums(const float* in, int n, int* positive_blocks, bool fixed) {
    QUVCU_DYNAMIC_SHARED(float, s);
    const unsigned t = threadIdx.x, i = blockIdx.x * blockDim.x + t;
    s[t] = i < static_cast<unsigned>(n) ? in[i] : 0.0f;
    if (fixed) s[t + blockDim.x] = 0.0f;
    __syncthreads();
    for (unsigned h = blockDim.x; h > 0; h /= 2) {
        if (t < h) s[t] += s[t + h];
        __syncthreads();
    }
    if (t == 0 && s[0] > 0.0f) atomicAdd(positive_blocks, 1);  // reported here: dynamic_shared
}

// What the fixed form of a case counts.
int expected(const char* name, const std::vector<float>& host) {
    int k = 0;
    if (std::strcmp(name, "static_shared") == 0) {
        auto at = [&](int i) { return i < n ? host[i] : -1.0f; };
        for (int b = 0; b < blocks; ++b)
            for (int t = 0; t + 1 < block; ++t) k += at(b * block + t) > at(b * block + t + 1);
    } else if (std::strcmp(name, "dynamic_shared") == 0) {
        for (int b = 0; b < blocks; ++b) {
            float sum = 0;
            for (int t = 0; t < block && b * block + t < n; ++t) sum += host[b * block + t];
            k += sum > 0.0f;
        }
    } else {
        for (float v : host) k += v > 0.5f;
    }
    return k;
}

int run(const char* name, bool fixed) {
    std::vector<float> host(n);
    for (int i = 0; i < n; ++i) host[i] = static_cast<float>((i * 37) % 100) / 100.0f;
    float* in = nullptr;
    int* count = nullptr;
    if (cudaMalloc(&in, n * sizeof(float)) != cudaSuccess || cudaMalloc(&count, sizeof(int)) != cudaSuccess) return 2;
    cudaMemset(count, 0, sizeof(int));
    if (std::strcmp(name, "fresh") == 0) {
        // Faulty: the input is never uploaded.
        if (fixed) cudaMemcpy(in, host.data(), n * sizeof(float), cudaMemcpyHostToDevice);
        quvcuda::launch(count_above, blocks, block, in, n, 0.5f, count);
    } else if (std::strcmp(name, "tail") == 0) {
        // Faulty: the upload stops 10 elements short of what the kernel reads.
        cudaMemcpy(in, host.data(), (fixed ? n : n - 10) * sizeof(float), cudaMemcpyHostToDevice);
        quvcuda::launch(count_above, blocks, block, in, n, 0.5f, count);
    } else if (std::strcmp(name, "static_shared") == 0) {
        cudaMemcpy(in, host.data(), n * sizeof(float), cudaMemcpyHostToDevice);
        quvcuda::launch(count_descents, blocks, block, in, n, count, fixed);
    } else if (std::strcmp(name, "dynamic_shared") == 0) {
        cudaMemcpy(in, host.data(), n * sizeof(float), cudaMemcpyHostToDevice);
        quvcuda::launch(block_sums, dim3(blocks), dim3(block), 2 * block * sizeof(float), in, n, count, fixed);
    } else {
        std::fprintf(stderr, "unknown case %s (fresh, tail, static_shared, dynamic_shared)\n", name);
        return 2;
    }
    int result = -1;
    cudaMemcpy(&result, count, sizeof(int), cudaMemcpyDeviceToHost);
    cudaFree(in);
    cudaFree(count);
    std::printf("%s%s: %d\n", name, fixed ? " (fixed)" : "", result);
    if (cudaGetLastError() != cudaSuccess) return 1;
    return fixed && result != expected(name, host) ? 1 : 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: uninitialised_kernels <case> [fixed]\n");
        return 2;
    }
    return run(argv[1], argc > 2 && std::strcmp(argv[2], "fixed") == 0);
}
