// The one place that knows which backend this build targets.
//
//  * QUVCU_HOSTDEV / QUVCU_DEVICE / QUVCU_KERNEL: the qualifiers the library uses instead of
//    the CUDA keywords.
//  * The CUDA runtime API: <cuda_runtime.h> on the cuda backend, the CPU runtime of
//    quvcuda/host/runtime.hpp on the host backend. Code above this header calls the CUDA
//    runtime names and reads threadIdx / blockIdx / blockDim / gridDim unchanged.
//  * quvcuda::launch(kernel, nblocks, nthreads, args...): the only way the library starts
//    a kernel.
#pragma once

#include <quvcuda/config.hpp>

#include <utility>

#if QUVCUDA_BACKEND_CUDA
#include <cuda_runtime.h>
#if defined(__CUDACC__)
#define QUVCU_HOSTDEV __host__ __device__
#define QUVCU_DEVICE __device__
#define QUVCU_KERNEL __global__
#else
// A plain C++ translation unit of a cuda-backend program: only host code exists here.
#define QUVCU_HOSTDEV
#define QUVCU_DEVICE
#define QUVCU_KERNEL
#endif
#else
#if defined(__CUDACC__)
#error "This quvcuda was configured with QUVCUDA_BACKEND=host; compile its users with a C++ compiler or reconfigure with QUVCUDA_BACKEND=cuda"
#endif
#include <quvcuda/host/runtime.hpp>
#define QUVCU_HOSTDEV
#define QUVCU_DEVICE
#define QUVCU_KERNEL
#endif

namespace quvcuda {

#if QUVCUDA_BACKEND_CUDA && defined(__CUDACC__)

// Starts kernel on nblocks blocks of nthreads threads (x dimension only) on the default
// stream. Asynchronous; a refused grid shows at the next cudaGetLastError().
template <class... KArgs, class... Args>
void launch(void (*kernel)(KArgs...), int nblocks, int nthreads, Args&&... args) {
    kernel<<<nblocks, nthreads>>>(std::forward<Args>(args)...);
}

#elif QUVCUDA_BACKEND_CUDA

template <class...>
inline constexpr bool launch_needs_nvcc = false;
// Launching needs nvcc; a plain C++ unit of a cuda build can call the library's
// explicitly instantiated wrappers, but not start kernels itself.
template <class... KArgs, class... Args>
void launch(void (*)(KArgs...), int, int, Args&&...) {
    static_assert(launch_needs_nvcc<KArgs...>, "quvcuda::launch must be compiled by nvcc on the cuda backend");
}

#else

// Runs the grid on the CPU before returning: blocks in parallel on the host runtime's
// threads, the threads of one block one after another. Each device thread gets its own
// copy of the arguments, converted to the kernel's parameter types as a real launch does.
template <class... KArgs, class... Args>
void launch(void (*kernel)(KArgs...), int nblocks, int nthreads, Args&&... args) {
    static_assert(sizeof...(KArgs) == sizeof...(Args), "wrong number of kernel arguments");
    struct frame {
        void (*kernel)(KArgs...);
        std::tuple<std::decay_t<KArgs>...> params;
    } f{kernel, std::tuple<std::decay_t<KArgs>...>(std::forward<Args>(args)...)};
    host::launch_grid(
        nblocks, nthreads,
        [](void* ctx, unsigned nthr) {
            frame& fr = *static_cast<frame*>(ctx);
            for (unsigned t = 0; t < nthr; ++t) {
                threadIdx.x = t;
                std::apply([&](auto const&... p) { fr.kernel(p...); }, fr.params);
            }
        },
        &f);
}

#endif

}  // namespace quvcuda
