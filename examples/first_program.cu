// SPDX-License-Identifier: Apache-2.0
// A first program: a mirrored array sent to the device, a device buffer filled with random
// numbers and summed there, a kernel that adds the numbers to the array, and the array
// pulled back. The same source builds for a GPU (nvcc) and for the host backend (C++).
#include <quvcuda/quvcuda.hpp>

#include <cstdio>

using namespace quvcuda;

__global__ void add(cuarray<float>* xs, const float* noise) {
    int i = blockIdx.x * blockDim.x + threadIdx.x;
    if (i < xs->length) xs->data[i] += noise[i];
}

int main() {
    const int n = 1000;
    cuarray<float> xs;  // a host array with a device copy reached through one pointer
    xs.resize(n);
    for (int i = 0; i < n; ++i) xs.data[i] = 1.0f;

    cuarray<float>* dxs = nullptr;  // handle of the device copy
    if (xs.device_send(&dxs) != 1) return 1;
    device_buffer<float> noise(n);  // n floats of device memory, freed at the end of main
    int seed = 15;
    dbuff_rand_dpr32(noise.data(), n, &seed, quvcu_defnblocks, quvcu_defnthreads);  // uniform in [0, 1]
    const float total = dbuff_sum(noise.data(), n);

    launch(add, (n + 127) / 128, 128, dxs, noise.data());  // add<<<(n + 127) / 128, 128>>>(...)
    const int pulled = cuda_errortrap("add") == 0 ? xs.device_pull(&dxs) : 0;
    xs.device_free(&dxs);
    if (pulled != 1) return 1;

    double added = 0;
    for (int i = 0; i < n; ++i) added += xs.data[i] - 1.0f;
    std::printf("sum of %d random numbers: %.3f on the device, %.3f added to the array\n", n, total, added);
    return added > total - 0.01 && added < total + 0.01 ? 0 : 1;
}
