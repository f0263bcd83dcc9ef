// The one place that knows which backend this build targets.
//
//  * QUVCU_HOSTDEV / QUVCU_DEVICE / QUVCU_KERNEL / QUVCU_CONSTANT: the qualifiers the library
//    uses instead of the CUDA keywords.
//  * The CUDA runtime API: <cuda_runtime.h> on the cuda backend, the CPU runtime of
//    quvcuda/host/runtime.hpp on the host backend. Code above this header calls the CUDA
//    runtime names and reads threadIdx / blockIdx / blockDim / gridDim unchanged.
//  * quvcuda::launch(kernel, nblocks, nthreads, args...): the only way the library starts
//    a kernel; it checks the kernel's arguments first (quvcuda/detail/launch_checks.hpp).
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

#include <tuple>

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

// Starts kernel on nblocks blocks of nthreads threads (x dimension only) on the default
// stream. Asynchronous; a refused grid shows at the next cudaGetLastError().
template <class... KArgs, class... Args>
void launch(void (*kernel)(KArgs...), int nblocks, int nthreads, Args&&... args) {
    detail::check_kernel_parameters<KArgs...>();  // no host-owning parameters
    kernel<<<nblocks, nthreads>>>(std::forward<Args>(args)...);
}

#elif QUVCUDA_BACKEND_CUDA

template <class...>
inline constexpr bool launch_needs_nvcc = false;
// Launching needs nvcc; a plain C++ unit of a cuda build can call the library's
// explicitly instantiated wrappers, but not start kernels itself.
template <class... KArgs, class... Args>
void launch(void (*)(KArgs...), int, int, Args&&...) {
    detail::check_kernel_parameters<KArgs...>();  // no host-owning parameters
    static_assert(launch_needs_nvcc<KArgs...>, "quvcuda::launch must be compiled by nvcc on the cuda backend");
}

#else

// Runs the grid on the CPU before returning: blocks in parallel on the host runtime's
// threads, the threads of one block one after another. Each device thread gets its own
// copy of the arguments, converted to the kernel's parameter types as a real launch does.
// Grids that run on the caller's thread (serial mode, tiny grids) are looped here, where
// the kernel is known, so the compiler can inline it into the loop over threads.
template <class... KArgs, class... Args>
inline void launch(void (*kernel)(KArgs...), int nblocks, int nthreads, Args&&... args) {
    static_assert(sizeof...(KArgs) == sizeof...(Args), "wrong number of kernel arguments");
    using params_t = std::tuple<std::decay_t<KArgs>...>;
    params_t params(std::forward<Args>(args)...);
    host::launch_plan plan = host::plan_launch(nblocks, nthreads);
    if (plan == host::launch_plan::refused) return;
    if (!detail::launch_arguments_allowed<Args...>(params)) return;  // host-owning types, stray pointers
    host::kernel_scope running;
    if (plan == host::launch_plan::inline_serial) {
        const unsigned nb = static_cast<unsigned>(nblocks), nt = static_cast<unsigned>(nthreads);
        blockDim = dim3(nt);
        gridDim = dim3(nb);
        blockIdx = uint3{0, 0, 0};
        threadIdx = uint3{0, 0, 0};
        for (unsigned b = 0; b < nb; ++b) {
            blockIdx.x = b;
            for (unsigned t = 0; t < nt; ++t) {
                threadIdx.x = t;
                std::apply(kernel, params);
            }
        }
        return;
    }
    struct frame {
        void (*kernel)(KArgs...);
        params_t* params;
    } f{kernel, &params};
    host::run_parallel(
        nblocks, nthreads,
        [](void* ctx, unsigned nthr) {
            frame& fr = *static_cast<frame*>(ctx);
            for (unsigned t = 0; t < nthr; ++t) {
                threadIdx = uint3{t, 0, 0};
                std::apply(fr.kernel, *fr.params);
            }
        },
        &f);
}

#endif

#if QUVCUDA_BACKEND_CUDA
inline int platform::cpu_workers() { return 1; }
#else
inline int platform::cpu_workers() { return host::num_threads(); }
#endif

}  // namespace quvcuda
