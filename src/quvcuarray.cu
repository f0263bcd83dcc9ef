// SPDX-License-Identifier: Apache-2.0
#include <quvcuda/quvcu_cudafunctions.hpp>
#include <quvcuda/quvcuarray.hpp>

#include <cstdio>

namespace quvcuda {

template struct cuarray<float>;
template struct cuarray<int>;

QUVCU_KERNEL void test_cuarray_sum_kf(cuarray<float>* dev, float* result) {
    *result = 0;
    for (int i = 0; i < dev->length; ++i) *result = *result + dev->data[i];
}

namespace {
void report_sum_error(cudaError_t err) {
    std::printf("test_cuarray_sum Error: %s\n", cudaGetErrorString(err));
    detail::count_runtime_error();
}
}  // namespace

float test_cuarray_sum(cuarray<float>* a) {
    float* dresult = nullptr;
    if (cudaMalloc(&dresult, sizeof(float)) != cudaSuccess) dresult = nullptr;
    cuarray<float>* handle = nullptr;
    int res = a->device_send(&handle);
    std::printf("error: res=%d\n", res);
    float result = 0;
    if (dresult != nullptr && res == 1) {
        launch(test_cuarray_sum_kf, 1, 1, handle, dresult);
        cudaDeviceSynchronize();
        cudaError_t err = cudaGetLastError();
        if (err != cudaSuccess) {
            report_sum_error(err);
        } else if (cudaMemcpy(&result, dresult, sizeof(float), cudaMemcpyDeviceToHost) != cudaSuccess) {
            result = 0;
            report_sum_error(cudaGetLastError());
        }
    } else {
        // Nothing complete on the device to sum: report instead of launching.
        report_sum_error(cudaGetLastError());
    }
    a->device_free(&handle);
    if (handle != nullptr) {
        // The device copy could not be read back for release: report and try once more.
        report_sum_error(cudaGetLastError());
        a->device_free(&handle);
    }
    cudaFree(dresult);
    return result;
}

void test_cuarray() {
    cuarray<float> q1;
    q1.resize(100);
    for (int i = 0; i < 100; ++i) q1.data[i] = static_cast<float>(i);
    std::printf("q1.length=%d\n", q1.length);
    std::printf("sum of array: %1.6g\n", static_cast<double>(test_cuarray_sum(&q1)));
}

}  // namespace quvcuda
