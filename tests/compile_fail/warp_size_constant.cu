// SPDX-License-Identifier: Apache-2.0
// Must not compile: warpSize is known at run time only, on a GPU as on the host backend, so
// it cannot size a shared array. Built only by the warp_size_is_not_a_constant test.
#include <quvcuda/platform.hpp>

QUVCU_KERNEL void k(float* out) {
    __shared__ float partial[1024 / warpSize];
    partial[threadIdx.x % 32] = 1.0f;
    out[0] = partial[0];
}
