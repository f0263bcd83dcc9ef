// Host runtime, memory room: the registry of device allocations, cudaMalloc / cudaFree /
// cudaMemcpy, and the range checks the other rooms and the library use.
#include "internal.hpp"

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>

#include <sys/mman.h>

namespace {

using quvcuda::host::internal::record;

struct allocation {
    std::size_t size;
    int device;
};

// Registry of live device allocations, keyed by address. Zero-byte requests give a null
// pointer and are not recorded, as on a real device.
struct registry {
    std::mutex mu;
    std::map<std::uintptr_t, allocation> live;
    std::size_t bytes = 0;
};
registry& reg() {
    static registry* r = new registry;  // never destroyed: usable from any static destructor
    return *r;
}

bool is_device_pointer(const void* p) { return quvcuda::host::internal::inside_allocation(p, 0); }

int current_device() {
    int d = 0;
    cudaGetDevice(&d);
    return d;
}

}  // namespace

namespace quvcuda::host::internal {

bool inside_allocation(const void* p, std::size_t n, int* device) {
    auto a = reinterpret_cast<std::uintptr_t>(p);
    registry& r = reg();
    std::lock_guard<std::mutex> lock(r.mu);
    auto it = r.live.upper_bound(a);
    if (it == r.live.begin()) return false;
    --it;
    std::uintptr_t base = it->first;
    std::size_t size = it->second.size;
    bool in = a >= base && a - base <= size && n <= size - (a - base);
    if (in && device) *device = it->second.device;
    return in;
}

device_access::device_access(const void* p, std::size_t n) : p_(p), n_(n) {}
device_access::~device_access() = default;

}  // namespace quvcuda::host::internal

cudaError_t cudaMalloc(void** devptr, std::size_t size) {
    if (devptr == nullptr) return record(cudaErrorInvalidValue);
    if (quvcuda::host::internal::injected(quvcuda::host::op::malloc)) return record(cudaErrorMemoryAllocation);
    if (size == 0) {
        *devptr = nullptr;
        return cudaSuccess;
    }
    if (size > quvcuda::host::max_allocation) return record(cudaErrorMemoryAllocation);
    // Large blocks sit on 2 MiB boundaries and ask for huge pages: kernels stride through
    // them the way a GPU does, and with small pages every strided access would miss the TLB.
    constexpr std::size_t huge = std::size_t(2) << 20;
    const bool big = size >= 2 * huge;
    const std::size_t align = big ? huge : 256;
    std::size_t rounded = (size + align - 1) / align * align;
    void* p = std::aligned_alloc(align, rounded);
    if (p == nullptr) return record(cudaErrorMemoryAllocation);
#ifdef MADV_HUGEPAGE
    if (big) madvise(p, rounded, MADV_HUGEPAGE);
#endif
    registry& r = reg();
    {
        std::lock_guard<std::mutex> lock(r.mu);
        r.live[reinterpret_cast<std::uintptr_t>(p)] = allocation{size, current_device()};
        r.bytes += size;
    }
    *devptr = p;
    return cudaSuccess;
}

cudaError_t cudaFree(void* devptr) {
    if (devptr == nullptr) return cudaSuccess;
    registry& r = reg();
    {
        std::lock_guard<std::mutex> lock(r.mu);
        auto it = r.live.find(reinterpret_cast<std::uintptr_t>(devptr));
        if (it == r.live.end()) return record(cudaErrorInvalidDevicePointer);
        r.bytes -= it->second.size;
        r.live.erase(it);
    }
    std::free(devptr);
    return cudaSuccess;
}

cudaError_t cudaMemcpy(void* dst, const void* src, std::size_t count, cudaMemcpyKind kind) {
    if (quvcuda::host::internal::injected(quvcuda::host::op::memcpy)) return record(cudaErrorInvalidValue);
    if (count == 0) return cudaSuccess;
    if (dst == nullptr || src == nullptr) return record(cudaErrorInvalidValue);
    bool dst_dev = false, src_dev = false;
    switch (kind) {
        case cudaMemcpyHostToHost: break;
        case cudaMemcpyHostToDevice: dst_dev = true; break;
        case cudaMemcpyDeviceToHost: src_dev = true; break;
        case cudaMemcpyDeviceToDevice: dst_dev = src_dev = true; break;
        case cudaMemcpyDefault:
            dst_dev = is_device_pointer(dst);
            src_dev = is_device_pointer(src);
            break;
        default: return record(cudaErrorInvalidMemcpyDirection);
    }
    using quvcuda::host::internal::inside_allocation;
    if ((dst_dev && !inside_allocation(dst, count)) || (src_dev && !inside_allocation(src, count)))
        return record(cudaErrorInvalidValue);
    quvcuda::host::internal::device_access open_dst(dst_dev ? dst : nullptr, dst_dev ? count : 0);
    quvcuda::host::internal::device_access open_src(src_dev ? src : nullptr, src_dev ? count : 0);
    // memmove: a device-to-device copy inside one allocation may overlap.
    std::memmove(dst, src, count);
    return cudaSuccess;
}

namespace quvcuda::host {

bool is_device_range(const void* p, std::size_t bytes) { return internal::inside_allocation(p, bytes); }

std::size_t live_allocations() {
    registry& r = reg();
    std::lock_guard<std::mutex> lock(r.mu);
    return r.live.size();
}

std::size_t live_bytes() {
    registry& r = reg();
    std::lock_guard<std::mutex> lock(r.mu);
    return r.bytes;
}

namespace {
std::atomic<bool> g_strict{false};
}
void set_strict_memory(bool on) { g_strict.store(on); }
bool strict_memory() { return g_strict.load(); }

kernel_scope::kernel_scope() {}
kernel_scope::~kernel_scope() {}

}  // namespace quvcuda::host
