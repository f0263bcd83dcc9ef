#include <quvcuda/quvcuarray_dops.hpp>

#include <cstdio>
#include <ctime>
#include <new>

namespace quvcuda {

template float dbuff_sum<float>(float*, int);
template double dbuff_sum<double>(double*, int);
template int dbuff_sum<int>(int*, int);
template void dbuff_minmax<float>(float*, int, float*, float*);
template void dbuff_minmax<double>(double*, int, double*, double*);
template void dbuff_minmax<int>(int*, int, int*, int*);
template void dbuff_setall<float>(float*, int, float, int, int);
template void dbuff_setall<double>(double*, int, double, int, int);
template void dbuff_setall<int>(int*, int, int, int, int);
template int fwrite_ndarray<float>(FILE*, const cuarray<int>*, const cuarray<float>*);
template int fread_ndarray<float>(FILE*, cuarray<int>*, cuarray<float>*);

QUVCU_KERNEL void dbuff_rand_dpr32_kf(float* buffer, int N, int* seeds) {
    const long long i0 = static_cast<long long>(blockIdx.x) * blockDim.x + threadIdx.x;
    const long long stride = static_cast<long long>(blockDim.x) * gridDim.x;
    int s = seeds[i0];
    for (long long i = i0; i < N; i += stride) buffer[i] = dpr32_randf(&s);
}

QUVCU_KERNEL void dbuff_rand_dpr32n_kf(float* buffer, int N, int* seeds) {
    const long long i0 = static_cast<long long>(blockIdx.x) * blockDim.x + threadIdx.x;
    const long long stride = static_cast<long long>(blockDim.x) * gridDim.x;
    int s = seeds[i0];
    for (long long i = i0; i < N; i += stride) buffer[i] = dpr32_randnf(&s);
}

QUVCU_KERNEL void dbuff_rand_dpr64_kf(float* buffer, int N, long* seeds) {
    const long long i0 = static_cast<long long>(blockIdx.x) * blockDim.x + threadIdx.x;
    const long long stride = static_cast<long long>(blockDim.x) * gridDim.x;
    long s = seeds[i0];
    for (long long i = i0; i < N; i += stride) buffer[i] = dpr64_randf(&s);
}

namespace {

// The shared host side of the fills: seed chain, copy, write-back, launch, report.
template <class S, class Step, class Kernel>
void rand_fill(const char* op, float* buffer, int N, S* seed, S default_seed, int nblocks, int nthreads, Step step,
               Kernel kernel) {
    if (buffer == nullptr || N <= 0) return;
    const int count = static_cast<int>(static_cast<unsigned>(nblocks) * static_cast<unsigned>(nthreads));
    const std::size_t n = count > 0 ? static_cast<std::size_t>(count) : 0;
    S* hseeds = new (std::nothrow) S[n];
    S* dseeds = nullptr;
    if (hseeds == nullptr || cudaMalloc(&dseeds, n * sizeof(S)) != cudaSuccess) {
        delete[] hseeds;
        detail::report(op, cudaErrorMemoryAllocation);
        return;
    }
    using U = std::make_unsigned_t<S>;
    S s = seed != nullptr ? *seed : default_seed;
    for (std::size_t j = 0; j < n; ++j) {
        s = static_cast<S>(static_cast<U>(s) + static_cast<U>(j) + U(1));
        s = step(s);
        hseeds[j] = s;
    }
    if (cudaMemcpy(dseeds, hseeds, n * sizeof(S), cudaMemcpyHostToDevice) != cudaSuccess) {
        detail::report(op, cudaErrorInvalidValue);
    } else {
        if (seed != nullptr) *seed = s;
        launch(kernel, nblocks, nthreads, buffer, N, dseeds);
        detail::synced_ok(op);
    }
    cudaFree(dseeds);
    delete[] hseeds;
}

}  // namespace

void dbuff_rand_dpr32(float* buffer, int N, int* seed, int nblocks, int nthreads) {
    rand_fill("dbuff_rand_dpr32", buffer, N, seed, 1, nblocks, nthreads, detail::dpr32_step, dbuff_rand_dpr32_kf);
}

void dbuff_rand_dpr32n(float* buffer, int N, int* seed, int nblocks, int nthreads) {
    // Both 32-bit fills report under the same name.
    rand_fill("dbuff_rand_dpr32", buffer, N, seed, 1, nblocks, nthreads, detail::dpr32_step, dbuff_rand_dpr32n_kf);
}

void dbuff_rand_dpr64(float* buffer, int N, long* seed, int nblocks, int nthreads) {
    rand_fill("dbuff_rand_dpr64", buffer, N, seed, 0L, nblocks, nthreads, detail::dpr64_step, dbuff_rand_dpr64_kf);
}

void test_dbuff_rand_dpr32() {
    int seed = 15;
    std::puts("Tests of dbuff_rand_dpr32...");
    const char* path = "./test_scripts/test_dbuff_rand_dpr32.bin";
    FILE* fp = std::fopen(path, "w+");
    if (fp == nullptr) {
        std::printf("Error: Could not open %s for writing.\n", path);
        return;
    }
    const int n = 25000000;
    cuarray<float> data;
    data.resize(n);
    cuarray<int> shape;
    shape.resize(2);
    shape.data[0] = 5000;
    shape.data[1] = 5000;
    float* dbuf = nullptr;
    if (cudaMalloc(&dbuf, sizeof(float) * static_cast<std::size_t>(n)) != cudaSuccess) dbuf = nullptr;
    auto msec = [](std::clock_t a, std::clock_t b) { return static_cast<double>(b - a) / 1000000.0 * 1000.0; };
    void (*fills[2])(float*, int, int*, int, int) = {dbuff_rand_dpr32, dbuff_rand_dpr32n};
    const char* names[2] = {"dbuff_rand_dpr32", "dbuff_rand_dpr32n"};
    for (int k = 0; k < 2; ++k) {
        std::clock_t t0 = std::clock();
        fills[k](dbuf, n, &seed, 256, 512);
        std::clock_t t1 = std::clock();
        cudaMemcpy(data.data, dbuf, sizeof(float) * static_cast<std::size_t>(n), cudaMemcpyDeviceToHost);
        std::clock_t t2 = std::clock();
        std::printf("%s exec time: %1.3f msec\n", names[k], msec(t0, t1));
        std::printf("copy (%d,%d) to host time: %1.3f msec\n", 5000, 5000, msec(t1, t2));
        fwrite_ndarray(fp, &shape, &data);
    }
    std::fclose(fp);
    cudaFree(dbuf);
}

}  // namespace quvcuda
