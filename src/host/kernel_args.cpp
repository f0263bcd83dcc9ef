// SPDX-License-Identifier: Apache-2.0
// Host runtime, the check of kernel pointer arguments that quvcuda::launch makes before a
// grid runs (see quvcuda/detail/launch_checks.hpp).
#include "internal.hpp"

#include <quvcuda/messages.hpp>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

namespace quvcuda::host {

namespace {
std::atomic<bool> g_check_pointers{true};

// The blocks this thread's launches found live, valid while no block has been removed since
// (internal::block_removals): kernels are launched again and again with the same buffers,
// and a hit costs no lock and no search of the registries.
struct live_blocks_seen {
    static constexpr unsigned kSlots = quvcuda::host::pointer_cache_blocks;
    std::uint64_t removals = ~std::uint64_t(0);
    std::uintptr_t base[kSlots] = {};
    std::size_t size[kSlots] = {};
    int device[kSlots] = {};  // the block's device, -1 for memory every device may touch
    unsigned used = 0, next = 0;

    // The slot holding address a, or -1.
    int holds(std::uintptr_t a) const {
        for (unsigned k = 0; k < used; ++k)
            if (a - base[k] <= size[k]) return static_cast<int>(k);
        return -1;
    }
    void add(std::uintptr_t b, std::size_t n, int d) {
        base[next] = b;
        size[next] = n;
        device[next] = d;
        next = (next + 1) % kSlots;
        if (used < kSlots) ++used;
    }
};
thread_local live_blocks_seen t_seen;

// True when p lies in a live device allocation or page-locked block (one past the end
// included), as is_device_range / is_pinned_range with 0 bytes say, that a kernel of
// `device` may touch: an allocation of another device only with peer access.
bool live_address(const void* p, int device, live_blocks_seen& seen) {
    const auto a = reinterpret_cast<std::uintptr_t>(p);
    int owner = -1;
    if (const int k = seen.holds(a); k >= 0) {
        owner = seen.device[k];
    } else {
        std::uintptr_t base = 0;
        std::size_t size = 0;
        if (internal::live_device_block(p, &base, &size, &owner)) {
        } else if (internal::live_pinned_block(p, &base, &size)) {
            owner = -1;
        } else {
            return false;
        }
        seen.add(base, size, owner);
    }
    return owner < 0 || owner == device || internal::peer_access(device, owner);
}
}  // namespace

bool check_kernel_pointers() { return g_check_pointers.load(std::memory_order_relaxed); }

void set_check_kernel_pointers(bool on) { g_check_pointers.store(on, std::memory_order_relaxed); }

namespace {
// "quvcuda host runtime: kernel launch failed: argument 2 of k(int*) is 0x7ffc..., on the
// launching thread's stack: ..."
__attribute__((noinline, cold)) void refuse_pointer(const void* kernel, std::size_t i, const void* p) {
    char value[32];
    std::snprintf(value, sizeof value, "%p", p);
    const std::string line = "quvcuda host runtime: kernel launch failed: argument " + std::to_string(i + 1) + " of " +
                             internal::kernel_name(kernel) + " is " + value + ", " +
                             internal::describe_argument_address(p) +
                             ": a kernel reads device memory (cudaMalloc) of its device or of a peer it may access "
                             "(cudaDeviceEnablePeerAccess), and page-locked host memory (cudaMallocHost), only";
    quvcuda::message(quvcuda::message_kind::launch, line.c_str());
}
}  // namespace

// A kernel that dereferenced any other address, or another device's memory without peer
// access, would fault on a device; the launch fails
// the way such a kernel would, reported by the thread's next wait for the device, but not
// sticky: cudaGetLastError clears it.
bool kernel_pointers_allowed(const void* const* ptrs, std::size_t n, const void* kernel) {
    if (!check_kernel_pointers()) return true;
    // The count is read before any search: a block removed during the searches counts after
    // them, so the next launch drops what this one caches.
    live_blocks_seen& seen = t_seen;
    if (const std::uint64_t removals = internal::block_removals(); removals != seen.removals) {
        seen = live_blocks_seen{};
        seen.removals = removals;
    }
    const int device = internal::current_device();
    for (std::size_t i = 0; i < n; ++i) {
        const void* p = ptrs[i];
        if (p != nullptr && !live_address(p, device, seen)) {
            refuse_pointer(kernel, i, p);
            internal::kernel_failed(cudaErrorIllegalAddress);
            return false;
        }
    }
    return true;
}

}  // namespace quvcuda::host
