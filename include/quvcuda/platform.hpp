// SPDX-License-Identifier: Apache-2.0
// The one place that knows which backend this build targets.
//
//  * QUVCU_HOSTDEV / QUVCU_DEVICE / QUVCU_KERNEL / QUVCU_CONSTANT: the qualifiers the library
//    uses instead of the CUDA keywords.
//  * The CUDA runtime API: <cuda_runtime.h> on the cuda backend, the CPU runtime of
//    quvcuda/host/ on the host backend (runtime.hpp the calls, device.hpp the device
//    language, launch.hpp the launch machinery). Code above this header calls the CUDA
//    runtime names and reads threadIdx / blockIdx / blockDim / gridDim unchanged.
//  * quvcuda::launch(kernel, nblocks, nthreads, args...): the only way the library starts
//    a kernel; also launch(kernel, dim3, dim3[, on_stream(s)][, shmem], args...) and
//    launch<kernel>(...) for users' kernels, and QUVCU_DYNAMIC_SHARED for dynamic shared
//    memory. Every form checks the kernel's arguments first (quvcuda/detail/launch_checks.hpp).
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
// Kernels are host code on this backend: __CUDA_ARCH__ is never defined (see
// quvcuda/host/device.hpp); code that must tell the backends apart tests this.
#ifndef QUVCUDA_HOST_BACKEND
#define QUVCUDA_HOST_BACKEND 1
#endif
#include <quvcuda/host/runtime.hpp>
#include <quvcuda/host/device.hpp>
#include <quvcuda/host/launch.hpp>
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
// name[]`; on the host backend a pointer to the memory the runtime gives the block. As
// under nvcc, one name takes one element type in a namespace: a second type under the same
// name does not compile.
#if QUVCUDA_BACKEND_CUDA
#define QUVCU_DYNAMIC_SHARED(T, name) extern __shared__ T name[]
#else
#define QUVCU_DYNAMIC_SHARED(T, name)                                                   \
    [[maybe_unused]] extern ::quvcuda::host::dynamic_shared_tag<T> quvcu_dynamic_shared_##name; \
    T* const name = ::quvcuda::host::dynamic_shared<T>()
#endif

// QUVCU_FRESH_SHARED(name), as the statement after a static `__shared__` declaration in a
// kernel: on the host backend the variable, a per-worker static that would otherwise keep
// what the worker's previous block left in it, is made fresh once per block by the first
// thread that passes (all-ones bytes in strict memory mode, undefined under the
// initialisation check), as dynamic shared memory is. Under nvcc it does nothing.
#if QUVCUDA_BACKEND_CUDA
#define QUVCU_FRESH_SHARED(name) ((void)0)
#else
#define QUVCU_FRESH_SHARED(name)                                                        \
    do {                                                                                \
        static thread_local unsigned long long quvcu_fresh_seen_ = 0;                   \
        ::quvcuda::host::fresh_shared_at_block_start(&(name), sizeof(name), &quvcu_fresh_seen_); \
    } while (0)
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

#if QUVCUDA_BACKEND_CUDA && defined(__CUDACC__)

namespace detail {
// Every launch form of the cuda backend ends here. Asynchronous, on the given stream; a
// refused configuration shows at the next cudaGetLastError().
template <class... KArgs, class... Args>
void cuda_launch(void (*kernel)(KArgs...), dim3 grid, dim3 block, cudaStream_t stream, std::size_t shmem,
                 Args&&... args) {
    detail::check_kernel_parameters<KArgs...>();  // parameters a GPU cannot take, at compile time
    if constexpr (detail::kernel_parameters_ok<KArgs...>)
        kernel<<<grid, block, shmem, stream>>>(std::forward<Args>(args)...);
}
}  // namespace detail

#elif QUVCUDA_BACKEND_CUDA

template <class...>
inline constexpr bool launch_needs_nvcc = false;
namespace detail {
// Launching needs nvcc; a plain C++ unit of a cuda build can call the library's
// explicitly instantiated wrappers, but not start kernels itself.
template <class... KArgs, class... Args>
void cuda_launch(void (*)(KArgs...), dim3, dim3, cudaStream_t, std::size_t, Args&&...) {
    detail::check_kernel_parameters<KArgs...>();  // parameters a GPU cannot take, at compile time
    static_assert(launch_needs_nvcc<KArgs...>, "quvcuda::launch must be compiled by nvcc on the cuda backend");
}
}  // namespace detail

#endif

// The stream a launch runs on: launch(kernel, grid, block, on_stream(s), [shmem,] args...).
// A type of its own, made explicitly, so that no kernel argument is taken for a stream nor a
// stream for a kernel argument; without it a launch runs on stream 0.
struct on_stream {
    cudaStream_t stream;
    explicit on_stream(cudaStream_t s) : stream(s) {}
};

namespace detail {

template <class T>
inline constexpr bool is_stream_argument = std::is_same_v<std::remove_cv_t<std::remove_reference_t<T>>, on_stream>;

template <class K>
struct takes_stream_parameter;
template <class... KArgs>
struct takes_stream_parameter<void (*)(KArgs...)>
    : std::bool_constant<(is_stream_argument<std::decay_t<KArgs>> || ...)> {};

template <class... Args>
constexpr bool starts_with_stream() {
    if constexpr (sizeof...(Args) == 0)
        return false;
    else
        return is_stream_argument<std::tuple_element_t<0, std::tuple<Args...>>>;
}

template <class K, class Start, class... Args>
inline void read_after_stream(Start& start, on_stream s, Args&&... args) {
    read_launch_arguments<K>([&](std::size_t shmem, auto&&... a) { start(s.stream, shmem, std::forward<decltype(a)>(a)...); },
                             std::forward<Args>(args)...);
}

// Every launch form reads what follows the block size here: an on_stream first is the
// stream, the rest is read by read_launch_arguments; start(stream, shared_bytes,
// kernel_args...) is called for an accepted reading.
template <class K, class Start, class... Args>
inline void read_stream_and_arguments(Start&& start, Args&&... args) {
    static_assert(!takes_stream_parameter<K>::value,
                  "quvcuda::launch: a kernel parameter of type quvcuda::on_stream could be read as the launch's "
                  "stream; give the kernel the cudaStream_t itself");
    if constexpr (!takes_stream_parameter<K>::value) {
        if constexpr (starts_with_stream<Args...>())
            read_after_stream<K>(start, std::forward<Args>(args)...);
        else
            read_launch_arguments<K>(
                [&](std::size_t shmem, auto&&... a) { start(cudaStream_t(0), shmem, std::forward<decltype(a)>(a)...); },
                std::forward<Args>(args)...);
    }
}

}  // namespace detail

// ---- Launch forms ----
// launch(kernel, nblocks, nthreads, args...): a one-dimensional grid.
// launch(kernel, dim3 grid, dim3 block, args...) and
// launch(kernel, dim3 grid, dim3 block, dynamic_shared_bytes, args...), the size an integer.
// Each form also takes on_stream(s) right after the block size (before any shared-memory
// size): the launch runs on stream s, checked as the launch syntax checks it.
// launch<kernel>(...) with the same argument lists: the kernel is a template argument, so
// that on the host backend the compiler can inline it into the loop over device threads.
// Which list is meant is decided by the number of arguments (see
// quvcuda/detail/launch_checks.hpp): as many as the kernel's parameters, or one more with
// an integer first for the shared-memory size (the one-dimensional form takes it too). A
// list that could be either, an integer first and as many arguments as parameters where the
// kernel's last parameter may have a default, is refused at compile time, as are a wrong
// number of arguments and an argument that does not convert to its parameter, each with a
// one-line message.
// Under nvcc each is kernel<<<grid, block, shmem, stream>>>(args...) (a refused grid shows at
// the next cudaGetLastError()). On the host backend the grid runs before launch returns,
// except on a stream other than 0 in the deferred mode of quvcuda/host/runtime.hpp, where it
// is queued with a copy of its arguments; each device thread gets its own copy of the arguments,
// converted to the kernel's parameter types as a real launch does; the configuration is
// checked as a GPU checks it (see quvcuda/host/launch.hpp).
#if QUVCUDA_BACKEND_CUDA

template <class... KArgs, class... Args>
void launch(void (*kernel)(KArgs...), int nblocks, int nthreads, Args&&... args) {
    detail::read_stream_and_arguments<void (*)(KArgs...)>(
        [&](cudaStream_t stream, std::size_t shmem, auto&&... a) {
            detail::cuda_launch(kernel, dim3(nblocks), dim3(nthreads), stream, shmem, std::forward<decltype(a)>(a)...);
        },
        std::forward<Args>(args)...);
}
template <class... KArgs, class... Args>
void launch(void (*kernel)(KArgs...), dim3 grid, dim3 block, Args&&... args) {
    detail::read_stream_and_arguments<void (*)(KArgs...)>(
        [&](cudaStream_t stream, std::size_t shmem, auto&&... a) {
            detail::cuda_launch(kernel, grid, block, stream, shmem, std::forward<decltype(a)>(a)...);
        },
        std::forward<Args>(args)...);
}
template <auto Kernel, class... Args>
void launch(int nblocks, int nthreads, Args&&... args) {
    launch(Kernel, nblocks, nthreads, std::forward<Args>(args)...);
}
template <auto Kernel, class... Args>
void launch(dim3 grid, dim3 block, Args&&... args) {
    launch(Kernel, grid, block, std::forward<Args>(args)...);
}

#else

namespace detail {
template <class... KArgs>
struct pointer_call {
    void (*kernel)(KArgs...);
    template <class Tuple>
    void operator()(Tuple& t) const {
        std::apply(kernel, t);
    }
};
template <class K, class Call, class... Args>
inline void host_launch_read(host::launch_config cfg, Call call, Args&&... args) {
    read_stream_and_arguments<K>(
        [&](cudaStream_t stream, std::size_t shmem, auto&&... a) {
            cfg.stream = stream;
            cfg.shared_bytes = shmem;
            host_launch<K>(cfg, call, std::forward<decltype(a)>(a)...);
        },
        std::forward<Args>(args)...);
}
}  // namespace detail

template <class... KArgs, class... Args>
inline void launch(void (*kernel)(KArgs...), int nblocks, int nthreads, Args&&... args) {
    detail::host_launch_read<void (*)(KArgs...)>(host::launch_config(nblocks, nthreads, detail::kernel_address(kernel)),
                                                 detail::pointer_call<KArgs...>{kernel}, std::forward<Args>(args)...);
}
template <class... KArgs, class... Args>
inline void launch(void (*kernel)(KArgs...), dim3 grid, dim3 block, Args&&... args) {
    detail::host_launch_read<void (*)(KArgs...)>(host::launch_config(grid, block, 0, detail::kernel_address(kernel)),
                                                 detail::pointer_call<KArgs...>{kernel}, std::forward<Args>(args)...);
}

template <auto Kernel, class... Args>
inline void launch(int nblocks, int nthreads, Args&&... args) {
    detail::host_launch_read<decltype(Kernel)>(host::launch_config(nblocks, nthreads, detail::kernel_address(Kernel)),
                                               detail::static_call<Kernel>{}, std::forward<Args>(args)...);
}
template <auto Kernel, class... Args>
inline void launch(dim3 grid, dim3 block, Args&&... args) {
    detail::host_launch_read<decltype(Kernel)>(host::launch_config(grid, block, 0, detail::kernel_address(Kernel)),
                                               detail::static_call<Kernel>{}, std::forward<Args>(args)...);
}

#endif

#if QUVCUDA_BACKEND_CUDA
inline int platform::cpu_workers() { return 1; }
#else
inline int platform::cpu_workers() { return host::num_threads(); }
#endif

}  // namespace quvcuda

#if !QUVCUDA_BACKEND_CUDA
namespace quvcuda::detail {
template <class... KArgs, std::size_t... I>
inline void launch_from_pointers(void (*func)(KArgs...), dim3 grid, dim3 block, void** args, std::size_t shmem,
                                 cudaStream_t stream, std::index_sequence<I...>) {
    launch(func, grid, block, on_stream(stream), shmem, *static_cast<std::decay_t<KArgs>*>(args[I])...);
}
}  // namespace quvcuda::detail

// The runtime's launch call with the kernel's arguments as an array of pointers, each to an
// argument of its parameter's type: a launch of func on the stream, whose refusal (the
// configuration, the stream, as for the launch syntax) it returns and records; a kernel
// that fails while it runs reports at the next synchronisation. The host backend needs the
// kernel's type: func is the kernel itself, not a void pointer to it. A null args for a
// kernel with parameters: cudaErrorInvalidValue, nothing launched (not recorded).
template <class... KArgs>
inline cudaError_t cudaLaunchKernel(void (*func)(KArgs...), dim3 grid, dim3 block, void** args,
                                    std::size_t shmem = 0, cudaStream_t stream = 0) {
    if (sizeof...(KArgs) > 0 && args == nullptr) return cudaErrorInvalidValue;
    ::quvcuda::detail::launch_from_pointers(func, grid, block, args, shmem, stream, std::index_sequence_for<KArgs...>{});
    return ::quvcuda::host::launch_refusal();
}
namespace quvcuda::detail {
template <class T>
inline constexpr bool launch_kernel_needs_its_type = false;
}
// The kernel as a void pointer: refused at compile time with that reason.
template <class T = void>
inline cudaError_t cudaLaunchKernel(const void*, dim3, dim3, void**, std::size_t = 0, cudaStream_t = 0) {
    static_assert(::quvcuda::detail::launch_kernel_needs_its_type<T>,
                  "cudaLaunchKernel on the host backend takes the kernel itself (its parameter types unpack the "
                  "argument pointers), not a void pointer to it");
    return cudaErrorInvalidDeviceFunction;
}
#endif

