// SPDX-License-Identifier: Apache-2.0
// Refused by quvcc as by a GPU compiler: a __shared__ variable takes no initializer.
__global__ void count(int* out) {
    __shared__ int hits[4];
    __shared__ int total = 0;
    atomicAdd(&total, 1);
    hits[threadIdx.x % 4] = total;
    __syncthreads();
    if (threadIdx.x == 0) out[blockIdx.x] = total + hits[0];
}
