#include <quvcuda/quvcuarray_dops.hpp>
#include <quvcuda/quvcu_random.hpp>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <limits>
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

bool device_buffer_ok(const void* p, std::size_t bytes) {
#if QUVCUDA_BACKEND_CUDA
    (void)p;
    (void)bytes;
    return true;
#else
    // Kernels reach page-locked host memory as well (unified addressing maps it).
    return host::is_device_range(p, bytes) || host::is_pinned_range(p, bytes);
#endif
}

// One grid row of a fill as the CPU runs it: row[t] = the next value of generator t, for t
// below m. The uniform 32-bit row is integer arithmetic on independent lanes; on x86-64 it
// is also compiled for AVX2 and picked at load time where the processor has it (same bits:
// the operations are exact). Not under ThreadSanitizer: clang instruments the load-time
// resolver, which then runs before the sanitizer's runtime and crashes the program.
#if defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define QUVCU_NO_ROW_CLONES 1
#endif
#endif
#if !QUVCUDA_BACKEND_CUDA && defined(__x86_64__) && defined(__GNUC__) && !defined(QUVCU_NO_ROW_CLONES) && \
    !defined(__SANITIZE_THREAD__)
#define QUVCU_ROW_CLONES __attribute__((target_clones("avx2", "default")))
#else
#define QUVCU_ROW_CLONES
#endif
QUVCU_ROW_CLONES void uniform32_row(float* row, int* states, long long m) {
    for (long long t = 0; t < m; ++t) {
        const int s = dpr32_step(states[t]);  // dpr32_randf on states[t]
        states[t] = s;
        row[t] = dpr32_uniform(s);
    }
}

// balanced: the normals cost arithmetic rather than memory, so their runs are many and small
// (detail::cpu_runs_of).
struct gen32u {
    static constexpr bool balanced = false;
    static void row(float* row, int* states, long long m) { uniform32_row(row, states, m); }
};
struct gen32n {
    static constexpr bool balanced = true;
    static void row(float* row, int* states, long long m) {
        for (long long t = 0; t < m; ++t) row[t] = dpr32_randnf(&states[t]);
    }
};
// Fill states are chain seeds, all in range: dpr64_randf on them is dpr64_step_in_range.
QUVCU_ROW_CLONES void uniform64_row(float* row, long* states, long long m) {
    for (long long t = 0; t < m; ++t) {
        const long s = dpr64_step_in_range(states[t]);
        states[t] = s;
        row[t] = dpr64_uniformf(s);
    }
}
struct gen64u {
    static constexpr bool balanced = false;
    static void row(float* row, long* states, long long m) { uniform64_row(row, states, m); }
};

// The fill as the CPU runs it. Each launched "thread" takes a run of `width` consecutive
// device threads of the grid (whole blocks): it derives their thread seeds (a jump to the
// first, then serial links) into their part of the seed array and steps their generators
// in lockstep over the grid rows, element base + t of every row for t over the run, so it
// writes runs of width elements. Every element receives the value the per-thread kernels
// above give it.
template <class Gen, class Chain>
QUVCU_KERNEL void rand_rows_kf(float* buffer, int N, typename Chain::seed_type* seeds, Chain chain, long long width,
                               long long stride) {
    const long long first = static_cast<long long>(blockIdx.x) * width;
    const long long w = stride - first < width ? stride - first : width;
    typename Chain::seed_type* local = seeds + first;
    local[0] = chain.seed(static_cast<unsigned long long>(first));
    for (long long t = 1; t < w; ++t) local[t] = Chain::next(local[t - 1], static_cast<unsigned long long>(first + t));
    for (long long base = first; base < N; base += stride) {
        const long long m = N - base < w ? N - base : w;
        Gen::row(buffer + base, local, m);
    }
}

}  // namespace detail

namespace {

// The shared host side of the fills: device seeds, write-back, launch, report.
template <class Gen, class Chain>
void rand_fill(const char* op, float* buffer, int N, typename Chain::seed_type* seed,
               typename Chain::seed_type default_seed, int nblocks, int nthreads,
               void (*kernel)(float*, int, typename Chain::seed_type*)) {
    using S = typename Chain::seed_type;
    if (buffer == nullptr || N <= 0) return;
    if (!detail::checked_buffer(op, buffer, N)) return;
    const long long count = nblocks > 0 && nthreads > 0 ? static_cast<long long>(nblocks) * nthreads : 0;
    S* dseeds = nullptr;
    // A seed array whose size does not fit in size_t (2^31 - 1 blocks of more than 2^30
    // threads) cannot be made: the allocation fails rather than wrap to a small one.
    const bool fits = static_cast<unsigned long long>(count) <= std::numeric_limits<std::size_t>::max() / sizeof(S);
    cudaError_t made = fits ? cudaMalloc(&dseeds, static_cast<std::size_t>(count) * sizeof(S)) : cudaErrorMemoryAllocation;
    if (made != cudaSuccess) {
        detail::report(op, made);
        return;
    }
    const Chain chain = Chain::from(seed != nullptr ? *seed : default_seed);
    cudaError_t earlier = cudaSuccess;
    if constexpr (platform::kernels_run_on_cpu) {
        if (seed != nullptr && count > 0) *seed = chain.seed(static_cast<unsigned long long>(count - 1));
        const detail::cpu_runs r = detail::cpu_runs_of(N, nblocks, nthreads, Gen::balanced);
        if (r.runs > 0) {
            launch(detail::rand_rows_kf<Gen, Chain>, r.runs, 1, buffer, N, dseeds, chain, r.width, count);
        } else {
            launch(kernel, nblocks, nthreads, buffer, N, dseeds);  // a grid the runtime refuses, as a GPU does
        }
    } else {
        if (count > 0) {
            // An error an earlier call left pending is not the seed kernel's: take it first, so
            // that the check below sees this launch alone, and report it after the fill as the
            // last error (a sticky one stays and fails the seed kernel too).
            earlier = cudaGetLastError();
            const int threads = 256;
            const long long want = (count + threads - 1) / threads;
            const int blocks = static_cast<int>(want < 8192 ? want : 8192);
            launch(detail::chain_seeds_kf<Chain>, blocks, threads, dseeds, count, chain,
                   Chain::link().power(static_cast<unsigned long long>(blocks) * threads));
            cudaError_t derived = cudaGetLastError();
            if (derived != cudaSuccess) {
                detail::print_error(op, derived);
                cudaFree(dseeds);
                return;
            }
            if (seed != nullptr) *seed = chain.seed(static_cast<unsigned long long>(count - 1));
        }
        launch(kernel, nblocks, nthreads, buffer, N, dseeds);
    }
    detail::synced_ok(op, earlier);
    cudaFree(dseeds);
}

}  // namespace

void dbuff_rand_dpr32(float* buffer, int N, int* seed, int nblocks, int nthreads) {
    rand_fill<detail::gen32u, detail::dpr32_chain>("dbuff_rand_dpr32", buffer, N, seed, 1, nblocks, nthreads,
                                                   dbuff_rand_dpr32_kf);
}

void dbuff_rand_dpr32n(float* buffer, int N, int* seed, int nblocks, int nthreads) {
    // Both 32-bit fills report under the same name.
    rand_fill<detail::gen32n, detail::dpr32_chain>("dbuff_rand_dpr32", buffer, N, seed, 1, nblocks, nthreads,
                                                   dbuff_rand_dpr32n_kf);
}

void dbuff_rand_dpr64(float* buffer, int N, long* seed, int nblocks, int nthreads) {
    rand_fill<detail::gen64u, detail::dpr64_chain>("dbuff_rand_dpr64", buffer, N, seed, 0L, nblocks, nthreads,
                                                   dbuff_rand_dpr64_kf);
}

// Failed runtime calls are reported as "quvcu::test_dbuff_rand_dpr32 error: <text>" (and
// counted); the test then stops, and a file it had begun is removed. A file that cannot be
// opened or written is reported ("Error: Could not open %s for writing." / "Error: Could
// not write %s.") and counted the same way, so that the self-test report fails.
void test_dbuff_rand_dpr32() {
    const char* op = "test_dbuff_rand_dpr32";
    int seed = 15;
    std::puts("Tests of dbuff_rand_dpr32...");
    const int n = 25000000;
    const std::size_t bytes = sizeof(float) * static_cast<std::size_t>(n);
    float* dbuf = nullptr;
    cudaError_t made = cudaMalloc(&dbuf, bytes);
    if (made != cudaSuccess) {
        detail::report(op, made);
        return;
    }
    const char* path = "./test_scripts/test_dbuff_rand_dpr32.bin";
    FILE* fp = std::fopen(path, "w+");
    if (fp == nullptr) {
        std::printf("Error: Could not open %s for writing.\n", path);
        detail::count_runtime_error();
        cudaFree(dbuf);
        return;
    }
    cuarray<float> data;
    data.resize(n);
    cuarray<int> shape;
    shape.resize(2);
    shape.data[0] = 5000;
    shape.data[1] = 5000;
    auto msec = [](std::clock_t a, std::clock_t b) { return static_cast<double>(b - a) / 1000000.0 * 1000.0; };
    void (*fills[2])(float*, int, int*, int, int) = {dbuff_rand_dpr32, dbuff_rand_dpr32n};
    const char* names[2] = {"dbuff_rand_dpr32", "dbuff_rand_dpr32n"};
    bool failed = false, unwritten = false;
    for (int k = 0; k < 2 && !failed && !unwritten; ++k) {
        const long errors = runtime_errors_reported();
        std::clock_t t0 = std::clock();
        fills[k](dbuf, n, &seed, 256, 512);
        std::clock_t t1 = std::clock();
        if (runtime_errors_reported() != errors) {  // the fill printed its own line
            failed = true;
            break;
        }
        cudaError_t copied = cudaMemcpy(data.data, dbuf, bytes, cudaMemcpyDeviceToHost);
        std::clock_t t2 = std::clock();
        if (copied != cudaSuccess) {
            detail::report(op, copied);
            failed = true;
            break;
        }
        std::printf("%s exec time: %1.3f msec\n", names[k], msec(t0, t1));
        std::printf("copy (%d,%d) to host time: %1.3f msec\n", 5000, 5000, msec(t1, t2));
        unwritten = fwrite_ndarray(fp, &shape, &data) != 1;
    }
    // A record that could not be written (a full disk, say), or a close that could not
    // flush it, leaves no truncated file behind.
    if (std::fclose(fp) != 0 && !failed) unwritten = true;
    if (unwritten) {
        std::printf("Error: Could not write %s.\n", path);
        detail::count_runtime_error();
    }
    if (failed || unwritten) std::remove(path);
    cudaFree(dbuf);
}

}  // namespace quvcuda
