// SPDX-License-Identifier: Apache-2.0
// Kernels that create the library's containers as local values in device code. A device-side
// value owns nothing: constructing and destroying it touches no memory.
#include <quvcuda/quvcuarray.hpp>
#include <quvcuda/quvcurarray.hpp>

#include <cstdio>

QUVCU_KERNEL void local_curarray_kf(int* out) {
    quvcuda::curarray<int> r;
    r.reset_fields();
    quvcuda::cuarray<int> a;
    out[threadIdx.x] = r.device + r.narrays + a.length + (r.devptr == nullptr ? 1 : 0);
}

// Reads a ragged array's device copy through a local image of it.
QUVCU_KERNEL void sum_sub_arrays_kf(const quvcuda::curarray<int>* dev, int* out) {
    quvcuda::curarray<int> view;
    view.narrays = dev->narrays;
    int s = 0;
    for (int i = 0; i < view.narrays; ++i)
        for (int j = 0; j < dev->lengths[i]; ++j) s += dev->devarrays[i][j];
    *out = s;
}

int main() {
    int* out = nullptr;
    if (cudaMalloc(&out, 32 * sizeof(int)) != cudaSuccess) {
        std::printf("no device: %s\n", cudaGetErrorString(cudaGetLastError()));
        return 0;
    }
    quvcuda::launch(local_curarray_kf, 1, 32, out);
    int local = -1;
    cudaMemcpy(&local, out, sizeof local, cudaMemcpyDeviceToHost);
    // The host side of the same type, from the library's instantiation.
    quvcuda::curarray<int> r;
    quvcuda::curarray_host_new(&r, 0, 2);
    quvcuda::curarray_resize_array(&r, 1, 3);
    for (int j = 0; j < 3; ++j) r.hostarrays[1][j] = j + 1;
    int sum = -1;
    if (quvcuda::curarray_device_new(&r) == 1) {
        quvcuda::launch(sum_sub_arrays_kf, 1, 1, r.devptr, out);
        cudaMemcpy(&sum, out, sizeof sum, cudaMemcpyDeviceToHost);
    }
    std::printf("local curarray: %d (expected 0), sum of sub-arrays: %d (expected 6)\n", local, sum);
    cudaFree(out);
    return local == 0 && sum == 6 ? 0 : 1;
}
