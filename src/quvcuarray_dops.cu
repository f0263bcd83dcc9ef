#include <quvcuda/quvcuarray_dops.hpp>
#include <quvcuda/quvcu_random.hpp>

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

namespace detail {

// The fill kernels as the CPU runs them: the caller's grid, with thread 0 of each block
// stepping the block's generators in lockstep over the grid rows. Every element receives
// the value it gets from the per-thread kernels above.
struct gen32u {
    QUVCU_HOSTDEV float operator()(int* s) const { return dpr32_randf(s); }
};
struct gen32n {
    QUVCU_HOSTDEV float operator()(int* s) const { return dpr32_randnf(s); }
};
struct gen64u {
    QUVCU_HOSTDEV float operator()(long* s) const { return dpr64_randf(s); }
};

template <class Gen, class S>
QUVCU_KERNEL void rand_block_kf(float* buffer, int N, S* seeds) {
    if (threadIdx.x != 0) return;
    const long long nt = blockDim.x;
    const long long stride = nt * gridDim.x;
    const long long first = static_cast<long long>(blockIdx.x) * nt;
    S local[1024];  // the block's private seeds; the seed array itself is not updated
    for (long long t = 0; t < nt; ++t) local[t] = seeds[first + t];
    Gen gen;
    for (long long base = first; base < N; base += stride) {
        const long long m = N - base < nt ? N - base : nt;
        float* row = buffer + base;
        for (long long t = 0; t < m; ++t) row[t] = gen(&local[t]);
    }
}

}  // namespace detail

namespace {

// The shared host side of the fills: seed chain, copy, write-back, launch, report.
template <class Gen, class S, class Step>
void rand_fill(const char* op, float* buffer, int N, S* seed, S default_seed, int nblocks, int nthreads, Step step,
               void (*kernel)(float*, int, S*)) {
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
        if constexpr (platform::kernels_run_on_cpu) {
            launch(detail::rand_block_kf<Gen, S>, nblocks, nthreads, buffer, N, dseeds);
        } else {
            launch(kernel, nblocks, nthreads, buffer, N, dseeds);
        }
        detail::synced_ok(op);
    }
    cudaFree(dseeds);
    delete[] hseeds;
}

}  // namespace

void dbuff_rand_dpr32(float* buffer, int N, int* seed, int nblocks, int nthreads) {
    rand_fill<detail::gen32u>("dbuff_rand_dpr32", buffer, N, seed, 1, nblocks, nthreads, detail::dpr32_step, dbuff_rand_dpr32_kf);
}

void dbuff_rand_dpr32n(float* buffer, int N, int* seed, int nblocks, int nthreads) {
    // Both 32-bit fills report under the same name.
    rand_fill<detail::gen32n>("dbuff_rand_dpr32", buffer, N, seed, 1, nblocks, nthreads, detail::dpr32_step,
                      dbuff_rand_dpr32n_kf);
}

void dbuff_rand_dpr64(float* buffer, int N, long* seed, int nblocks, int nthreads) {
    rand_fill<detail::gen64u>("dbuff_rand_dpr64", buffer, N, seed, 0L, nblocks, nthreads, detail::dpr64_step,
                      dbuff_rand_dpr64_kf);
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
