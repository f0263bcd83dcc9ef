// SPDX-License-Identifier: Apache-2.0
// A header with device code, included by header.cu.
#pragma once

__device__ inline float square(float v) { return v * v; }

__global__ void squares(const float* in, float* out, int n) {
    int i = blockIdx.x * blockDim.x + threadIdx.x;
    if (i < n) out[i] = square(in[i]);
}
