// SPDX-License-Identifier: Apache-2.0
#include <quvcuda/quvcurarray.hpp>

#include <cstdio>

namespace quvcuda {

template struct curarray<int>;
template void curarray_host_new<int>(curarray<int>*, int, int);
template void curarray_resize_array<int>(curarray<int>*, int, int);
template int curarray_device_new<int>(curarray<int>*);
template int curarray_push<int>(curarray<int>*);
template int curarray_pull<int>(curarray<int>*);
template int curarray_device_delete<int>(curarray<int>*);

QUVCU_KERNEL void test_quvcurarray1_kf1(curarray<int>* dev) {
    int i0 = static_cast<int>(blockIdx.x * blockDim.x + threadIdx.x);
    int stride = static_cast<int>(blockDim.x * gridDim.x);
    for (int i = i0; i < dev->narrays; i += stride)
        for (int j = 0; j < dev->lengths[i]; ++j) dev->devarrays[i][j] = j;
}

void test_quvcurarray1() {
    std::puts("test_quvcurarray1:");
    int d = 0;
    cudaGetDevice(&d);
    curarray<int>* a = new (std::nothrow) curarray<int>();
    if (a == nullptr) return;
    curarray_host_new(a, d, 100);
    curarray_device_new(a);
    cudaError_t err = cudaGetLastError();
    if (err != cudaSuccess) {
        std::printf("debug error trap 1: %s\n", cudaGetErrorString(err));
        detail::count_runtime_error();
    }
    for (int i = 0; i < 100; ++i) curarray_resize_array(a, i, 5);
    curarray_push(a);
    curarray_pull(a);
    cuda_errortrap("debug: error trap 2");
    for (int i = 0; i < 5 && i < a->narrays; ++i) std::printf("array[%d], size %d\n", i, a->lengths[i]);
    for (int i = 0; i < 100; ++i) {
        curarray_resize_array(a, i, i % 5);
        cuda_errortrap("debug: error trap resize2");
    }
    curarray_push(a);
    curarray_pull(a);
    // Without a device copy there is nothing for the kernel to write.
    if (a->devptr != nullptr) launch(test_quvcurarray1_kf1, 128, 1, a->devptr);
    cuda_errortrap("debug: error trap kf1");
    curarray_pull(a);
    cuda_errortrap("debug: error trap pull2");
    for (int i = 0; i < 5 && i < a->narrays; ++i) std::printf("array[%d], size %d\n", i, a->lengths[i]);
    int saved = 0;
    cudaGetDevice(&saved);
    if (a->device >= 0) cudaSetDevice(a->device);
    delete a;
    cudaSetDevice(saved);
    cuda_errortrap("debug: error trap 3");
}

}  // namespace quvcuda
