// SPDX-License-Identifier: Apache-2.0
// Templates as CUDA code uses them: one kernel launched for float and for double, and a
// templated block reduction whose dynamic shared memory is declared once as raw bytes and
// viewed as the element type.
#include <cstdio>
#include <vector>

#include <cooperative_groups.h>
#include <cuda_runtime.h>

#include "check.cuh"

namespace cg = cooperative_groups;

template <typename T>
__global__ void axpby(T alpha, const T* x, T beta, T* y, int n) {
    int i = blockIdx.x * blockDim.x + threadIdx.x;
    if (i < n) y[i] = alpha * x[i] + beta * y[i];
}

// The one `extern __shared__` array of every instantiation, cast to T.
template <typename T>
struct SharedMemory {
    __device__ T* get() {
        extern __shared__ unsigned char dynamicSmem[];
        return reinterpret_cast<T*>(dynamicSmem);
    }
};

template <typename T, unsigned blockSize>
__global__ void blockSum(const T* in, T* out, int n) {
    T* sdata = SharedMemory<T>().get();
    cg::thread_block cta = cg::this_thread_block();
    unsigned tid = cta.thread_rank();
    int i = blockIdx.x * blockSize + tid;
    sdata[tid] = i < n ? in[i] : T(0);
    cta.sync();
    if (blockSize >= 512) { if (tid < 256) sdata[tid] += sdata[tid + 256]; cta.sync(); }
    if (blockSize >= 256) { if (tid < 128) sdata[tid] += sdata[tid + 128]; cta.sync(); }
    if (blockSize >= 128) { if (tid < 64) sdata[tid] += sdata[tid + 64]; cta.sync(); }
    for (unsigned s = 32; s > 0; s >>= 1) {
        if (tid < s) sdata[tid] += sdata[tid + s];
        cta.sync();
    }
    if (tid == 0) out[blockIdx.x] = sdata[0];
}

template <typename T>
static void checkAxpby(int n) {
    std::vector<T> x(n), y(n);
    for (int i = 0; i < n; ++i) {
        x[i] = T(i % 50);
        y[i] = T(i % 9);
    }
    T *dx, *dy;
    CHECK(cudaMalloc(&dx, n * sizeof(T)));
    CHECK(cudaMalloc(&dy, n * sizeof(T)));
    CHECK(cudaMemcpy(dx, x.data(), n * sizeof(T), cudaMemcpyHostToDevice));
    CHECK(cudaMemcpy(dy, y.data(), n * sizeof(T), cudaMemcpyHostToDevice));
    axpby<T><<<(n + 127) / 128, 128>>>(T(2), dx, T(-3), dy, n);
    CHECK_LAUNCH();
    std::vector<T> got(n);
    CHECK(cudaMemcpy(got.data(), dy, n * sizeof(T), cudaMemcpyDeviceToHost));
    for (int i = 0; i < n; ++i) EXPECT_EQ_AT(got[i], T(2) * x[i] + T(-3) * y[i], i);
    CHECK(cudaFree(dx));
    CHECK(cudaFree(dy));
}

template <typename T, unsigned threads>
static void checkBlockSum(int n) {
    std::vector<T> h(n);
    for (int i = 0; i < n; ++i) h[i] = T((i * 13) % 29) - T(14);
    int blocks = (n + threads - 1) / threads;
    T *din, *dout;
    CHECK(cudaMalloc(&din, n * sizeof(T)));
    CHECK(cudaMalloc(&dout, blocks * sizeof(T)));
    CHECK(cudaMemcpy(din, h.data(), n * sizeof(T), cudaMemcpyHostToDevice));
    blockSum<T, threads><<<blocks, threads, threads * sizeof(T)>>>(din, dout, n);
    CHECK_LAUNCH();
    std::vector<T> got(blocks);
    CHECK(cudaMemcpy(got.data(), dout, blocks * sizeof(T), cudaMemcpyDeviceToHost));
    for (int b = 0; b < blocks; ++b) {
        T want = 0;
        for (int i = b * threads; i < n && i < b * int(threads) + int(threads); ++i) want += h[i];
        EXPECT_EQ_AT(got[b], want, b);
    }
    CHECK(cudaFree(din));
    CHECK(cudaFree(dout));
}

int main() {
    checkAxpby<float>(1000);
    checkAxpby<double>(777);
    checkBlockSum<int, 512>(5000);
    checkBlockSum<double, 128>(1000);
    checkBlockSum<long long, 64>(333);
    return finish("templates");
}
