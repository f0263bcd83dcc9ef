// SPDX-License-Identifier: Apache-2.0
// A two-stream pipeline over chunks of the input: one stream copies a chunk in and squares
// it, the other scales a second input, waits on the first stream's event and combines the
// two, then sums each block's results in shared memory and copies them back. Events order
// the streams and time the run; the host waits on the last event only.
#include <cstdio>
#include <vector>

#include <cuda_runtime.h>

#include "check.cuh"

__global__ void square(const float* x, float* y, int n) {
    int i = blockIdx.x * blockDim.x + threadIdx.x;
    if (i < n) y[i] = x[i] * x[i];
}

__global__ void scale(float* z, int n, float a) {
    int i = blockIdx.x * blockDim.x + threadIdx.x;
    if (i < n) z[i] *= a;
}

// out[i] = y[i] + z[i]; sums[blockIdx.x] = the block's sum of out, through shared memory.
__global__ void combine(const float* y, const float* z, float* out, float* sums, int n) {
    extern __shared__ float partial[];
    int i = blockIdx.x * blockDim.x + threadIdx.x;
    float v = i < n ? y[i] + z[i] : 0.0f;
    if (i < n) out[i] = v;
    partial[threadIdx.x] = v;
    __syncthreads();
    for (unsigned s = blockDim.x / 2; s > 0; s >>= 1) {
        if (threadIdx.x < s) partial[threadIdx.x] += partial[threadIdx.x + s];
        __syncthreads();
    }
    if (threadIdx.x == 0) sums[blockIdx.x] = partial[0];
}

int main() {
    const int chunks = 4, chunk = 1 << 12, n = chunks * chunk, threads = 128;
    const int blocks = chunk / threads;
    float *hx, *hz, *hout, *hsums;
    CHECK(cudaMallocHost(&hx, n * sizeof(float)));
    CHECK(cudaMallocHost(&hz, n * sizeof(float)));
    CHECK(cudaMallocHost(&hout, n * sizeof(float)));
    CHECK(cudaMallocHost(&hsums, chunks * blocks * sizeof(float)));
    for (int i = 0; i < n; ++i) {
        hx[i] = float(i % 17) * 0.25f;
        hz[i] = float(i % 5) - 2.0f;
    }
    float *dx, *dy, *dz, *dout, *dsums;
    CHECK(cudaMalloc(&dx, n * sizeof(float)));
    CHECK(cudaMalloc(&dy, n * sizeof(float)));
    CHECK(cudaMalloc(&dz, n * sizeof(float)));
    CHECK(cudaMalloc(&dout, n * sizeof(float)));
    CHECK(cudaMalloc(&dsums, chunks * blocks * sizeof(float)));

    cudaStream_t first, second;
    CHECK(cudaStreamCreateWithFlags(&first, cudaStreamNonBlocking));
    CHECK(cudaStreamCreateWithFlags(&second, cudaStreamNonBlocking));
    cudaEvent_t squared[chunks], start, stop;
    for (auto& e : squared) CHECK(cudaEventCreateWithFlags(&e, cudaEventDisableTiming));
    CHECK(cudaEventCreate(&start));
    CHECK(cudaEventCreate(&stop));

    CHECK(cudaEventRecord(start, first));
    CHECK(cudaStreamWaitEvent(second, start, 0));
    for (int c = 0; c < chunks; ++c) {
        const int off = c * chunk;
        CHECK(cudaMemcpyAsync(dx + off, hx + off, chunk * sizeof(float), cudaMemcpyHostToDevice, first));
        square<<<blocks, threads, 0, first>>>(dx + off, dy + off, chunk);
        CHECK(cudaGetLastError());
        CHECK(cudaEventRecord(squared[c], first));

        CHECK(cudaMemcpyAsync(dz + off, hz + off, chunk * sizeof(float), cudaMemcpyHostToDevice, second));
        scale<<<blocks, threads, 0, second>>>(dz + off, chunk, 3.0f);
        CHECK(cudaGetLastError());
        CHECK(cudaStreamWaitEvent(second, squared[c], 0));  // dy of this chunk is ready
        combine<<<blocks, threads, threads * sizeof(float), second>>>(dy + off, dz + off, dout + off,
                                                                     dsums + c * blocks, chunk);
        CHECK(cudaGetLastError());
        CHECK(cudaMemcpyAsync(hout + off, dout + off, chunk * sizeof(float), cudaMemcpyDeviceToHost, second));
    }
    CHECK(cudaMemcpyAsync(hsums, dsums, chunks * blocks * sizeof(float), cudaMemcpyDeviceToHost, second));
    CHECK(cudaEventRecord(stop, second));
    CHECK(cudaEventSynchronize(stop));
    float ms = -1.0f;
    CHECK(cudaEventElapsedTime(&ms, start, stop));
    if (!(ms >= 0.0f)) {
        std::printf("elapsed time %g ms\n", ms);
        ++mismatches;
    }

    for (int i = 0; i < n; ++i) EXPECT_EQ_AT(hout[i], hx[i] * hx[i] + hz[i] * 3.0f, i);
    for (int b = 0; b < chunks * blocks; ++b) {
        double want = 0;
        for (int t = 0; t < threads; ++t) want += double(hx[b * threads + t]) * hx[b * threads + t] + hz[b * threads + t] * 3.0;
        EXPECT_NEAR_AT(hsums[b], want, 1e-3 * (1.0 + std::fabs(want)), b);
    }

    for (auto& e : squared) CHECK(cudaEventDestroy(e));
    CHECK(cudaEventDestroy(start));
    CHECK(cudaEventDestroy(stop));
    CHECK(cudaStreamDestroy(first));
    CHECK(cudaStreamDestroy(second));
    for (float* p : {dx, dy, dz, dout, dsums}) CHECK(cudaFree(p));
    for (float* p : {hx, hz, hout, hsums}) CHECK(cudaFreeHost(p));
    return finish("stream_pipeline");
}
