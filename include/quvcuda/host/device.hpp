// The host runtime, device side: the CUDA language a kernel is written in (qualifiers,
// barriers, shared memory, atomics, fences) and the launch machinery behind
// quvcuda::launch. Included by quvcuda/host/runtime.hpp; on the cuda backend nvcc
// provides all of this itself.
//
// How a grid runs: blocks in parallel on the runtime's threads (one block on one OS thread
// from start to end), the threads of a block one after another. Device thread 0 of each
// block starts on a fiber; if it finishes without reaching a barrier, the other threads
// run directly on the worker, in order (x fastest, then y, then z; the threads of one row
// may run as SIMD lanes, as in a warp, when the kernel is inlined). If it reaches a
// barrier, every thread of the block runs on its own fiber and a barrier switches to the
// next thread; the block goes on once all of its threads wait at the same barrier.
// Threads that leave the block while others wait, or that wait at different barriers (or
// at different kinds of barrier), fail the launch with cudaErrorLaunchFailure and a line on
// stderr naming the threads and barriers; the block stops, nothing hangs.
#pragma once

// dim3 and the built-in variables; runtime.hpp includes this header after declaring them.
#include <quvcuda/host/runtime.hpp>

#include <cstddef>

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
// threads of one block and private to it. Dynamic shared memory is declared with
// QUVCU_DYNAMIC_SHARED(T, name) (quvcuda/platform.hpp), which is `extern __shared__ T
// name[]` under nvcc: a C++ compiler cannot give `extern __shared__` that meaning.
#ifndef __shared__
#define __shared__ static thread_local
#endif
#ifndef __forceinline__
#define __forceinline__ inline __attribute__((always_inline))
#endif
// __noinline__ is not defined: the C++ library's own headers spell
// __attribute__((__noinline__)), which such a macro would break when they are included later.
#ifndef __launch_bounds__
#define __launch_bounds__(...)
#endif

constexpr int warpSize = 32;

namespace quvcuda::host {

// ---- Launch configuration ----

// A grid as given to a launch, with the checks a GPU makes. Refused with
// cudaErrorInvalidConfiguration: any dimension 0 (or negative in the int form), more than
// 1024 threads per block, block x or y above 1024, block z above 64, grid x above 2^31 - 1,
// grid y or z above 65535. Refused with cudaErrorInvalidValue: more than 48 KiB of dynamic
// shared memory.
struct launch_config {
    long long grid[3];
    long long block[3];
    std::size_t shared_bytes;
    launch_config(long long nblocks, long long nthreads) : grid{nblocks, 1, 1}, block{nthreads, 1, 1}, shared_bytes(0) {}
    launch_config(dim3 g, dim3 b, std::size_t shmem = 0) : grid{g.x, g.y, g.z}, block{b.x, b.y, b.z}, shared_bytes(shmem) {}
};
constexpr std::size_t max_dynamic_shared_bytes = 48 * 1024;

// How a launch runs. plan_launch counts the launch for fault injection and validates the
// configuration; a refused launch records its error (visible at the next
// cudaGetLastError) and nothing runs. A grid of one block, or any grid in serial mode
// (set_num_threads(1)), runs on the caller's thread; others run their blocks in parallel.
enum class launch_plan { refused, inline_serial, parallel };
launch_plan plan_launch(const launch_config& cfg);

// Runs the blocks of an accepted grid on the runtime's threads: run_block(ctx) is called
// once per block with blockIdx, blockDim and gridDim set on the calling thread, and runs
// the block's threads through block_begin. Returns when every block has finished, with a
// failed block recorded as the caller's launch error.
void run_parallel(const launch_config& cfg, void (*run_block)(void* ctx), void* ctx);

// A grid that runs on the caller's thread: sets blockDim and gridDim and prepares the
// block state; the caller loops over the blocks (setting blockIdx) and stops once failed()
// says so; the destructor records a failed block as the launch error.
class serial_grid {
public:
    explicit serial_grid(const launch_config& cfg);
    ~serial_grid();
    serial_grid(const serial_grid&) = delete;
    serial_grid& operator=(const serial_grid&) = delete;
    bool failed() const;
};

// One block's device threads, type-erased: thread(ctx) runs the kernel for the thread
// named by threadIdx.
struct block_job {
    void* ctx;
    void (*thread)(void* ctx);
};

// Runs device thread 0 of the current block on a fiber. Returns true when the block is
// complete (thread 0 reached a barrier, so the whole block ran cooperatively, or the block
// failed); false when thread 0 finished without a barrier: the caller then runs threads 1
// and up directly, and a barrier reached by one of them fails the block by throwing
// block_abort, which the caller catches.
bool block_begin(const block_job& job);
struct block_abort {};
// Fails the current block because the device thread named by threadIdx, run directly, let a
// C++ exception out (as a thread on a fiber does, the launch then fails).
void thread_threw();

// Plain C++ form of a launch for a type-erased block function that runs its nthreads
// threads itself (one dimension, no barriers): plan_launch, then every block.
void launch_grid(long long nblocks, long long nthreads, void (*run_block)(void* ctx, unsigned nthreads), void* ctx);

// Usable stack of each fiber, in bytes (default 64 KiB, 256 KiB under the sanitizers),
// each above a guard page that faults on overflow. Applies to blocks started afterwards;
// stacks are pooled per OS thread and made as blocks need them. A block whose stacks cannot
// be made (memory, address space, the system's count of mappings) fails the launch with
// cudaErrorLaunchFailure.
void set_fiber_stack_size(std::size_t bytes);
std::size_t fiber_stack_size();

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
// aligned; under AddressSanitizer the bytes past that size are poisoned).
template <class T>
inline T* dynamic_shared() {
    return static_cast<T*>(detail::dynamic_shared_base);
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
inline void __threadfence() { __atomic_thread_fence(__ATOMIC_SEQ_CST); }
inline void __threadfence_system() { __atomic_thread_fence(__ATOMIC_SEQ_CST); }
inline void __threadfence_block() { __atomic_signal_fence(__ATOMIC_SEQ_CST); }

// ---- Atomics: relaxed read-modify-write operations that return the old value ----
namespace quvcuda::host::detail {
template <class T, class F>
inline T atomic_update(T* address, F next) {
    T old;
    __atomic_load(address, &old, __ATOMIC_RELAXED);
    T desired = next(old);
    while (!__atomic_compare_exchange(address, &old, &desired, true, __ATOMIC_RELAXED, __ATOMIC_RELAXED))
        desired = next(old);
    return old;
}
}  // namespace quvcuda::host::detail

#define QUVCU_HOST_ATOMIC_INT_OPS(T)                                                                                  \
    inline T atomicAdd(T* a, T v) { return __atomic_fetch_add(a, v, __ATOMIC_RELAXED); }                             \
    inline T atomicExch(T* a, T v) { return __atomic_exchange_n(a, v, __ATOMIC_RELAXED); }                           \
    inline T atomicAnd(T* a, T v) { return __atomic_fetch_and(a, v, __ATOMIC_RELAXED); }                             \
    inline T atomicOr(T* a, T v) { return __atomic_fetch_or(a, v, __ATOMIC_RELAXED); }                               \
    inline T atomicXor(T* a, T v) { return __atomic_fetch_xor(a, v, __ATOMIC_RELAXED); }                             \
    inline T atomicMin(T* a, T v) {                                                                                   \
        return ::quvcuda::host::detail::atomic_update(a, [v](T o) { return v < o ? v : o; });                         \
    }                                                                                                                 \
    inline T atomicMax(T* a, T v) {                                                                                   \
        return ::quvcuda::host::detail::atomic_update(a, [v](T o) { return v > o ? v : o; });                         \
    }                                                                                                                 \
    inline T atomicCAS(T* a, T compare, T v) {                                                                        \
        __atomic_compare_exchange_n(a, &compare, v, false, __ATOMIC_RELAXED, __ATOMIC_RELAXED);                       \
        return compare;                                                                                               \
    }
QUVCU_HOST_ATOMIC_INT_OPS(int)
QUVCU_HOST_ATOMIC_INT_OPS(unsigned int)
QUVCU_HOST_ATOMIC_INT_OPS(unsigned long long)
#undef QUVCU_HOST_ATOMIC_INT_OPS

inline int atomicSub(int* a, int v) { return __atomic_fetch_sub(a, v, __ATOMIC_RELAXED); }
inline unsigned int atomicSub(unsigned int* a, unsigned int v) { return __atomic_fetch_sub(a, v, __ATOMIC_RELAXED); }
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
    float old;
    __atomic_exchange(a, &v, &old, __ATOMIC_RELAXED);
    return old;
}

// ---- Warp collectives and cooperative groups ----
#include <quvcuda/host/warp.hpp>
