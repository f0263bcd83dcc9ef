// Host runtime, device queries: the properties and the memory figures of the emulated
// device.
#include "internal.hpp"

#include <quvcuda/host/device.hpp>

#include <cstring>

using quvcuda::host::internal::record;

// Declared in quvcuda/host/device.hpp; defined here so that it is no constant expression.
extern const int warpSize = quvcuda::host::warp_size;

cudaError_t cudaMemGetInfo(std::size_t* free, std::size_t* total) {
    if (free == nullptr || total == nullptr) return record(cudaErrorInvalidValue);
    const std::size_t used = quvcuda::host::live_bytes();
    *total = quvcuda::host::max_allocation;
    *free = used < *total ? *total - used : 0;
    return cudaSuccess;
}

cudaError_t cudaGetDeviceProperties(cudaDeviceProp* prop, int device) {
    if (prop == nullptr) return record(cudaErrorInvalidValue);
    int count = 0;
    cudaGetDeviceCount(&count);
    if (device < 0 || device >= count) return record(cudaErrorInvalidDevice);
    cudaDeviceProp p{};
    std::strncpy(p.name, "quvcuda host device", sizeof p.name - 1);
    p.totalGlobalMem = quvcuda::host::max_allocation;
    p.sharedMemPerBlock = quvcuda::host::max_dynamic_shared_bytes;
    p.warpSize = quvcuda::host::warp_size;
    p.maxThreadsPerBlock = quvcuda::host::max_threads_per_block;
    for (int d = 0; d < 3; ++d) {
        p.maxThreadsDim[d] = quvcuda::host::max_block_dim[d];
        p.maxGridSize[d] = quvcuda::host::max_grid_dim[d];
    }
    p.multiProcessorCount = quvcuda::host::num_threads();
    p.major = 7;
    p.minor = 5;
    *prop = p;
    return cudaSuccess;
}
