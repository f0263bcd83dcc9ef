// SPDX-License-Identifier: Apache-2.0
// Stream compaction with warp votes: each warp takes the ballot of its predicate, the
// warp's first lane reserves room with one atomicAdd, and each kept element goes to the
// reserved base plus the number of kept lanes before it (__popc of the ballot below the lane).
#include <algorithm>
#include <cstdio>
#include <vector>

#include <cuda_runtime.h>

#include "check.cuh"

__device__ __forceinline__ unsigned lanemask_lt() {
    unsigned lane = threadIdx.x & 31;
    return (1u << lane) - 1u;
}

__global__ void compactPositive(const int* in, int* out, int* count, int n) {
    int i = blockIdx.x * blockDim.x + threadIdx.x;
    unsigned active = __ballot_sync(0xffffffff, i < n);  // lanes with an element
    if (i >= n) return;
    int v = in[i];
    bool keep = v > 0;
    unsigned votes = __ballot_sync(active, keep);
    int leader = __ffs(active) - 1;
    int base = 0;
    if ((threadIdx.x & 31) == unsigned(leader)) base = atomicAdd(count, __popc(votes));
    base = __shfl_sync(active, base, leader);
    if (keep) out[base + __popc(votes & lanemask_lt())] = v;
}

int main() {
    const int sizes[] = {10000, 31, 4096 + 17};
    for (int n : sizes) {
        std::vector<int> h(n);
        for (int i = 0; i < n; ++i) h[i] = int((i * 2246822519u) >> 20) % 21 - 10;
        std::vector<int> want;
        for (int v : h)
            if (v > 0) want.push_back(v);
        int *d_in, *d_out, *d_count;
        CHECK(cudaMalloc(&d_in, n * sizeof(int)));
        CHECK(cudaMalloc(&d_out, n * sizeof(int)));
        CHECK(cudaMalloc(&d_count, sizeof(int)));
        CHECK(cudaMemcpy(d_in, h.data(), n * sizeof(int), cudaMemcpyHostToDevice));
        CHECK(cudaMemset(d_count, 0, sizeof(int)));
        compactPositive<<<(n + 255) / 256, 256>>>(d_in, d_out, d_count, n);
        CHECK_LAUNCH();
        int count = 0;
        CHECK(cudaMemcpy(&count, d_count, sizeof(int), cudaMemcpyDeviceToHost));
        EXPECT_EQ_AT(count, int(want.size()), n);
        if (count == int(want.size())) {
            std::vector<int> got(count);
            CHECK(cudaMemcpy(got.data(), d_out, count * sizeof(int), cudaMemcpyDeviceToHost));
            // Warps reserve in any order; within a warp's run, the order of the input stays.
            std::vector<int> a = got, b = want;
            std::sort(a.begin(), a.end());
            std::sort(b.begin(), b.end());
            for (int k = 0; k < count; ++k) EXPECT_EQ_AT(a[k], b[k], k);
        }
        CHECK(cudaFree(d_in));
        CHECK(cudaFree(d_out));
        CHECK(cudaFree(d_count));
    }
    return finish("compact");
}
