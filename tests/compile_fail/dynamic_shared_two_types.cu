// SPDX-License-Identifier: Apache-2.0
// Must not compile: one name of dynamic shared memory takes one element type in a
// namespace, under nvcc (`extern __shared__`) as on the host backend. Built only by the
// dynamic_shared_two_types test.
#include <quvcuda/platform.hpp>

template <class T>
QUVCU_KERNEL void scale(T* v, T a) {
    QUVCU_DYNAMIC_SHARED(T, stage);
    stage[threadIdx.x] = v[threadIdx.x] * a;
    __syncthreads();
    v[threadIdx.x] = stage[blockDim.x - 1 - threadIdx.x];
}

template QUVCU_KERNEL void scale<float>(float*, float);
template QUVCU_KERNEL void scale<double>(double*, double);
