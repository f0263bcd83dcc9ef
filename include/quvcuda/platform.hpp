// The one place that knows which backend this build targets.
//
//  * QUVCU_HOSTDEV / QUVCU_DEVICE / QUVCU_KERNEL / QUVCU_CONSTANT: the qualifiers the library
//    uses instead of the CUDA keywords.
//  * The CUDA runtime API: <cuda_runtime.h> on the cuda backend, the CPU runtime of
//    quvcuda/host/runtime.hpp on the host backend. Code above this header calls the CUDA
//    runtime names and reads threadIdx / blockIdx / blockDim / gridDim unchanged.
//  * quvcuda::launch(kernel, nblocks, nthreads, args...): the only way the library starts
//    a kernel; also launch(kernel, dim3, dim3[, shmem], args...) and launch<kernel>(...)
//    for users' kernels, and QUVCU_DYNAMIC_SHARED for dynamic shared memory. Every form
//    checks the kernel's arguments first (quvcuda/detail/launch_checks.hpp).
#pragma once

#include <quvcuda/config.hpp>

#include <utility>

#if QUVCUDA_BACKEND_CUDA
#include <cuda_runtime.h>
#if defined(__CUDACC__)
#define QUVCU_HOSTDEV __host__ __device__
#define QUVCU_DEVICE __device__
#define QUVCU_KERNEL __global__
#define QUVCU_CONSTANT __constant__
#else
// A plain C++ translation unit of a cuda-backend program: only host code exists here. The
// built-in index variables are declared so that the library's kernel templates parse; they
// are never instantiated in such a unit.
#include <device_launch_parameters.h>
#define QUVCU_HOSTDEV
#define QUVCU_DEVICE
#define QUVCU_KERNEL
#define QUVCU_CONSTANT
#endif
#else
#if defined(__CUDACC__)
#error "This quvcuda was configured with QUVCUDA_BACKEND=host; compile its users with a C++ compiler or reconfigure with QUVCUDA_BACKEND=cuda"
#endif
#include <quvcuda/host/runtime.hpp>
#define QUVCU_HOSTDEV
#define QUVCU_DEVICE
#define QUVCU_KERNEL
#define QUVCU_CONSTANT
#endif

#include <quvcuda/detail/launch_checks.hpp>

#include <cstddef>
#include <tuple>
#include <type_traits>

// QUVCU_DYNAMIC_SHARED(T, name): the block's dynamic shared memory (the size named by the
// launch) as an array `name` of T, in a kernel. Under nvcc it is `extern __shared__ T
// name[]`; on the host backend a pointer to the memory the runtime gives the block.
#if QUVCUDA_BACKEND_CUDA
#define QUVCU_DYNAMIC_SHARED(T, name) extern __shared__ T name[]
#else
#define QUVCU_DYNAMIC_SHARED(T, name) T* const name = ::quvcuda::host::dynamic_shared<T>()
#endif

// QUVCU_DEVICE_CODE is 1 while nvcc compiles the device side of a source, 0 otherwise
// (host code, and everything on the host backend). Library code uses it only where host and
// device must do different things, such as releasing memory of the device heap.
#if defined(__CUDA_ARCH__)
#define QUVCU_DEVICE_CODE 1
#else
#define QUVCU_DEVICE_CODE 0
#endif

namespace quvcuda {

namespace platform {
// True when kernels run on the CPU (host backend). Operations whose grid is fixed by their
// contract use it to pick a traversal that suits the CPU while computing the same values.
constexpr bool kernels_run_on_cpu = !QUVCUDA_BACKEND_CUDA;
// Host threads that run the blocks of a grid (1 on the cuda backend).
int cpu_workers();
}  // namespace platform

namespace detail {
template <class F>
struct kernel_sig;
template <class... KArgs>
struct kernel_sig<void (*)(KArgs...)> {
    static constexpr std::size_t arity = sizeof...(KArgs);
    // What each device thread receives: the arguments converted to the parameter types.
    using params = std::tuple<std::decay_t<KArgs>...>;
};
template <class K, class... Args>
using if_arity = std::enable_if_t<kernel_sig<K>::arity == sizeof...(Args), int>;
}  // namespace detail

#if QUVCUDA_BACKEND_CUDA && defined(__CUDACC__)

namespace detail {
// Every launch form of the cuda backend ends here. Asynchronous, on the default stream; a
// refused configuration shows at the next cudaGetLastError().
template <class... KArgs, class... Args>
void cuda_launch(void (*kernel)(KArgs...), dim3 grid, dim3 block, std::size_t shmem, Args&&... args) {
    detail::check_kernel_parameters<KArgs...>();  // no host-owning parameters
    kernel<<<grid, block, shmem>>>(std::forward<Args>(args)...);
}
}  // namespace detail

#elif QUVCUDA_BACKEND_CUDA

template <class...>
inline constexpr bool launch_needs_nvcc = false;
namespace detail {
// Launching needs nvcc; a plain C++ unit of a cuda build can call the library's
// explicitly instantiated wrappers, but not start kernels itself.
template <class... KArgs, class... Args>
void cuda_launch(void (*)(KArgs...), dim3, dim3, std::size_t, Args&&...) {
    detail::check_kernel_parameters<KArgs...>();  // no host-owning parameters
    static_assert(launch_needs_nvcc<KArgs...>, "quvcuda::launch must be compiled by nvcc on the cuda backend");
}
}  // namespace detail

#else

namespace detail {

template <class Call, class Params>
struct runner {
    using params_t = Params;
    Call call;
    Params* params;
    void one() const { call(*params); }
};

// One row of a block's device threads run directly: threadIdx.x from `from` to n - 1, the
// row's y and z already set. The threads of a row may run as the lanes of SIMD
// instructions, as the threads of a warp do (no thread may rely on another's progress
// without a barrier or an atomic). When the row's global x indices fit in an int, the loop
// counts the global index blockIdx.x * blockDim.x + threadIdx.x itself, so that a kernel
// that indexes with it (in unsigned or int arithmetic) writes consecutive elements the
// compiler can see as such; threadIdx.x is set back to 0 after each thread so that no
// store of it is left for the loop to carry. A thread that reaches a barrier here (thread
// 0 finished without one) fails the block by throwing block_abort, caught within its own
// iteration (no exception may leave a simd loop), as is any other exception a thread lets
// out (host::thread_threw); the threads after it do not run. Only a
// kernel whose calls may throw can fail, and such a loop is not vectorized. Returns false
// when the block has failed.
template <class Runner>
inline bool run_row(const Runner& direct, unsigned from, unsigned n, unsigned base) {
    bool failed = false;
    if (static_cast<unsigned long long>(base) + n <= 2147483647ULL) {
        const int lo = static_cast<int>(base + from), hi = static_cast<int>(base + n);
        if (lo < 0) __builtin_unreachable();
#if defined(_OPENMP) && !defined(__clang__)  // clang refuses `try` in a simd loop
#pragma omp simd
#endif
        for (int g = lo; g < hi; ++g) {
            if (failed) continue;
            threadIdx.x = static_cast<unsigned>(g) - base;
            try {
                direct.one();
            } catch (const host::block_abort&) {
                failed = true;
            } catch (...) {
                host::thread_threw();
                failed = true;
            }
            threadIdx.x = 0;
        }
        return !failed;
    }
    try {
        for (unsigned x = from; x < n; ++x) {
            threadIdx.x = x;
            direct.one();
        }
    } catch (const host::block_abort&) {
        failed = true;
    } catch (...) {
        host::thread_threw();
        failed = true;
    }
    return !failed;
}

// Runs the device threads of the current block: thread 0 through host::block_begin, on a
// fiber; if it finished without reaching a barrier, threads 1 and up here, directly, x
// fastest. Here the kernel is known, so the compiler can inline it into the loop over
// threads; the fiber gets its own copy of the runner, so that `r` stays private to this
// function and what it calls can be propagated as constants.
template <class Runner>
inline void run_block(const Runner& r) {
    Runner for_fiber = r;
    if (host::block_begin(host::block_job{&for_fiber, [](void* c) { static_cast<Runner*>(c)->one(); }})) return;
    // A copy of the arguments whose address nothing else knows: the compiler can keep
    // them in registers across the loop.
    typename Runner::params_t args = *r.params;
    const Runner direct{r.call, &args};
    const dim3 bd = blockDim;
    const unsigned base = blockIdx.x * bd.x;
    for (unsigned z = 0; z < bd.z; ++z)
        for (unsigned y = 0; y < bd.y; ++y) {
            threadIdx.y = y;
            threadIdx.z = z;
            if (!run_row(direct, y == 0 && z == 0 ? 1 : 0, bd.x, base)) return;
        }
}

// An accepted grid: blocks on the caller's thread (one block, or serial mode) or in
// parallel on the runtime's threads.
template <class Call, class Params>
inline void run_grid(const host::launch_config& cfg, host::launch_plan plan, Call call, Params& params) {
    using runner_t = runner<Call, Params>;
    host::kernel_scope running;
    if (plan == host::launch_plan::parallel) {
        runner_t shared_runner{call, &params};
        host::run_parallel(cfg, [](void* c) { run_block(*static_cast<const runner_t*>(c)); }, &shared_runner);
        return;
    }
    const runner_t r{call, &params};
    host::serial_grid grid(cfg);
    const dim3 gd = gridDim;
    for (unsigned z = 0; z < gd.z; ++z)
        for (unsigned y = 0; y < gd.y; ++y)
            for (unsigned x = 0; x < gd.x; ++x) {
                blockIdx = uint3{x, y, z};
                run_block(r);
                if (grid.failed()) return;
            }
}

// Every launch form of the host backend ends here, with the kernel's parameter list K,
// a callable that runs the kernel on a parameter tuple, and the caller's arguments.
template <class K, class Call, class... Args>
inline void host_launch(const host::launch_config& cfg, Call call, Args&&... args) {
    using params_t = typename kernel_sig<K>::params;
    params_t params(std::forward<Args>(args)...);
    const host::launch_plan plan = host::plan_launch(cfg);
    if (plan == host::launch_plan::refused) return;
    if (!launch_arguments_allowed<Args...>(params)) return;  // host-owning types, stray pointers
    run_grid(cfg, plan, call, params);
}

}  // namespace detail

#endif

// ---- Launch forms ----
// launch(kernel, nblocks, nthreads, args...): a one-dimensional grid.
// launch(kernel, dim3 grid, dim3 block, args...) and
// launch(kernel, dim3 grid, dim3 block, size_t dynamic_shared_bytes, args...).
// launch<kernel>(...) with the same argument lists: the kernel is a template argument, so
// that on the host backend the compiler can inline it into the loop over device threads.
// Under nvcc each is kernel<<<grid, block, shmem>>>(args...) on the default stream (a
// refused grid shows at the next cudaGetLastError()). On the host backend the grid runs
// before launch returns; each device thread gets its own copy of the arguments,
// converted to the kernel's parameter types as a real launch does; the configuration is
// checked as a GPU checks it (see quvcuda/host/device.hpp).
#if QUVCUDA_BACKEND_CUDA

template <class... KArgs, class... Args, detail::if_arity<void (*)(KArgs...), Args...> = 0>
void launch(void (*kernel)(KArgs...), int nblocks, int nthreads, Args&&... args) {
    detail::cuda_launch(kernel, dim3(nblocks), dim3(nthreads), 0, std::forward<Args>(args)...);
}
template <class... KArgs, class... Args, detail::if_arity<void (*)(KArgs...), Args...> = 0>
void launch(void (*kernel)(KArgs...), dim3 grid, dim3 block, Args&&... args) {
    detail::cuda_launch(kernel, grid, block, 0, std::forward<Args>(args)...);
}
template <class... KArgs, class... Args, detail::if_arity<void (*)(KArgs...), Args...> = 0>
void launch(void (*kernel)(KArgs...), dim3 grid, dim3 block, std::size_t shmem, Args&&... args) {
    detail::cuda_launch(kernel, grid, block, shmem, std::forward<Args>(args)...);
}
template <auto Kernel, class... Args, detail::if_arity<decltype(Kernel), Args...> = 0>
void launch(int nblocks, int nthreads, Args&&... args) {
    detail::cuda_launch(Kernel, dim3(nblocks), dim3(nthreads), 0, std::forward<Args>(args)...);
}
template <auto Kernel, class... Args, detail::if_arity<decltype(Kernel), Args...> = 0>
void launch(dim3 grid, dim3 block, Args&&... args) {
    detail::cuda_launch(Kernel, grid, block, 0, std::forward<Args>(args)...);
}
template <auto Kernel, class... Args, detail::if_arity<decltype(Kernel), Args...> = 0>
void launch(dim3 grid, dim3 block, std::size_t shmem, Args&&... args) {
    detail::cuda_launch(Kernel, grid, block, shmem, std::forward<Args>(args)...);
}

#else

template <class... KArgs, class... Args, detail::if_arity<void (*)(KArgs...), Args...> = 0>
inline void launch(void (*kernel)(KArgs...), int nblocks, int nthreads, Args&&... args) {
    detail::host_launch<void (*)(KArgs...)>(
        host::launch_config(nblocks, nthreads), [kernel](auto& p) { std::apply(kernel, p); }, std::forward<Args>(args)...);
}
template <class... KArgs, class... Args, detail::if_arity<void (*)(KArgs...), Args...> = 0>
inline void launch(void (*kernel)(KArgs...), dim3 grid, dim3 block, Args&&... args) {
    detail::host_launch<void (*)(KArgs...)>(
        host::launch_config(grid, block), [kernel](auto& p) { std::apply(kernel, p); }, std::forward<Args>(args)...);
}
template <class... KArgs, class... Args, detail::if_arity<void (*)(KArgs...), Args...> = 0>
inline void launch(void (*kernel)(KArgs...), dim3 grid, dim3 block, std::size_t shmem, Args&&... args) {
    detail::host_launch<void (*)(KArgs...)>(
        host::launch_config(grid, block, shmem), [kernel](auto& p) { std::apply(kernel, p); }, std::forward<Args>(args)...);
}

namespace detail {
// Calls the kernel by name, not through a pointer, so that it can be inlined.
template <auto Kernel>
struct static_call {
    template <class Tuple>
    void operator()(Tuple& t) const {
        std::apply([](auto&... a) { Kernel(a...); }, t);
    }
};
}  // namespace detail

template <auto Kernel, class... Args, detail::if_arity<decltype(Kernel), Args...> = 0>
inline void launch(int nblocks, int nthreads, Args&&... args) {
    detail::host_launch<decltype(Kernel)>(host::launch_config(nblocks, nthreads), detail::static_call<Kernel>{},
                                          std::forward<Args>(args)...);
}
template <auto Kernel, class... Args, detail::if_arity<decltype(Kernel), Args...> = 0>
inline void launch(dim3 grid, dim3 block, Args&&... args) {
    detail::host_launch<decltype(Kernel)>(host::launch_config(grid, block), detail::static_call<Kernel>{},
                                          std::forward<Args>(args)...);
}
template <auto Kernel, class... Args, detail::if_arity<decltype(Kernel), Args...> = 0>
inline void launch(dim3 grid, dim3 block, std::size_t shmem, Args&&... args) {
    detail::host_launch<decltype(Kernel)>(host::launch_config(grid, block, shmem), detail::static_call<Kernel>{},
                                          std::forward<Args>(args)...);
}

#endif

#if QUVCUDA_BACKEND_CUDA
inline int platform::cpu_workers() { return 1; }
#else
inline int platform::cpu_workers() { return host::num_threads(); }
#endif

}  // namespace quvcuda
