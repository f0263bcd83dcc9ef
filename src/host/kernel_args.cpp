// Host runtime, the check of kernel pointer arguments that quvcuda::launch makes before a
// grid runs (see quvcuda/detail/launch_checks.hpp).
#include "internal.hpp"

#include <atomic>

namespace quvcuda::host {

namespace {
std::atomic<bool> g_check_pointers{true};
}

bool check_kernel_pointers() { return g_check_pointers.load(std::memory_order_relaxed); }

void set_check_kernel_pointers(bool on) { g_check_pointers.store(on, std::memory_order_relaxed); }

// A kernel that dereferenced any other address would fault on a device; the launch fails
// the way such a kernel would, but as a plain launch error: cudaGetLastError clears it.
bool kernel_pointers_allowed(const void* const* ptrs, std::size_t n) {
    if (!check_kernel_pointers()) return true;
    for (std::size_t i = 0; i < n; ++i) {
        const void* p = ptrs[i];
        if (p != nullptr && !is_device_range(p, 0) && !is_pinned_range(p, 0)) {
            internal::record(cudaErrorIllegalAddress);
            return false;
        }
    }
    return true;
}

}  // namespace quvcuda::host
