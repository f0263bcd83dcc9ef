// SPDX-License-Identifier: Apache-2.0
// Host runtime, device queries: the properties, attributes and memory figures of the
// emulated device, a device of compute capability 7.5 bounded by the machine.
#include "internal.hpp"

#include <quvcuda/host/device.hpp>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

using quvcuda::host::internal::record;

// Declared in quvcuda/host/device.hpp; defined here so that it is no constant expression.
extern const int warpSize = quvcuda::host::warp_size;

namespace {

// A field of /proc/meminfo in bytes ("MemTotal", "MemAvailable"), or 0 when it cannot be read.
std::size_t meminfo_bytes(const char* field) {
    // The file is opened and scanned anew on each call, so MemAvailable is current. A missing
    // field, like a file that cannot be opened, ends as 0, which the callers take as the sign to
    // use their sysconf fallback.
    std::FILE* f = std::fopen("/proc/meminfo", "r");
    if (f == nullptr) return 0;
    char line[256];
    const std::size_t n = std::strlen(field);
    std::size_t bytes = 0;
    while (std::fgets(line, sizeof line, f) != nullptr) {
        // The colon check makes the match exact, so a longer field name that merely starts with
        // the same letters is passed over. Reading line[n] is in bounds because the n characters
        // before it have just matched.
        if (std::strncmp(line, field, n) == 0 && line[n] == ':') {
            // strtoull skips the padding after the colon and stops at the unit: "MemTotal:   16384
            // kB" gives 16384 * 1024 = 16777216 bytes.
            bytes = static_cast<std::size_t>(std::strtoull(line + n + 1, nullptr, 10)) * 1024;  // in kB
            break;
        }
    }
    std::fclose(f);
    return bytes;
}

std::size_t pages_bytes(int name) {
    // sysconf returns -1 for a figure it cannot give. Both values are tested while still signed,
    // since a -1 cast to size_t would become an enormous size. 1000 pages of 4096 bytes give
    // 4096000.
    const long pages = sysconf(name), page = sysconf(_SC_PAGESIZE);
    return pages > 0 && page > 0 ? static_cast<std::size_t>(pages) * static_cast<std::size_t>(page) : 0;
}

// Physical memory in bytes, from /proc/meminfo first and the page count second; still 0 when
// neither source answers.
std::size_t machine_total() {
    const std::size_t t = meminfo_bytes("MemTotal");
    return t != 0 ? t : pages_bytes(_SC_PHYS_PAGES);
}

std::size_t machine_available() {
    const std::size_t a = meminfo_bytes("MemAvailable");
    return a != 0 ? a : pages_bytes(_SC_AVPHYS_PAGES);
}

int last_level_cache_bytes() {
    // The order matters: level 3 is asked first and level 2 counts only when level 3 is unknown.
    // sysconf may answer 0 or -1 for a cache it does not know, and a size beyond int is passed
    // over too, so the result is a positive int or the default.
    for (int name : {_SC_LEVEL3_CACHE_SIZE, _SC_LEVEL2_CACHE_SIZE}) {
        const long b = sysconf(name);
        if (b > 0 && b <= 0x7fffffffL) return static_cast<int>(b);
    }
    return quvcuda::host::default_l2_cache_bytes;
}

// The processors' highest clock in kHz.
int clock_rate_khz() {
    if (std::FILE* f = std::fopen("/sys/devices/system/cpu/cpu0/cpufreq/cpuinfo_max_freq", "r")) {
        long khz = 0;
        const bool read = std::fscanf(f, "%ld", &khz) == 1;
        std::fclose(f);
        // cpufreq already reports kHz, so no scaling is needed, only the check that the value fits
        // an int.
        if (read && khz > 0 && khz <= 0x7fffffffL) return static_cast<int>(khz);
    }
    if (std::FILE* f = std::fopen("/proc/cpuinfo", "r")) {
        char line[256];
        double mhz = 0;
        while (std::fgets(line, sizeof line, f) != nullptr) {
            double m = 0;
            if (std::strncmp(line, "cpu MHz", 7) == 0) {
                const char* colon = std::strchr(line, ':');
                // /proc/cpuinfo has one such line per processor, and their clocks can differ at
                // any moment, so the largest is kept.
                if (colon != nullptr && std::sscanf(colon + 1, "%lf", &m) == 1 && m > mhz) mhz = m;
            }
        }
        std::fclose(f);
        // The upper bound keeps the product below 2.0e9, inside int; a larger double would make
        // the cast undefined. 2400.5 MHz becomes 2400500 kHz.
        if (mhz > 0 && mhz < 2.0e6) return static_cast<int>(mhz * 1000.0);
    }
    return quvcuda::host::default_clock_rate_khz;
}

// The count is asked for on each call because set_device_count() can change it while the program
// runs. With a count of 2, devices 0 and 1 pass, while -1 and 2 do not.
bool valid_device(int device) {
    int count = 0;
    cudaGetDeviceCount(&count);
    return device >= 0 && device < count;
}

// The device's properties; totalGlobalMem (which costs a read of /proc/meminfo) only when
// asked for.
cudaDeviceProp properties(bool with_memory) {
    namespace qh = quvcuda::host;
    // The braces value-initialise the whole structure, so fields not assigned below hold a defined
    // value when cudaDeviceGetAttribute reads them.
    cudaDeviceProp p{};
    // Copying at most size - 1 characters leaves the last byte as initialised, which keeps the
    // name terminated.
    std::strncpy(p.name, "quvcuda host device", sizeof p.name - 1);
    p.totalGlobalMem = with_memory ? machine_total() : 0;
    p.sharedMemPerBlock = qh::max_dynamic_shared_bytes;
    p.regsPerBlock = qh::regs_per_block;
    p.warpSize = qh::warp_size;
    p.memPitch = qh::max_pitch_bytes;
    p.maxThreadsPerBlock = qh::max_threads_per_block;
    for (int d = 0; d < 3; ++d) {
        p.maxThreadsDim[d] = qh::max_block_dim[d];
        p.maxGridSize[d] = qh::max_grid_dim[d];
    }
    p.totalConstMem = qh::total_constant_bytes;
    p.major = qh::compute_capability_major;
    p.minor = qh::compute_capability_minor;
    p.textureAlignment = qh::texture_alignment;
    p.texturePitchAlignment = qh::pitch_alignment;
    p.managedMemory = 1;
    p.multiProcessorCount = qh::num_threads();
    p.integrated = 1;
    p.canMapHostMemory = 1;
    p.concurrentKernels = 1;
    p.unifiedAddressing = 1;
    p.memoryBusWidth = qh::memory_bus_width_bits;
    // This is the host's last cache level, so it may be the size of a level 3 cache despite the
    // field's name.
    p.l2CacheSize = last_level_cache_bytes();
    p.maxThreadsPerMultiProcessor = qh::max_threads_per_multiprocessor;
    p.globalL1CacheSupported = 1;
    p.localL1CacheSupported = 1;
    p.sharedMemPerMultiprocessor = qh::shared_bytes_per_multiprocessor;
    p.regsPerMultiprocessor = qh::regs_per_multiprocessor;
    p.sharedMemPerBlockOptin = qh::max_dynamic_shared_bytes_optin;
    p.maxBlocksPerMultiProcessor = qh::max_blocks_per_multiprocessor;
    return p;
}

// Saturates instead of wrapping, for size_t properties returned through an int: 3221225472 becomes
// 2147483647, where a plain cast would give a negative number.
int clamp_int(std::size_t v) { return v > 0x7fffffffu ? 0x7fffffff : static_cast<int>(v); }

}  // namespace

namespace quvcuda::host::internal {
std::size_t device_memory_total() {
    // Initialisation of a function-local static is thread-safe, so concurrent first callers share
    // one read. cudaMemGetInfo does not use this cached figure.
    static const std::size_t total = machine_total();  // read once: the machine's memory does not change
    return total;
}
}  // namespace quvcuda::host::internal

cudaError_t cudaMemGetInfo(std::size_t* free, std::size_t* total) {
    // Both pointers are checked before either is written, so a refused call changes neither.
    if (free == nullptr || total == nullptr) return record(cudaErrorInvalidValue);
    const std::size_t used = quvcuda::host::live_bytes();
    const std::size_t t = machine_total(), avail = machine_available();
    // The two figures come from separate reads and may come from different sources, so the
    // available one is capped at the total. The comparison with used then prevents unsigned
    // wrap-around: with 10 available, 3 used leaves 7 and 12 used leaves 0.
    const std::size_t a = avail < t ? avail : t;
    *total = t;
    *free = used < a ? a - used : 0;
    return cudaSuccess;
}

cudaError_t cudaGetDeviceProperties(cudaDeviceProp* prop, int device) {
    // A null pointer is reported ahead of a bad device number, and *prop stays untouched on either
    // error. Sticky device errors are not consulted, so a faulted device still answers.
    if (prop == nullptr) return record(cudaErrorInvalidValue);
    if (!valid_device(device)) return record(cudaErrorInvalidDevice);
    *prop = properties(true);
    return cudaSuccess;
}

cudaError_t cudaDeviceGetAttribute(int* value, cudaDeviceAttr attr, int device) {
    if (value == nullptr) return record(cudaErrorInvalidValue);
    if (!valid_device(device)) return record(cudaErrorInvalidDevice);
    const cudaDeviceProp p = properties(false);  // no attribute is the total memory
    // The answer is gathered in v and stored only after the switch, so an unknown attribute leaves
    // *value as it was.
    int v = 0;
    switch (attr) {
        case cudaDevAttrMaxThreadsPerBlock: v = p.maxThreadsPerBlock; break;
        case cudaDevAttrMaxBlockDimX: v = p.maxThreadsDim[0]; break;
        case cudaDevAttrMaxBlockDimY: v = p.maxThreadsDim[1]; break;
        case cudaDevAttrMaxBlockDimZ: v = p.maxThreadsDim[2]; break;
        case cudaDevAttrMaxGridDimX: v = p.maxGridSize[0]; break;
        case cudaDevAttrMaxGridDimY: v = p.maxGridSize[1]; break;
        case cudaDevAttrMaxGridDimZ: v = p.maxGridSize[2]; break;
        // Properties held as size_t go through clamp_int, here and in the cases below; those that
        // are int already are copied directly.
        case cudaDevAttrMaxSharedMemoryPerBlock: v = clamp_int(p.sharedMemPerBlock); break;
        case cudaDevAttrTotalConstantMemory: v = clamp_int(p.totalConstMem); break;
        case cudaDevAttrWarpSize: v = p.warpSize; break;
        case cudaDevAttrMaxPitch: v = clamp_int(p.memPitch); break;
        case cudaDevAttrMaxRegistersPerBlock: v = p.regsPerBlock; break;
        // Looked up in this case alone, since it opens files that the other attributes have no
        // need of.
        case cudaDevAttrClockRate: v = clock_rate_khz(); break;
        case cudaDevAttrTextureAlignment: v = clamp_int(p.textureAlignment); break;
        case cudaDevAttrTexturePitchAlignment: v = clamp_int(p.texturePitchAlignment); break;
        // The comparison turns the engine count into 0 or 1.
        case cudaDevAttrGpuOverlap: v = p.asyncEngineCount > 0; break;
        case cudaDevAttrMultiProcessorCount: v = p.multiProcessorCount; break;
        case cudaDevAttrKernelExecTimeout: v = 0; break;
        case cudaDevAttrIntegrated: v = p.integrated; break;
        case cudaDevAttrCanMapHostMemory: v = p.canMapHostMemory; break;
        case cudaDevAttrComputeMode: v = cudaComputeModeDefault; break;
        case cudaDevAttrConcurrentKernels: v = p.concurrentKernels; break;
        case cudaDevAttrEccEnabled: v = p.ECCEnabled; break;
        case cudaDevAttrPciBusId: v = p.pciBusID; break;
        case cudaDevAttrPciDeviceId: v = p.pciDeviceID; break;
        case cudaDevAttrGlobalMemoryBusWidth: v = p.memoryBusWidth; break;
        case cudaDevAttrL2CacheSize: v = p.l2CacheSize; break;
        case cudaDevAttrMaxThreadsPerMultiProcessor: v = p.maxThreadsPerMultiProcessor; break;
        case cudaDevAttrAsyncEngineCount: v = p.asyncEngineCount; break;
        case cudaDevAttrUnifiedAddressing: v = p.unifiedAddressing; break;
        case cudaDevAttrPciDomainId: v = p.pciDomainID; break;
        case cudaDevAttrComputeCapabilityMajor: v = p.major; break;
        case cudaDevAttrComputeCapabilityMinor: v = p.minor; break;
        case cudaDevAttrStreamPrioritiesSupported: v = p.streamPrioritiesSupported; break;
        case cudaDevAttrGlobalL1CacheSupported: v = p.globalL1CacheSupported; break;
        case cudaDevAttrLocalL1CacheSupported: v = p.localL1CacheSupported; break;
        case cudaDevAttrMaxSharedMemoryPerMultiprocessor: v = clamp_int(p.sharedMemPerMultiprocessor); break;
        case cudaDevAttrMaxRegistersPerMultiprocessor: v = p.regsPerMultiprocessor; break;
        case cudaDevAttrManagedMemory: v = p.managedMemory; break;
        case cudaDevAttrIsMultiGpuBoard: v = p.isMultiGpuBoard; break;
        case cudaDevAttrPageableMemoryAccess: v = p.pageableMemoryAccess; break;
        case cudaDevAttrConcurrentManagedAccess: v = p.concurrentManagedAccess; break;
        case cudaDevAttrComputePreemptionSupported: v = p.computePreemptionSupported; break;
        case cudaDevAttrCooperativeLaunch: v = p.cooperativeLaunch; break;
        case cudaDevAttrMaxSharedMemoryPerBlockOptin: v = clamp_int(p.sharedMemPerBlockOptin); break;
        case cudaDevAttrHostRegisterSupported: v = p.hostRegisterSupported; break;
        case cudaDevAttrMaxBlocksPerMultiprocessor: v = p.maxBlocksPerMultiProcessor; break;
        case cudaDevAttrMaxPersistingL2CacheSize: v = p.persistingL2CacheMaxSize; break;
        case cudaDevAttrReservedSharedMemoryPerBlock: v = clamp_int(p.reservedSharedMemPerBlock); break;
        case cudaDevAttrMemoryPoolsSupported: v = p.memoryPoolsSupported; break;
        default: return record(cudaErrorInvalidValue);
    }
    *value = v;
    return cudaSuccess;
}
