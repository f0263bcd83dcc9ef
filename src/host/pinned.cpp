// SPDX-License-Identifier: Apache-2.0
// Host runtime, page-locked host memory: cudaMallocHost / cudaFreeHost and the registry of
// live blocks, which launches and the library consult to accept pointers into them.
#include "internal.hpp"

#include <cstdint>
#include <cstdlib>
#include <map>
#include <mutex>
#include <vector>

namespace {

using quvcuda::host::internal::record;

// Live page-locked blocks by start address, each with its size and the device that was
// current when it was made (a GPU context owns them; cudaDeviceReset frees them).
struct pinned_block {
    std::size_t size;
    int device;
};
struct pinned_table {
    std::mutex mu;
    std::map<std::uintptr_t, pinned_block> blocks;
};
pinned_table& pinned() {
    static pinned_table* t = new pinned_table;  // never destroyed: usable from any static destructor
    return *t;
}

std::uintptr_t key(const void* p) { return reinterpret_cast<std::uintptr_t>(p); }

}  // namespace

cudaError_t cudaMallocHost(void** ptr, std::size_t size) {
    if (ptr == nullptr) return record(cudaErrorInvalidValue);
    if (cudaError_t e = quvcuda::host::internal::making_fault()) return record(e);
    if (size == 0) {
        *ptr = nullptr;
        return cudaSuccess;
    }
    if (size > quvcuda::host::max_allocation) return record(cudaErrorMemoryAllocation);
    constexpr std::size_t align = quvcuda::host::allocation_alignment;
    void* p = std::aligned_alloc(align, (size + align - 1) / align * align);
    if (p == nullptr) return record(cudaErrorMemoryAllocation);
    pinned_table& t = pinned();
    {
        std::lock_guard<std::mutex> lock(t.mu);
        t.blocks[key(p)] = pinned_block{size, quvcuda::host::internal::current_device()};
    }
    *ptr = p;
    return cudaSuccess;
}

cudaError_t cudaFreeHost(void* ptr) {
    if (ptr == nullptr) return cudaSuccess;
    quvcuda::host::internal::run_all_streams();
    // A poisoned device frees nothing (cudaDeviceReset does), as cudaFree.
    if (cudaError_t e = quvcuda::host::internal::context_fault()) return record(e);
    pinned_table& t = pinned();
    {
        std::lock_guard<std::mutex> lock(t.mu);
        if (t.blocks.erase(key(ptr)) == 0) return record(cudaErrorInvalidValue);
        quvcuda::host::internal::count_block_removal();
    }
    std::free(ptr);
    return cudaSuccess;
}

namespace quvcuda::host::internal {

bool live_pinned_block(const void* p, std::uintptr_t* base, std::size_t* size) {
    const std::uintptr_t a = key(p);
    pinned_table& t = pinned();
    std::lock_guard<std::mutex> lock(t.mu);
    auto it = t.blocks.upper_bound(a);
    if (it == t.blocks.begin()) return false;
    --it;
    if (a - it->first > it->second.size) return false;
    *base = it->first;
    *size = it->second.size;
    return true;
}

void reset_device_pinned(int device) {
    std::vector<void*> blocks;
    {
        pinned_table& t = pinned();
        std::lock_guard<std::mutex> lock(t.mu);
        for (auto it = t.blocks.begin(); it != t.blocks.end();) {
            if (it->second.device != device) {
                ++it;
                continue;
            }
            blocks.push_back(reinterpret_cast<void*>(it->first));
            it = t.blocks.erase(it);
        }
        if (!blocks.empty()) count_block_removal();
    }
    for (void* p : blocks) std::free(p);
}

}  // namespace quvcuda::host::internal

namespace quvcuda::host {

std::size_t pinned_allocations() {
    pinned_table& t = pinned();
    std::lock_guard<std::mutex> lock(t.mu);
    return t.blocks.size();
}

bool is_pinned_range(const void* p, std::size_t bytes) {
    std::uintptr_t base = 0;
    std::size_t size = 0;
    return internal::live_pinned_block(p, &base, &size) && bytes <= size - (key(p) - base);
}

}  // namespace quvcuda::host
