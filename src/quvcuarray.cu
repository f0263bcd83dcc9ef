#include <quvcuda/quvcuarray.hpp>

#include <cstdio>

namespace quvcuda {

template struct cuarray<float>;
template struct cuarray<int>;

QUVCU_KERNEL void test_cuarray_sum_kf(cuarray<float>* dev, float* result) {
    *result = 0;
    for (int i = 0; i < dev->length; ++i) *result = *result + dev->data[i];
}

float test_cuarray_sum(cuarray<float>* a) {
    float* dresult = nullptr;
    if (cudaMalloc(&dresult, sizeof(float)) != cudaSuccess) dresult = nullptr;
    cuarray<float>* handle = nullptr;
    int res = a->device_send(&handle);
    std::printf("error: res=%d\n", res);
    float result = 0;
    if (dresult != nullptr && handle != nullptr) {
        launch(test_cuarray_sum_kf, 1, 1, handle, dresult);
        cudaDeviceSynchronize();
        cudaError_t err = cudaGetLastError();
        if (err != cudaSuccess) std::printf("test_cuarray_sum Error: %s\n", cudaGetErrorString(err));
        cudaMemcpy(&result, dresult, sizeof(float), cudaMemcpyDeviceToHost);
    } else {
        // Nothing on the device to sum with: report instead of launching on a null pointer.
        std::printf("test_cuarray_sum Error: %s\n", cudaGetErrorString(cudaGetLastError()));
    }
    a->device_free(&handle);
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
