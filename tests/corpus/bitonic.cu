// SPDX-License-Identifier: Apache-2.0
// Bitonic sort of 1024 keys per block in shared memory, two keys per thread: every stage
// compares pairs at a distance and swaps them into the order of their bitonic run.
#include <algorithm>
#include <cstdio>
#include <vector>

#include <cuda_runtime.h>

#include "check.cuh"

#define SHARED_SIZE_LIMIT 1024u

__device__ inline void comparator(unsigned& keyA, unsigned& keyB, unsigned dir) {
    if ((keyA > keyB) == dir) {
        unsigned t = keyA;
        keyA = keyB;
        keyB = t;
    }
}

__global__ void bitonicSortShared(unsigned* d_keys, unsigned arrayLength, unsigned dir) {
    __shared__ unsigned s_key[SHARED_SIZE_LIMIT];
    d_keys += blockIdx.x * SHARED_SIZE_LIMIT + threadIdx.x;
    s_key[threadIdx.x] = d_keys[0];
    s_key[threadIdx.x + SHARED_SIZE_LIMIT / 2] = d_keys[SHARED_SIZE_LIMIT / 2];

    for (unsigned size = 2; size < arrayLength; size <<= 1) {
        unsigned ddd = dir ^ ((threadIdx.x & (size / 2)) != 0);
        for (unsigned stride = size / 2; stride > 0; stride >>= 1) {
            __syncthreads();
            unsigned pos = 2 * threadIdx.x - (threadIdx.x & (stride - 1));
            comparator(s_key[pos], s_key[pos + stride], ddd);
        }
    }
    for (unsigned stride = arrayLength / 2; stride > 0; stride >>= 1) {
        __syncthreads();
        unsigned pos = 2 * threadIdx.x - (threadIdx.x & (stride - 1));
        comparator(s_key[pos], s_key[pos + stride], dir);
    }
    __syncthreads();
    d_keys[0] = s_key[threadIdx.x];
    d_keys[SHARED_SIZE_LIMIT / 2] = s_key[threadIdx.x + SHARED_SIZE_LIMIT / 2];
}

int main() {
    const unsigned batches = 6, total = batches * SHARED_SIZE_LIMIT;
    std::vector<unsigned> h(total);
    unsigned x = 88172645u;
    for (unsigned i = 0; i < total; ++i) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        h[i] = x % 5000;  // with repeats
    }
    unsigned* d_keys;
    CHECK(cudaMalloc(&d_keys, total * sizeof(unsigned)));
    for (unsigned dir : {1u, 0u}) {
        CHECK(cudaMemcpy(d_keys, h.data(), total * sizeof(unsigned), cudaMemcpyHostToDevice));
        bitonicSortShared<<<batches, SHARED_SIZE_LIMIT / 2>>>(d_keys, SHARED_SIZE_LIMIT, dir);
        CHECK_LAUNCH();
        std::vector<unsigned> got(total);
        CHECK(cudaMemcpy(got.data(), d_keys, total * sizeof(unsigned), cudaMemcpyDeviceToHost));
        for (unsigned b = 0; b < batches; ++b) {
            std::vector<unsigned> want(h.begin() + b * SHARED_SIZE_LIMIT, h.begin() + (b + 1) * SHARED_SIZE_LIMIT);
            std::sort(want.begin(), want.end());
            if (!dir) std::reverse(want.begin(), want.end());
            for (unsigned i = 0; i < SHARED_SIZE_LIMIT; ++i)
                EXPECT_EQ_AT(got[b * SHARED_SIZE_LIMIT + i], want[i], b * SHARED_SIZE_LIMIT + i);
        }
    }
    CHECK(cudaFree(d_keys));
    return finish("bitonic");
}
