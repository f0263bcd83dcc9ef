// SPDX-License-Identifier: Apache-2.0
// What quvcc turns the CUDA-only syntax of a user's .cu file into on the host backend.
//
//  * A launch `kernel<<<grid, block[, shmem[, stream]]>>>(args...)` becomes
//    `::quvcuda::host::chevron_launch(kernel, grid, block[, shmem[, stream]])(args...)`: the
//    configuration is taken first, as the GPU's runtime takes it, then the call runs the grid
//    through quvcuda::launch on that stream (the same checks of the configuration and of the
//    arguments, the same error reporting, the same queueing in the deferred stream mode).
//  * `extern __shared__ T name[];` in a function becomes what QUVCU_DYNAMIC_SHARED(T, name)
//    is here: a pointer to the dynamic shared memory of the running block. At namespace scope
//    it becomes a dynamic_shared_array<T>, which reads that memory wherever it is used.
//
// quvcc includes this header at the top of every file it translates, so a .cu file needs no
// include of the library to use the runtime, and with it quvcuda/host/global_minmax.hpp, the
// toolkit's global min and max that nvcc declares in every .cu file.
#pragma once

#include <quvcuda/platform.hpp>

#if QUVCUDA_BACKEND_CUDA
#error "quvcuda/host/chevron.hpp is the host backend's launch form; nvcc compiles the launch syntax itself"
#endif

#include <cstddef>
#include <utility>

namespace quvcuda::host {

// cudaSuccess for stream 0 and for a stream that is live; cudaErrorInvalidResourceHandle,
// recorded as the calling thread's last error, for any other handle.
cudaError_t check_launch_stream(cudaStream_t stream);

// A launch whose configuration is set; calling it with the kernel's arguments runs the grid.
template <class... KArgs>
class chevron_call {
public:
    chevron_call(void (*kernel)(KArgs...), dim3 grid, dim3 block, std::size_t shmem, cudaStream_t stream)
        : kernel_(kernel), grid_(grid), block_(block), shmem_(shmem), stream_(stream) {}

    // A launch on a stream that is not live is refused (the error shows at the next
    // cudaGetLastError()) and runs nothing.
    template <class... Args>
    void operator()(Args&&... args) const {
        // The number and the types of the arguments, each refusal one line (the shared-memory
        // size is in the configuration, so no reading of the arguments is ambiguous here).
        if constexpr (::quvcuda::detail::check_kernel_arguments<void (*)(KArgs...), Args...>()) {
            if (check_launch_stream(stream_) != cudaSuccess) return;
            ::quvcuda::launch(kernel_, grid_, block_, ::quvcuda::on_stream(stream_), shmem_, std::forward<Args>(args)...);
        }
    }

private:
    void (*kernel_)(KArgs...);
    dim3 grid_, block_;
    std::size_t shmem_;
    cudaStream_t stream_;
};

// The configuration of a launch, in the order and with the defaults of the launch syntax.
template <class... KArgs>
inline chevron_call<KArgs...> chevron_launch(void (*kernel)(KArgs...), dim3 grid, dim3 block, std::size_t shmem = 0,
                                             cudaStream_t stream = 0) {
    return chevron_call<KArgs...>(kernel, grid, block, shmem, stream);
}

// `extern __shared__ T name[]` at namespace scope: every use reads the dynamic shared memory
// of the block running at that moment.
template <class T>
struct dynamic_shared_array {
    operator T*() const { return dynamic_shared<T>(); }
    T& operator[](std::size_t i) const { return dynamic_shared<T>()[i]; }
};

}  // namespace quvcuda::host
