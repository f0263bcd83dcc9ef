// SPDX-License-Identifier: Apache-2.0
// Static __shared__ memory beyond what a kernel may declare: 40 KiB in the kernel and 9 KiB
// in a function it calls.
__device__ float helper(int i) {
    __shared__ float more[9 * 256];
    return more[i];
}
__global__ void too_much(float* out) {
    __shared__ float tile[40 * 256];
    out[0] = tile[threadIdx.x] + helper(threadIdx.x);
}
