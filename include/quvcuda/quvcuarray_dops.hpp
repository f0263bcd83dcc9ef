// SPDX-License-Identifier: Apache-2.0
// Device buffer operations and the n-dimensional array file.
#pragma once

#include <quvcuda/common.hpp>
#include <quvcuda/quvcu_cudafunctions.hpp>
#include <quvcuda/quvcuarray.hpp>
#include <quvcuda/messages.hpp>

#if !QUVCUDA_BACKEND_CUDA
#include <quvcuda/detail/cpu_share.hpp>
#endif

#include <math.h>

#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <type_traits>

namespace quvcuda {

// ---------------------------------------------------------------------------------------
// Buffer operations on a plain device buffer of N elements. Every call is synchronous.
// Sum and min/max choose their own small grid from N: each device thread reduces its
// grid-stride share in index order into one partial result, and the host finishes.
// Failures are printed as "quvcu::<operation> error: <runtime text>", with the text of the
// error the runtime gave (the failed call's result, or the last error after the wait), and
// counted (runtime_errors_reported); then the sum returns 0, min/max store 0 (the partials
// of a failed launch are never read) and set-all leaves the buffer as it was.
// A buffer whose start is not aligned for T is refused on both backends (a GPU faults on
// the misaligned access), and on the host backend so is a buffer whose N elements do not lie
// inside one live device allocation or one live page-locked block (cudaMallocHost, which
// kernels reach as on a GPU): a host array, a freed block, N past the end. The line is
// "quvcu::<operation> error: invalid device pointer", before any device work; nothing is
// read or written. Otherwise the cuda backend passes the buffer to the kernel as it is: a
// bad pointer then faults there and shows as the runtime's error after the wait.
// ---------------------------------------------------------------------------------------

namespace detail {
// Loads each device thread of the reductions issues before it adds or compares them.
constexpr int kLoadsAtOnce = 8;
// a + b in T. For a signed integer T the sum wraps modulo 2^bits, as device integer
// additions do (the plain signed addition would be undefined once it leaves the range).
template <class T>
QUVCU_HOSTDEV inline T sum_add(T a, T b) {
    if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
        using U = std::make_unsigned_t<T>;
        return static_cast<T>(static_cast<U>(a) + static_cast<U>(b));
    } else {
        return a + b;
    }
}
}  // namespace detail

template <class T>
QUVCU_KERNEL void dbuff_sum_kf(T* buffer, int N, T* partial) {
    const long long i0 = static_cast<long long>(blockIdx.x) * blockDim.x + threadIdx.x;
    const long long stride = static_cast<long long>(blockDim.x) * gridDim.x;
    T sum = 0;
    long long i = i0;
    // Eight loads in flight before the eight ordered additions: the same sum, more memory
    // requests outstanding per thread.
    constexpr int U = detail::kLoadsAtOnce;
    for (; i + (U - 1) * stride < N; i += U * stride) {
        T x[U];
        for (int k = 0; k < U; ++k) x[k] = buffer[i + k * stride];
        for (int k = 0; k < U; ++k) sum = detail::sum_add(sum, x[k]);
    }
    for (; i < N; i += stride) sum = detail::sum_add(sum, buffer[i]);
    partial[i0] = sum;
}

template <class T>
QUVCU_KERNEL void dbuff_minmax_kf(T* buffer, int N, T* maxima, T* minima) {
    const long long i0 = static_cast<long long>(blockIdx.x) * blockDim.x + threadIdx.x;
    const long long stride = static_cast<long long>(blockDim.x) * gridDim.x;
    if (i0 >= N) return;
    T mx = buffer[i0], mn = buffer[i0];
    long long i = i0 + stride;
    // Eight loads in flight, then the comparisons in index order.
    constexpr int U = detail::kLoadsAtOnce;
    for (; i + (U - 1) * stride < N; i += U * stride) {
        T x[U];
        for (int k = 0; k < U; ++k) x[k] = buffer[i + k * stride];
        for (int k = 0; k < U; ++k) {
            if (x[k] > mx) mx = x[k];
            if (x[k] < mn) mn = x[k];
        }
    }
    for (; i < N; i += stride) {
        T x = buffer[i];
        if (x > mx) mx = x;
        if (x < mn) mn = x;
    }
    maxima[i0] = mx;
    minima[i0] = mn;
}

template <class T>
QUVCU_KERNEL void dbuff_setall_kf(T* buffer, int N, T value) {
    const long long i0 = static_cast<long long>(blockIdx.x) * blockDim.x + threadIdx.x;
    const long long stride = static_cast<long long>(blockDim.x) * gridDim.x;
    for (long long i = i0; i < N; i += stride) buffer[i] = value;
}

#if !QUVCUDA_BACKEND_CUDA
// The same partial results as dbuff_sum_kf / dbuff_minmax_kf on a grid of P threads,
// computed row by row (elements base .. base + P - 1, then the next P): each "thread" here
// starts with the partial slots lo .. hi - 1 (and may take over part of another's strip,
// see share_strips) and updates them in index order, so every partial is formed by the
// same operations in the same order, while memory is read front to back.
// This is how kernels run on the CPU (host backend only); a GPU runs dbuff_sum_kf /
// dbuff_minmax_kf. The work sharing between the CPU workers is quvcuda/detail/cpu_share.hpp.
// Rows are taken kRowsAtOnce at a time: for each slot the rows' elements are added (or
// compared) one after the other, row order kept, while the hardware streams all the rows
// at once; the slots of one row are independent, so the update is vectorised across slots
// (packed operations give each slot the bits of the scalar ones).
// clang reports a simd loop it leaves scalar (at -O1, or under a sanitizer) as a warning in
// the caller's build; the results are the same either way, so the report is switched off
// for these kernels.
#if defined(__clang__)
#pragma clang diagnostic push
#pragma clang diagnostic ignored "-Wpass-failed"
#endif
#if defined(_OPENMP)
#define QUVCU_ROWS_SIMD _Pragma("omp simd")
#elif defined(__GNUC__) && !defined(__clang__)
#define QUVCU_ROWS_SIMD _Pragma("GCC ivdep")
#else
#define QUVCU_ROWS_SIMD
#endif
template <class T>
QUVCU_KERNEL void dbuff_sum_rows_kf(T* buffer, int N, T* partial, int P, int chunk, detail::strip_slot* slots,
                                    unsigned long long tag) {
    constexpr int R = detail::kRowsAtOnce;
    const long long lo = (static_cast<long long>(blockIdx.x) * blockDim.x + threadIdx.x) * chunk;
    const long long hi = lo + chunk < P ? lo + chunk : P;
    const long long stride = P;
    for (long long t = lo; t < hi; ++t) partial[t] = 0;
    detail::reduce_strips(
        buffer, N, stride, lo, hi, 0, slots, static_cast<int>(gridDim.x), static_cast<int>(blockIdx.x), tag,
        [&](long long a, long long n, const T* row) {
            T* p = partial + a;
            QUVCU_ROWS_SIMD
            for (long long t = 0; t < n; ++t) {
                T s = p[t];
                for (int r = 0; r < R; ++r) s = detail::sum_add(s, row[t + r * stride]);
                p[t] = s;
            }
        },
        [&](long long a, long long m, const T* row) {
            T* p = partial + a;
            QUVCU_ROWS_SIMD
            for (long long t = 0; t < m; ++t) p[t] = detail::sum_add(p[t], row[t]);
        });
}

// The first row gives the slots their start; the walk begins at the second.
template <class T>
QUVCU_KERNEL void dbuff_minmax_rows_kf(T* buffer, int N, T* maxima, T* minima, int P, int chunk,
                                       detail::strip_slot* slots, unsigned long long tag) {
    constexpr int R = detail::kRowsAtOnce;
    const long long lo = (static_cast<long long>(blockIdx.x) * blockDim.x + threadIdx.x) * chunk;
    const long long hi0 = lo + chunk < P ? lo + chunk : P;
    const long long hi = hi0 < N ? hi0 : N;  // slots without elements store nothing
    if (lo >= hi) return;
    const long long stride = P;
    for (long long t = lo; t < hi; ++t) maxima[t] = minima[t] = buffer[t];
    detail::reduce_strips(
        buffer, N, stride, lo, hi, 1, slots, static_cast<int>(gridDim.x), static_cast<int>(blockIdx.x), tag,
        [&](long long a, long long n, const T* row) {
            T* mx = maxima + a;
            T* mn = minima + a;
            QUVCU_ROWS_SIMD
            for (long long t = 0; t < n; ++t) {
                T x0 = mx[t], y0 = mn[t];
                for (int r = 0; r < R; ++r) {
                    const T x = row[t + r * stride];
                    x0 = x > x0 ? x : x0;
                    y0 = x < y0 ? x : y0;
                }
                mx[t] = x0;
                mn[t] = y0;
            }
        },
        [&](long long a, long long m, const T* row) {
            T* mx = maxima + a;
            T* mn = minima + a;
            QUVCU_ROWS_SIMD
            for (long long t = 0; t < m; ++t) {
                const T x = row[t];
                mx[t] = x > mx[t] ? x : mx[t];
                mn[t] = x < mn[t] ? x : mn[t];
            }
        });
}
#undef QUVCU_ROWS_SIMD
#if defined(__clang__)
#pragma clang diagnostic pop
#endif
#endif  // !QUVCUDA_BACKEND_CUDA

namespace detail {
#if !QUVCUDA_BACKEND_CUDA
// False for a grid the runtime refuses before it runs anything of it: the CPU layouts of the
// operations launch such a grid as given, so that it is refused.
inline bool cpu_grid_ok(int nblocks, int nthreads) {
    return nblocks > 0 && nthreads > 0 && nthreads <= host::max_threads_per_block;
}
#endif
// The CPU workers an operation over n elements is split among: all of them, or up to 65536
// elements only the caller's thread (waking the workers would cost more).
inline long long cpu_workers_for(long long n) { return n > 65536 ? platform::cpu_workers() : 1; }
}  // namespace detail

// dbuff_setall_kf as the CPU runs it: every element gets the same value whichever device
// thread writes it, so "thread" k writes the contiguous piece k * piece .. (k + 1) * piece - 1
// (one piece per CPU worker, detail::split_rows).
template <class T>
QUVCU_KERNEL void dbuff_setall_span_kf(T* buffer, int N, T value, long long piece) {
    const long long lo = static_cast<long long>(blockIdx.x) * piece;
    const long long hi = lo + piece < N ? lo + piece : N;
    for (long long i = lo; i < hi; ++i) buffer[i] = value;
}

namespace detail {
// Splits n slots (the partials of a reduction, or the elements of a buffer) into one
// cache-line aligned chunk per worker (default: per CPU worker), so that each worker
// streams through long runs.
struct rows_split {
    int chunks;
    long long chunk;
};
template <class T>
inline rows_split split_rows(long long n, long long workers = platform::cpu_workers()) {
    const long long line = 64 / sizeof(T) > 0 ? 64 / sizeof(T) : 1;
    long long chunk = (n + workers - 1) / workers;
    chunk = (chunk + line - 1) / line * line;
    return {static_cast<int>((n + chunk - 1) / chunk), chunk};
}

// Grid of the reductions: one thread up to N = k * 10 (sum: 100, k = 10) or 25 (min/max,
// k = 25); above, k blocks of B = (int)sqrtf((float)(N / k)) threads clamped to 1 .. 512.
struct reduce_grid {
    int blocks, threads;
};
inline reduce_grid reduction_grid(int N, int k, int single_up_to) {
    if (N <= single_up_to) return {1, 1};
    int b = static_cast<int>(::sqrtf(static_cast<float>(N / k)));
    if (b < 1) b = 1;
    if (b > 512) b = 512;
    return {k, b};
}

// Device scratch of n elements that releases itself; err is the result of its cudaMalloc.
template <class T>
struct device_scratch {
    T* ptr = nullptr;
    cudaError_t err = cudaSuccess;
    explicit device_scratch(std::size_t n) {
        err = cudaMalloc(&ptr, n * sizeof(T));
        if (err != cudaSuccess) ptr = nullptr;
    }
    ~device_scratch() { cudaFree(ptr); }
    device_scratch(const device_scratch&) = delete;
    device_scratch& operator=(const device_scratch&) = delete;
};

// Prints "quvcu::<op> error: <text of err>" and counts it as a reported runtime error.
inline void print_error(const char* op, cudaError_t err) {
    message(message_kind::library, (std::string("quvcu::") + op + " error: " + cudaGetErrorString(err)).c_str());
    count_runtime_error();
}
// Waits for the device and reports the last error (or the wait's own, or else `earlier`: an
// error the operation took from the runtime before its launch) under the operation's name.
inline bool synced_ok(const char* op, cudaError_t earlier = cudaSuccess) {
    cudaError_t waited = cudaDeviceSynchronize();
    cudaError_t err = cudaGetLastError();
    if (err == cudaSuccess) err = waited;
    if (err == cudaSuccess) err = earlier;
    if (err == cudaSuccess) return true;
    print_error(op, err);
    return false;
}
// Reports a runtime call that failed with err. The call also left err as the thread's last
// error; it is taken here so that it does not show again at the next query.
inline void report(const char* op, cudaError_t err) {
    (void)cudaGetLastError();
    print_error(op, err);
}
// True when [p, p + bytes) can be a device buffer: on the host backend, when it lies inside
// one live device allocation or page-locked block; on the cuda backend always (the device
// decides).
bool device_buffer_ok(const void* p, std::size_t bytes);
// device_buffer_ok for N elements of T, and a start aligned for T (a GPU faults on a
// misaligned load or store), reported under the operation's name when false.
template <class T>
bool checked_buffer(const char* op, const T* buffer, int N) {
    const bool aligned = reinterpret_cast<std::uintptr_t>(buffer) % alignof(T) == 0;
    if (aligned && device_buffer_ok(buffer, static_cast<std::size_t>(N) * sizeof(T))) return true;
    print_error(op, cudaErrorInvalidDevicePointer);
    return false;
}
}  // namespace detail

// Sum of the N elements: per-thread partial sums in index order, then ((0 + p[0]) + p[1])
// + ... on the host, all in T arithmetic (a signed integer sum wraps around, as on a GPU).
// 0 for a null buffer or N <= 0 (no device call).
template <class T>
T dbuff_sum(T* buffer, int N) {
    if (buffer == nullptr || N <= 0) return 0;
    if (!detail::checked_buffer("dbuff_sum", buffer, N)) return 0;
    detail::reduce_grid g = detail::reduction_grid(N, 10, 100);
    const std::size_t P = static_cast<std::size_t>(g.blocks) * static_cast<std::size_t>(g.threads);
#if QUVCUDA_BACKEND_CUDA
    detail::device_scratch<T> dpartial(P);
#else
    // The CPU's strips of partials, their work-sharing slots after the partials.
    const detail::rows_split r = detail::split_rows<T>(static_cast<long long>(P));
    detail::device_scratch<T> dpartial(detail::with_strip_slots<T>(P, r.chunks));
#endif
    if (dpartial.ptr == nullptr) {
        detail::report("dbuff_sum", dpartial.err);
        return 0;
    }
#if QUVCUDA_BACKEND_CUDA
    launch(dbuff_sum_kf<T>, g.blocks, g.threads, buffer, N, dpartial.ptr);
#else
    launch(dbuff_sum_rows_kf<T>, r.chunks, 1, buffer, N, dpartial.ptr, static_cast<int>(P), static_cast<int>(r.chunk),
           detail::strip_slots_after(dpartial.ptr, P), detail::next_strip_tag());
#endif
    if (!detail::synced_ok("dbuff_sum")) return 0;
    T* partial = new T[P];
    T sum = 0;
    cudaError_t copied = cudaMemcpy(partial, dpartial.ptr, P * sizeof(T), cudaMemcpyDeviceToHost);
    if (copied == cudaSuccess) {
        for (std::size_t i = 0; i < P; ++i) sum = detail::sum_add(sum, partial[i]);
    } else {
        detail::report("dbuff_sum", copied);
    }
    delete[] partial;
    return sum;
}

// Minimum and maximum; each destination may be null. Strict comparisons: a NaN never
// replaces an extreme, so both results are NaN exactly when buffer[0] is NaN. A null buffer
// or N <= 0 stores 0 into each non-null destination.
template <class T>
void dbuff_minmax(T* buffer, int N, T* min, T* max) {
    T mn = 0, mx = 0;
    if (buffer != nullptr && N > 0 && detail::checked_buffer("dbuff_minmax", buffer, N)) {
        detail::reduce_grid g = detail::reduction_grid(N, 25, 25);
        const std::size_t P = static_cast<std::size_t>(g.blocks) * static_cast<std::size_t>(g.threads);
#if QUVCUDA_BACKEND_CUDA
        detail::device_scratch<T> dmax(P), dmin(P);
#else
        const detail::rows_split r = detail::split_rows<T>(static_cast<long long>(P));
        detail::device_scratch<T> dmax(detail::with_strip_slots<T>(P, r.chunks)), dmin(P);
#endif
        if (dmax.ptr == nullptr || dmin.ptr == nullptr) {
            detail::report("dbuff_minmax", dmax.ptr == nullptr ? dmax.err : dmin.err);
        } else {
#if QUVCUDA_BACKEND_CUDA
            launch(dbuff_minmax_kf<T>, g.blocks, g.threads, buffer, N, dmax.ptr, dmin.ptr);
#else
            launch(dbuff_minmax_rows_kf<T>, r.chunks, 1, buffer, N, dmax.ptr, dmin.ptr, static_cast<int>(P),
                   static_cast<int>(r.chunk), detail::strip_slots_after(dmax.ptr, P), detail::next_strip_tag());
#endif
            if (detail::synced_ok("dbuff_minmax")) {
                T* hmax = new T[P];
                T* hmin = new T[P];
                cudaError_t copied = cudaMemcpy(hmax, dmax.ptr, P * sizeof(T), cudaMemcpyDeviceToHost);
                if (copied == cudaSuccess) copied = cudaMemcpy(hmin, dmin.ptr, P * sizeof(T), cudaMemcpyDeviceToHost);
                if (copied == cudaSuccess) {
                    mx = hmax[0];
                    mn = hmin[0];
                    for (std::size_t i = 1; i < P; ++i) {
                        if (hmax[i] > mx) mx = hmax[i];
                        if (hmin[i] < mn) mn = hmin[i];
                    }
                } else {
                    detail::report("dbuff_minmax", copied);
                }
                delete[] hmax;
                delete[] hmin;
            }
        }
    }
    if (max != nullptr) *max = mx;
    if (min != nullptr) *min = mn;
}

// Sets every element to value, on a grid of nblocks x nthreads (usually quvcu_defnblocks x
// quvcu_defnthreads). A refused grid is reported and leaves the buffer unchanged.
template <class T>
void dbuff_setall(T* buffer, int N, T value, int nblocks, int nthreads) {
    if (buffer == nullptr || N <= 0) return;
    if (!detail::checked_buffer("dbuff_setall", buffer, N)) return;
#if QUVCUDA_BACKEND_CUDA
    launch(dbuff_setall_kf<T>, nblocks, nthreads, buffer, N, value);
#else
    if (detail::cpu_grid_ok(nblocks, nthreads)) {
        const detail::rows_split r = detail::split_rows<T>(N, detail::cpu_workers_for(N));
        launch(dbuff_setall_span_kf<T>, r.chunks, 1, buffer, N, value, r.chunk);
    } else {
        launch(dbuff_setall_kf<T>, nblocks, nthreads, buffer, N, value);  // refused, as a GPU refuses it
    }
#endif
    detail::synced_ok("dbuff_setall");
}

// ---------------------------------------------------------------------------------------
// Random fill of a device float buffer, one generator per device thread. The thread seeds
// are a chain from the caller's seed (1 for a null pointer, 0 for the 64-bit fill): for
// thread j = 0 .. nblocks * nthreads - 1 (a 64-bit count), s = step(s + j + 1). The last
// thread seed is written back to the caller before the launch, whatever its outcome.
// Element i receives value number (i div stride) + 1 of thread (i mod stride).
// The chain is derived in parallel by jump-ahead (quvcu_random.hpp), bit for bit the serial
// chain, straight into the device seed array: there is no host copy. If the device seed
// array cannot be made (a grid too large for device memory, an allocation failure) or the
// seeds cannot be derived, the error line is printed and neither the buffer nor the seed is
// touched. A grid whose size is 0 or negative derives no seeds; the runtime refuses its
// launch and the error line is printed. On the host backend the buffer is checked as for
// the operations above.
// ---------------------------------------------------------------------------------------

QUVCU_KERNEL void dbuff_rand_dpr32_kf(float* buffer, int N, int* seeds);
QUVCU_KERNEL void dbuff_rand_dpr32n_kf(float* buffer, int N, int* seeds);
QUVCU_KERNEL void dbuff_rand_dpr64_kf(float* buffer, int N, long* seeds);

// Uniform values in [0, 1] from dpr32_randf.
void dbuff_rand_dpr32(float* buffer, int N, int* seed, int nblocks, int nthreads);
// Standard normal values from dpr32_randnf (two generator steps per element).
void dbuff_rand_dpr32n(float* buffer, int N, int* seed, int nblocks, int nthreads);
// Uniform values in [0, 1] from the 64-bit generator: the same scheme with a chain of
// dpr64_nextseed steps (s = step64(s + j + 1), default seed 0) and dpr64_randf values.
void dbuff_rand_dpr64(float* buffer, int N, long* seed, int nblocks, int nthreads);

// Self-test: fills two 5000 x 5000 arrays (uniform, then normal) and writes them to
// "./test_scripts/test_dbuff_rand_dpr32.bin". A failure (a runtime call, opening or writing
// the file) prints a counted line and leaves no file.
void test_dbuff_rand_dpr32();

extern template float dbuff_sum<float>(float*, int);
extern template double dbuff_sum<double>(double*, int);
extern template int dbuff_sum<int>(int*, int);
extern template void dbuff_minmax<float>(float*, int, float*, float*);
extern template void dbuff_minmax<double>(double*, int, double*, double*);
extern template void dbuff_minmax<int>(int*, int, int*, int*);
extern template void dbuff_setall<float>(float*, int, float, int, int);
extern template void dbuff_setall<double>(double*, int, double, int, int);
extern template void dbuff_setall<int>(int*, int, int, int, int);

// ---------------------------------------------------------------------------------------
// N-dimensional array file: records of int32 ndim, ndim int32 extents, then the elements,
// in the host's (little-endian) byte order, no header, one record after another.
// ---------------------------------------------------------------------------------------

namespace detail {
// Where the record fread_ndarray is about to read lies in its stream: its index among the
// records this thread has read from the stream in a row, and its byte offset (-1 for what
// the stream cannot tell: an offset in a pipe, the index of a record read after a seek).
struct ndarray_place {
    long long index;
    long long offset;
};
ndarray_place ndarray_record_start(FILE* fp);
// The record read from `start` took `bytes`: the next one follows it. bytes < 0: the reading
// stopped (the stream's end, a refused record), nothing follows.
void ndarray_record_end(FILE* fp, const ndarray_place& start, long long bytes);
// "record 3 at byte offset 120", "record at byte offset 120", "record at an unknown offset".
std::string ndarray_place_text(const ndarray_place& place);

// Product of the extents in 64 bits, starting from 1; an extent of 0 or less makes it 0.
// Saturates at INT64_MAX instead of overflowing.
inline std::int64_t ndarray_count(const cuarray<int>* shape) {
    std::int64_t count = 1;
    for (int k = 0; k < shape->length && shape->data != nullptr; ++k) {
        std::int64_t e = shape->data[k];
        if (e <= 0 || count == 0) {
            count = 0;
        } else if (count > INT64_MAX / e) {
            count = INT64_MAX;
        } else {
            count *= e;
        }
    }
    return count;
}
}  // namespace detail

// Writes one record: shape->length as ndim, the extents, then the buffer's elements. The
// stream is neither opened, flushed nor closed here. A record with ndim <= 0 is the count
// alone (a zero-dimensional array carries no element in the file, although its buffer must
// hold exactly one), and one with a zero or negative extent ends after its extents.
//   1  written
//  -1  null stream (prints "fwrite_ndarray: fp=NULL"), null shape / buffer, or a shape or
//      buffer with elements but no data (prints a line); nothing is written
//  -2  the buffer's length differs from the product of the extents (prints both sizes);
//      nothing is written
//  -3  a write was short or failed
template <class T>
int fwrite_ndarray(FILE* fp, const cuarray<int>* shape, const cuarray<T>* buffer) {
    if (fp == nullptr) {
        message(message_kind::array_file, "fwrite_ndarray: fp=NULL");
        return -1;
    }
    if (shape == nullptr || buffer == nullptr) {
        message(message_kind::array_file, "fwrite_ndarray: shape or buffer is NULL");
        return -1;
    }
    if ((shape->length > 0 && shape->data == nullptr) || (buffer->length > 0 && buffer->data == nullptr)) {
        message(message_kind::array_file, "fwrite_ndarray: shape or buffer has elements but no data");
        return -1;
    }
    std::int64_t count = detail::ndarray_count(shape);
    if (static_cast<std::int64_t>(buffer->length) != count) {
        message(message_kind::array_file,
                ("fwrite_ndarray: buffer is size " + std::to_string(static_cast<long>(buffer->length)) +
                 ", while shape is size " + std::to_string(static_cast<long>(count)))
                    .c_str());
        return -2;
    }
    std::int32_t ndim = shape->length;
    if (std::fwrite(&ndim, sizeof ndim, 1, fp) != 1) return -3;
    if (ndim > 0) {
        if (std::fwrite(shape->data, sizeof(int), static_cast<std::size_t>(ndim), fp) != static_cast<std::size_t>(ndim))
            return -3;
        if (count != 0) {
            std::size_t n = static_cast<std::size_t>(buffer->length);
            if (std::fwrite(buffer->data, sizeof(T), n, fp) != n) return -3;
        }
    }
    return 1;
}

// Largest record fread_ndarray accepts: the element count must fit a cuarray (int length).
constexpr std::int64_t fread_ndarray_max_count = INT_MAX;

// Reads the next record written by fwrite_ndarray<T> into shape (ndim extents) and buffer
// (the elements). Every record the writer writes reads back: one with ndim = 0 gives an
// empty shape and no element, one with a zero or negative extent gives its shape as written
// and no element.
//   1  a record was read
//   0  the stream was already at its end: no record, both outputs empty
//  -1  null stream or outputs
//  -2  the record is truncated (the stream ends inside it)
//  -3  the record has a negative ndim
//  -4  the record holds more than fread_ndarray_max_count elements
//  -5  the stream reported a read error (ferror), e.g. a stream not open for reading
// On every failure a line is printed and both outputs are left empty: "fread_ndarray: ",
// where the record lies (ndarray_place_text), ": " and what is wrong, e.g.
//   fread_ndarray: record 2 at byte offset 48: truncated record (elements): 3 of 6 elements
// Memory grows only with what has actually been read: the block starts at 1 MiB and doubles
// as data arrives, so a corrupt header cannot make it hold more than about three times the
// bytes the stream has (the full block and its doubled successor while one is copied into
// the other), or 1 MiB when that is more.
template <class T>
int fread_ndarray(FILE* fp, cuarray<int>* shape, cuarray<T>* buffer) {
    if (fp == nullptr || shape == nullptr || buffer == nullptr) {
        message(message_kind::array_file, "fread_ndarray: null stream or output");
        return -1;
    }
    *shape = cuarray<int>();
    *buffer = cuarray<T>();
    const detail::ndarray_place place = detail::ndarray_record_start(fp);
    auto fail = [&](int code, const std::string& why) {
        detail::ndarray_record_end(fp, place, -1);
        message(message_kind::array_file, ("fread_ndarray: " + detail::ndarray_place_text(place) + ": " + why).c_str());
        *shape = cuarray<int>();
        *buffer = cuarray<T>();
        return code;
    };
    // A short read is a truncated record, or a read error when the stream says so.
    auto short_read = [&](const char* part, long long got, long long want, const char* unit) {
        if (std::ferror(fp)) return fail(-5, "read error");
        return fail(-2, std::string("truncated record (") + part + "): " + std::to_string(got) + " of " +
                            std::to_string(want) + " " + unit);
    };
    std::int32_t ndim = 0;
    std::size_t got = std::fread(&ndim, 1, sizeof ndim, fp);
    if (got == 0 && !std::ferror(fp)) {
        detail::ndarray_record_end(fp, place, -1);
        return 0;
    }
    if (got != sizeof ndim) return short_read("dimension count", static_cast<long long>(got), 4, "bytes");
    if (ndim < 0) return fail(-3, "negative dimension count " + std::to_string(ndim));
    if (ndim == 0) {
        detail::ndarray_record_end(fp, place, 4);
        return 1;
    }
    // Reads n items into a cuarray through a block that grows (doubling, from 1 MiB) as data
    // arrives; nothing is zero-filled, since the stream overwrites every element kept. `have`
    // counts the items read.
    std::int64_t have = 0;
    auto read_items = [&](auto* out, std::int64_t n) -> bool {
        using E = std::remove_pointer_t<decltype(out->data)>;
        constexpr std::int64_t first = (std::int64_t(1) << 20) / static_cast<std::int64_t>(sizeof(E)) + 1;
        std::unique_ptr<E[]> block;  // freed on every way out, a failed allocation included
        have = 0;
        while (have < n) {
            std::int64_t cap = have == 0 ? first : 2 * have;
            if (cap > n) cap = n;
            std::unique_ptr<E[]> grown(new E[static_cast<std::size_t>(cap)]);
            if (have > 0) std::memcpy(grown.get(), block.get(), sizeof(E) * static_cast<std::size_t>(have));
            block = std::move(grown);
            std::size_t want = static_cast<std::size_t>(cap - have);
            std::size_t r = std::fread(block.get() + have, sizeof(E), want, fp);
            have += static_cast<std::int64_t>(r);
            if (r != want) return false;
        }
        *out = std::remove_pointer_t<decltype(out)>();
        out->data = block.release();
        out->length = static_cast<int>(n);
        return true;
    };
    if (!read_items(shape, ndim)) return short_read("extents", have, ndim, "extents");
    // As the writer counts: an extent of 0 or less leaves no element.
    const std::int64_t count = detail::ndarray_count(shape);
    if (count > fread_ndarray_max_count)
        return fail(-4, "record too large (" + std::to_string(count) + " elements, at most " +
                            std::to_string(fread_ndarray_max_count) + ")");
    if (count > 0 && !read_items(buffer, count)) return short_read("elements", have, count, "elements");
    detail::ndarray_record_end(
        fp, place, 4 + 4 * static_cast<long long>(ndim) + (count > 0 ? count * static_cast<long long>(sizeof(T)) : 0));
    return 1;
}

extern template int fwrite_ndarray<float>(FILE*, const cuarray<int>*, const cuarray<float>*);
extern template int fread_ndarray<float>(FILE*, cuarray<int>*, cuarray<float>*);

}  // namespace quvcuda
