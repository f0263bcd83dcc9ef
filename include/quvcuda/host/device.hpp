// SPDX-License-Identifier: Apache-2.0
// The host runtime, device side: the CUDA language a kernel is written in (built-in
// variables, qualifiers, barriers, shared memory, atomics, fences). Included by
// quvcuda/platform.hpp on the host backend; on the cuda backend nvcc provides all of this
// itself. How the threads of a block run, and so what a barrier does to them:
// quvcuda/host/launch.hpp.
#pragma once

#if __has_include(<quvcuda/config.hpp>)
#include <quvcuda/config.hpp>
#endif

#if defined(__CUDACC__)
#error "quvcuda/host/device.hpp is the device language of the host backend; under nvcc the compiler provides it"
#endif

#include <quvcuda/host/limits.hpp>
#include <quvcuda/host/types.hpp>
#include <quvcuda/host/intrinsics.hpp>  // the vector types (float4 ...) and device functions (__popc ...)

#include <cstddef>
#include <cstdint>
#include <type_traits>

// ---- What the host backend defines ----
// A kernel here is ordinary C++ compiled once, by the host compiler, for the CPU; there is
// no separate device pass. So:
//  * __CUDACC__ is not defined (the host runtime's headers refuse to be compiled by nvcc);
//  * __CUDA_ARCH__ is not defined, in kernels and __device__ functions too: defining it
//    for the whole translation unit would send host code into device branches, and there
//    is no device pass of its own to define it in;
//  * QUVCUDA_HOST_BACKEND is defined to 1 (by quvcuda/platform.hpp, and on the command line
//    of every target that links quvcuda::quvcuda); QUVCUDA_BACKEND_CUDA is 0 and
//    QUVCU_DEVICE_CODE is 0 (quvcuda/config.hpp, quvcuda/platform.hpp);
//  * the qualifiers (__global__, __device__, __host__, __shared__ ...) are macros, below.
// A `__host__ __device__` function that tests __CUDA_ARCH__ therefore takes its host branch
// inside kernels. The usual
//     #ifdef __CUDA_ARCH__
//         atomicAdd(p, v);
//     #else
//         *p += v;
//     #endif
// is then a plain read-modify-write in device threads of blocks that run in parallel on
// different OS threads, and loses updates. The device functions (atomicAdd, __syncthreads,
// __shfl_sync ...) are defined for host code here as well, so such a branch is written
//     #if defined(__CUDA_ARCH__) || defined(QUVCUDA_HOST_BACKEND)
// and host code outside kernels takes it too (an atomic on host memory, a barrier or
// collective outside a kernel returns at once). What the host branch computes differently
// (a host-only call, a different precision) is unaffected: it runs as host code does.

// Built-in variables of a kernel, set by the worker thread that runs a block (threadIdx
// also on every switch between the fibers of a block).
inline thread_local uint3 threadIdx{0, 0, 0};
inline thread_local uint3 blockIdx{0, 0, 0};
inline thread_local dim3 blockDim{1, 1, 1};
inline thread_local dim3 gridDim{1, 1, 1};

// ---- CUDA qualifiers, for users' .cu files (the library uses its QUVCU_ macros) ----
#ifndef __global__
#define __global__
#endif
#ifndef __device__
#define __device__
#endif
#ifndef __host__
#define __host__
#endif
#ifndef __constant__
#define __constant__
#endif
// A block runs on one OS thread from start to end, so a per-thread static is shared by the
// threads of one block and private to it. thread_local alone is one: at block scope it
// implies static, so `__shared__ int x[8];` and `static __shared__ int x[8];` both declare
// a per-thread static, and at namespace scope (where CUDA allows __shared__ too) it is a
// per-thread variable of its own. Dynamic shared memory is declared with
// QUVCU_DYNAMIC_SHARED(T, name) (quvcuda/platform.hpp), which is `extern __shared__ T
// name[]` under nvcc: a C++ compiler cannot give `extern __shared__` that meaning (here it
// declares a per-thread variable that nothing defines, and the program does not link).
#ifndef __shared__
#define __shared__ thread_local
#endif
#ifndef __forceinline__
#define __forceinline__ inline __attribute__((always_inline))
#endif
// __noinline__ is not defined: the C++ library's own headers spell
// __attribute__((__noinline__)), which such a macro would break when they are included later.
// __launch_bounds__ is empty here: quvcc's translation tells the runtime a kernel's bound
// (quvcuda::host::register_kernel); a plain C++ compile does not, and no launch is limited.
#ifndef __launch_bounds__
#define __launch_bounds__(...)
#endif

// warpSize, 32, is a value known at run time, as on a GPU, not a constant expression: code
// that sizes an array with it (`__shared__ float s[1024 / warpSize]`) fails to compile here
// as it does under nvcc. Use quvcuda::host::warp_size, or 32, where a constant is needed.
// Defined in the runtime library.
extern const int warpSize;

namespace quvcuda::host {

// ---- Barriers ----
enum class barrier_kind { plain, count, all, any };
// Waits at a barrier of the running block and returns, for the count/all/any kinds, the
// number of threads whose predicate is non-zero / whether all are / whether any is. The
// site (file, line) tells barriers apart. Outside a kernel it returns at once, as for a
// block of one thread.
int barrier(barrier_kind kind, int predicate, const char* file, int line);

// ---- Dynamic shared memory ----
namespace detail {
// Set by the runtime on the OS thread that runs a block.
inline thread_local void* dynamic_shared_base = nullptr;
}  // namespace detail
// The dynamic shared memory of the running block (the size named by the launch, 64-byte
// aligned; under AddressSanitizer the bytes past that size are poisoned). At the start of
// each block it is fresh: all-ones bytes in strict memory mode, undefined under the
// initialisation check (quvcuda/host/runtime.hpp).
// Only declared: QUVCU_DYNAMIC_SHARED(T, name) declares an `extern dynamic_shared_tag<T>` of
// a name made from `name`, so two element types under one name in one namespace (two kernels
// of a file, a kernel template instantiated twice) do not compile, as `extern __shared__`
// under nvcc does not ("declaration is incompatible with previous").
template <class T>
struct dynamic_shared_tag;
template <class T>
inline T* dynamic_shared() {
    return static_cast<T*>(detail::dynamic_shared_base);
}

// ---- Static shared memory made fresh per block (QUVCU_FRESH_SHARED) ----
namespace detail {
// Counts the blocks begun on this OS thread (set by the runtime; never 0 in a block).
inline thread_local unsigned long long block_serial = 0;
}  // namespace detail
// Fills or marks [p, p + n) as fresh (strict mode: all-ones bytes; initialisation check:
// undefined). Defined in the runtime library.
void fresh_static_shared(void* p, std::size_t n);
// The variable [p, p + n), whose block serial is *seen, is made fresh the first time it is
// reached in each block (outside a kernel: never).
#if defined(QUVCUDA_RACECHECK) && QUVCUDA_RACECHECK
}  // namespace quvcuda::host
extern "C" void __tsan_ignore_thread_begin();
extern "C" void __tsan_ignore_thread_end();
namespace quvcuda::host {
#endif
// Under the race check the marking is the runtime's, no access of the kernel's: whichever
// device thread reaches the declaration first does it, unseen by ThreadSanitizer.
inline void fresh_shared_at_block_start(void* p, std::size_t n, unsigned long long* seen) {
#if defined(QUVCUDA_RACECHECK) && QUVCUDA_RACECHECK
    __tsan_ignore_thread_begin();
#endif
    const unsigned long long now = detail::block_serial;
    if (now != *seen && now != 0) {
        *seen = now;
        fresh_static_shared(p, n);
    }
#if defined(QUVCUDA_RACECHECK) && QUVCUDA_RACECHECK
    __tsan_ignore_thread_end();
#endif
}

}  // namespace quvcuda::host

#define __syncthreads() ((void)::quvcuda::host::barrier(::quvcuda::host::barrier_kind::plain, 0, __FILE__, __LINE__))
#define __syncthreads_count(pred) \
    ::quvcuda::host::barrier(::quvcuda::host::barrier_kind::count, (pred) ? 1 : 0, __FILE__, __LINE__)
#define __syncthreads_and(pred) \
    ::quvcuda::host::barrier(::quvcuda::host::barrier_kind::all, (pred) ? 1 : 0, __FILE__, __LINE__)
#define __syncthreads_or(pred) \
    ::quvcuda::host::barrier(::quvcuda::host::barrier_kind::any, (pred) ? 1 : 0, __FILE__, __LINE__)

// ---- Fences ----
// Blocks may run in parallel on several OS threads: a device-wide fence is a full fence.
// The threads of one block share an OS thread, so a block fence only keeps the compiler
// from moving memory accesses across it.
namespace quvcuda::host {
// Tells ThreadSanitizer the order a fence gives (the fences below call it under it).
void race_check_fence();
}  // namespace quvcuda::host
#if defined(__SANITIZE_THREAD__)
#define QUVCU_FENCES_FOR_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define QUVCU_FENCES_FOR_TSAN 1
#endif
#endif
#if (defined(QUVCUDA_RACECHECK) && QUVCUDA_RACECHECK) || defined(QUVCU_FENCES_FOR_TSAN)
// Under ThreadSanitizer (the race check, or any code built with -fsanitize=thread), which
// does not see fences: each fence also tells it that what the thread did before comes
// before what any thread does after a later fence (more order than a GPU gives a fence and
// an atomic, so a race through fences may go unseen). A no-op in a library built without it.
inline void __threadfence() {
    __atomic_thread_fence(__ATOMIC_SEQ_CST);
    ::quvcuda::host::race_check_fence();
}
inline void __threadfence_system() {
    __atomic_thread_fence(__ATOMIC_SEQ_CST);
    ::quvcuda::host::race_check_fence();
}
inline void __threadfence_block() {
    __atomic_signal_fence(__ATOMIC_SEQ_CST);
    ::quvcuda::host::race_check_fence();
}
#else
inline void __threadfence() { __atomic_thread_fence(__ATOMIC_SEQ_CST); }
inline void __threadfence_system() { __atomic_thread_fence(__ATOMIC_SEQ_CST); }
inline void __threadfence_block() { __atomic_signal_fence(__ATOMIC_SEQ_CST); }
#endif

// ---- Atomics: relaxed read-modify-write operations that return the old value ----
// A block runs on one OS thread, and its threads switch only at barriers and collectives,
// so an atomic on memory that only the running block reaches is a plain read-modify-write:
// the block's dynamic shared memory, and this OS thread's thread-local storage of the module
// that defines threadIdx, where the __shared__ variables (thread_local here) of that
// module's kernels are (the program's own, with the library linked statically). Any other
// address takes the atomic instruction. Thread-local variables of the host program are in
// that storage too: an atomic on one of them from another OS thread, through a pointer that
// left its thread, does not combine with the plain updates of the thread that owns it.
namespace quvcuda::host::detail {
// The bytes of the region dynamic_shared_base points to (0: none); set with it.
inline thread_local std::size_t dynamic_shared_bytes = 0;
struct tls_range {
    std::uintptr_t begin = 0;
    std::size_t size = 0;
    bool known = false;
};
inline thread_local tls_range own_tls;
// Fills t for the calling thread (the runtime library; dl_iterate_phdr), known from then on.
void find_own_tls(tls_range& t);
inline bool block_private(const volatile void* p) {
#if defined(QUVCUDA_RACECHECK) && QUVCUDA_RACECHECK
    // Under the race check every device thread is a thread to ThreadSanitizer: atomics stay
    // atomic instructions, which it orders as CUDA does.
    (void)p;
    return false;
#endif
    const auto a = reinterpret_cast<std::uintptr_t>(p);
    if (a - reinterpret_cast<std::uintptr_t>(dynamic_shared_base) < dynamic_shared_bytes) return true;
    tls_range& t = own_tls;
    if (__builtin_expect(!t.known, 0)) find_own_tls(t);
    return a - t.begin < t.size;
}

template <class T, class F>
inline T atomic_update(T* address, F next) {
    if (block_private(address)) {
        const T old = *address;
        *address = next(old);
        return old;
    }
    T old;
    __atomic_load(address, &old, __ATOMIC_RELAXED);
    T desired = next(old);
    while (!__atomic_compare_exchange(address, &old, &desired, true, __ATOMIC_RELAXED, __ATOMIC_RELAXED))
        desired = next(old);
    return old;
}
// Wrapping sums and differences of integers, as the atomic instructions give them.
template <class T>
inline T wrapping_add(T a, T b) {
    using U = std::make_unsigned_t<T>;
    return static_cast<T>(static_cast<U>(a) + static_cast<U>(b));
}
template <class T>
inline T wrapping_sub(T a, T b) {
    using U = std::make_unsigned_t<T>;
    return static_cast<T>(static_cast<U>(a) - static_cast<U>(b));
}
}  // namespace quvcuda::host::detail

#define QUVCU_HOST_PLAIN_OR(a, plain, atomic)                   \
    if (::quvcuda::host::detail::block_private(a)) {            \
        const auto old_ = *(a);                                 \
        *(a) = plain;                                           \
        return old_;                                            \
    }                                                           \
    return atomic;
#define QUVCU_HOST_ATOMIC_INT_OPS(T)                                                                                  \
    inline T atomicAdd(T* a, T v) {                                                                                   \
        QUVCU_HOST_PLAIN_OR(a, ::quvcuda::host::detail::wrapping_add(old_, v), __atomic_fetch_add(a, v, __ATOMIC_RELAXED)) \
    }                                                                                                                 \
    inline T atomicExch(T* a, T v) { QUVCU_HOST_PLAIN_OR(a, v, __atomic_exchange_n(a, v, __ATOMIC_RELAXED)) }          \
    inline T atomicAnd(T* a, T v) { QUVCU_HOST_PLAIN_OR(a, old_ & v, __atomic_fetch_and(a, v, __ATOMIC_RELAXED)) }     \
    inline T atomicOr(T* a, T v) { QUVCU_HOST_PLAIN_OR(a, old_ | v, __atomic_fetch_or(a, v, __ATOMIC_RELAXED)) }       \
    inline T atomicXor(T* a, T v) { QUVCU_HOST_PLAIN_OR(a, old_ ^ v, __atomic_fetch_xor(a, v, __ATOMIC_RELAXED)) }     \
    inline T atomicMin(T* a, T v) {                                                                                   \
        return ::quvcuda::host::detail::atomic_update(a, [v](T o) { return v < o ? v : o; });                         \
    }                                                                                                                 \
    inline T atomicMax(T* a, T v) {                                                                                   \
        return ::quvcuda::host::detail::atomic_update(a, [v](T o) { return v > o ? v : o; });                         \
    }                                                                                                                 \
    inline T atomicCAS(T* a, T compare, T v) {                                                                        \
        if (::quvcuda::host::detail::block_private(a)) {                                                              \
            const T old = *a;                                                                                         \
            if (old == compare) *a = v;                                                                               \
            return old;                                                                                               \
        }                                                                                                             \
        __atomic_compare_exchange_n(a, &compare, v, false, __ATOMIC_RELAXED, __ATOMIC_RELAXED);                       \
        return compare;                                                                                               \
    }
QUVCU_HOST_ATOMIC_INT_OPS(int)
QUVCU_HOST_ATOMIC_INT_OPS(unsigned int)
QUVCU_HOST_ATOMIC_INT_OPS(unsigned long long)
#undef QUVCU_HOST_ATOMIC_INT_OPS

inline int atomicSub(int* a, int v) {
    QUVCU_HOST_PLAIN_OR(a, ::quvcuda::host::detail::wrapping_sub(old_, v), __atomic_fetch_sub(a, v, __ATOMIC_RELAXED))
}
inline unsigned int atomicSub(unsigned int* a, unsigned int v) {
    QUVCU_HOST_PLAIN_OR(a, old_ - v, __atomic_fetch_sub(a, v, __ATOMIC_RELAXED))
}
inline long long atomicMin(long long* a, long long v) {
    return ::quvcuda::host::detail::atomic_update(a, [v](long long o) { return v < o ? v : o; });
}
inline long long atomicMax(long long* a, long long v) {
    return ::quvcuda::host::detail::atomic_update(a, [v](long long o) { return v > o ? v : o; });
}
// ((old >= limit) ? 0 : old + 1) and (((old == 0) || (old > limit)) ? limit : old - 1).
inline unsigned int atomicInc(unsigned int* a, unsigned int limit) {
    return ::quvcuda::host::detail::atomic_update(a, [limit](unsigned int o) { return o >= limit ? 0u : o + 1u; });
}
inline unsigned int atomicDec(unsigned int* a, unsigned int limit) {
    return ::quvcuda::host::detail::atomic_update(a, [limit](unsigned int o) { return (o == 0u || o > limit) ? limit : o - 1u; });
}
inline float atomicAdd(float* a, float v) {
    return ::quvcuda::host::detail::atomic_update(a, [v](float o) { return o + v; });
}
inline double atomicAdd(double* a, double v) {
    return ::quvcuda::host::detail::atomic_update(a, [v](double o) { return o + v; });
}
inline float atomicExch(float* a, float v) {
    if (::quvcuda::host::detail::block_private(a)) {
        const float old = *a;
        *a = v;
        return old;
    }
    float old;
    __atomic_exchange(a, &v, &old, __ATOMIC_RELAXED);
    return old;
}
#undef QUVCU_HOST_PLAIN_OR

// ---- assert and __trap() in kernels ----
namespace quvcuda::host {
// A failed assert. In a kernel (on an OS thread running a block) it does what a GPU does:
// prints "<file>:<line>: <function>: block: [x,y,z], thread: [x,y,z] Assertion `<expr>`
// failed." to standard error, ends the device thread (the block's other threads run on) and
// fails the launch with cudaErrorAssert, sticky on the launching thread's current device
// until cudaDeviceReset. Elsewhere it is the C library's assert failure (the message, then
// abort).
[[noreturn]] void device_assert_fail(const char* expr, const char* file, unsigned line, const char* function);
// __trap() in a kernel: the device thread ends, the rest of its block does not run, and the
// launch fails with cudaErrorLaunchFailure, sticky as above. Outside a kernel it aborts.
[[noreturn]] void device_trap();
}  // namespace quvcuda::host

[[noreturn]] inline void __trap() { ::quvcuda::host::device_trap(); }

// assert, as the C library's <assert.h> defines it, calls __assert_fail: aimed at
// device_assert_fail instead, it keeps its meaning in host code, follows NDEBUG at each
// inclusion of <assert.h> / <cassert> as usual, and whichever order the user's includes
// come in. The C library declares __assert_fail once, the first time <assert.h> is
// included without NDEBUG: that happens here, before the name is taken.
#ifdef NDEBUG
#undef NDEBUG
#include <assert.h>
#define NDEBUG 1
#include <assert.h>
#else
#include <assert.h>
#endif
#define __assert_fail(expr, file, line, function) ::quvcuda::host::device_assert_fail(expr, file, line, function)

// ---- Warp collectives and cooperative groups ----
#include <quvcuda/host/warp.hpp>
