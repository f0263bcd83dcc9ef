// SPDX-License-Identifier: Apache-2.0
// Host runtime, kernel attributes and occupancy: the per-kernel table of attributes that
// cudaFuncSetAttribute fills and launches consult, cudaFuncGetAttributes and the occupancy
// calls, on the model of a multiprocessor of compute capability 7.5.
#include "internal.hpp"

#include <atomic>
#include <map>
#include <mutex>
#include <utility>

namespace qh = quvcuda::host;
using qh::internal::record;

namespace {

// A default-constructed value means that nothing was set, which is also what a failed lookup
// returns. Readers get copies of it, so they compute without holding the table's lock.
struct kernel_attributes {
    int max_dynamic_shared = -1;  // -1: the default, 48 KiB less the static __shared__ bytes
    int carveout = -1;
};

// The kernel's bound on dynamic shared memory: what cudaFuncSetAttribute set, else 48 KiB
// less its static bytes.
int dynamic_bound(const kernel_attributes& a, const qh::internal::compiled_kernel& k) {
    // Zero is a bound a caller can set, so only negative values mean unset. A set bound is
    // returned without subtracting the static bytes: cudaFuncSetAttribute has already checked the
    // sum of the two.
    if (a.max_dynamic_shared >= 0) return a.max_dynamic_shared;
    return static_cast<int>(qh::max_dynamic_shared_bytes - k.static_shared);
}

// Attributes by (device, kernel), process-wide. g_entries counts them, so that a launch
// pays one atomic load while no kernel has any.
struct attribute_table {
    // Guards entries. g_entries is read without it but changes only while it is held, in step with
    // the map's size.
    std::mutex mu;
    std::map<std::pair<int, const void*>, kernel_attributes> entries;
};
attribute_table& table() {
    static attribute_table* t = new attribute_table;  // never destroyed: usable from any static destructor
    return *t;
}
std::atomic<std::size_t> g_entries{0};

// Looks the kernel up for the current device, so a setting made on one device does not show on
// another. The copy is made before the lock is released, because a reset may erase the entry
// afterwards.
kernel_attributes attributes_of(const void* func) {
    if (g_entries.load(std::memory_order_acquire) == 0) return {};
    attribute_table& t = table();
    std::lock_guard<std::mutex> lock(t.mu);
    auto it = t.entries.find({qh::internal::current_device(), func});
    return it == t.entries.end() ? kernel_attributes{} : it->second;
}

constexpr int shared_granularity = 256;

// Takes the smallest of the block, thread, register and shared memory bounds; 0 means that not
// even one block fits. block_size must be at least 1, since a count of zero warps would divide by
// zero below.
int blocks_per_multiprocessor(const kernel_attributes& a, const qh::internal::compiled_kernel& k, int block_size,
                               std::size_t dynamic_shared) {
    if (block_size > k.max_threads) return 0;
    if (dynamic_shared > static_cast<std::size_t>(dynamic_bound(a, k))) return 0;
    // A partly filled warp costs a whole one: with warps of 32 threads, a block of 33 takes 2.
    const int warps = (block_size + qh::warp_size - 1) / qh::warp_size;
    int n = qh::max_blocks_per_multiprocessor;
    const int by_threads = qh::max_threads_per_multiprocessor / qh::warp_size / warps;
    if (by_threads < n) n = by_threads;
    // A count of 0 sets no register bound and would make the divisor below zero.
    if (k.registers > 0) {  // registers go to each warp in units of 256
        // For example, 10 registers across 32 threads are 320, rounded up to 512 per warp.
        const int per_warp = (k.registers * qh::warp_size + 255) / 256 * 256;
        const int by_registers = qh::regs_per_multiprocessor / (per_warp * warps);
        if (by_registers < n) n = by_registers;
    }
    const std::size_t shared = dynamic_shared + k.static_shared;
    if (shared > 0) {
        // Each block's share is rounded up by itself, so 300 bytes occupy 512.
        const std::size_t units = (shared + shared_granularity - 1) / shared_granularity * shared_granularity;
        const std::size_t by_shared = qh::shared_bytes_per_multiprocessor / units;
        // Compared as std::size_t and narrowed only once known to be below n, so the cast cannot
        // overflow.
        if (by_shared < static_cast<std::size_t>(n)) n = static_cast<int>(by_shared);
    }
    return n;
}

}  // namespace

namespace quvcuda::host::internal {

// The limit holds for the current device. Without a kernel there are no static bytes to subtract,
// so the whole default applies.
std::size_t dynamic_shared_limit(const void* kernel) {
    if (kernel == nullptr) return max_dynamic_shared_bytes;
    return static_cast<std::size_t>(dynamic_bound(attributes_of(kernel), compiled_limits(kernel)));
}

void reset_device_functions(int device) {
    if (g_entries.load(std::memory_order_acquire) == 0) return;
    attribute_table& t = table();
    std::lock_guard<std::mutex> lock(t.mu);
    for (auto it = t.entries.begin(); it != t.entries.end();) {
        if (it->first.first == device) {
            it = t.entries.erase(it);
            // One decrement per erased entry, under the lock, brings the count back to 0 when the
            // map empties, and lookups skip the lock again.
            g_entries.fetch_sub(1, std::memory_order_release);
        } else {
            ++it;
        }
    }
}

}  // namespace quvcuda::host::internal

cudaError_t cudaFuncGetAttributes(cudaFuncAttributes* attr, const void* func) {
    if (attr == nullptr) return record(cudaErrorInvalidValue);
    if (func == nullptr) return record(cudaErrorInvalidDeviceFunction);
    const kernel_attributes a = attributes_of(func);
    const qh::internal::compiled_kernel k = qh::internal::compiled_limits(func);
    // Filled locally and copied out at the end; members not assigned here stay zero.
    cudaFuncAttributes r{};
    r.maxThreadsPerBlock = k.max_threads;
    r.numRegs = k.registers;
    r.sharedSizeBytes = k.static_shared;
    r.ptxVersion = r.binaryVersion = qh::compute_capability_major * 10 + qh::compute_capability_minor;
    // Reports the bound in effect, never the -1 that marks it as unset.
    r.maxDynamicSharedSizeBytes = dynamic_bound(a, k);
    r.preferredShmemCarveout = a.carveout;
    *attr = r;
    return cudaSuccess;
}

// All checks come before the table is touched, so a rejected call neither adds an entry nor
// changes one.
cudaError_t cudaFuncSetAttribute(const void* func, cudaFuncAttribute attr, int value) {
    if (func == nullptr) return record(cudaErrorInvalidDeviceFunction);
    if (cudaError_t e = qh::internal::context_fault(); e != cudaSuccess) return record(e);
    const bool shared = attr == cudaFuncAttributeMaxDynamicSharedMemorySize;
    if (!shared && attr != cudaFuncAttributePreferredSharedMemoryCarveout) return record(cudaErrorInvalidValue);
    // The opt-in bounds the sum of the static and the dynamic bytes.
    const bool in_range = shared ? value >= 0 && static_cast<std::size_t>(value) + qh::internal::compiled_limits(func).static_shared <=
                                                     qh::max_dynamic_shared_bytes_optin
                                 : value >= -1 && value <= 100;
    if (!in_range) return record(cudaErrorInvalidValue);
    attribute_table& t = table();
    std::lock_guard<std::mutex> lock(t.mu);
    // An existing entry is kept, so setting one attribute leaves the other as it was.
    auto [it, made] = t.entries.try_emplace({qh::internal::current_device(), func});
    // Counts entries, not calls. The value is stored after this but still under the lock, so a
    // reader that sees the new count waits for the lock and finds the value.
    if (made) g_entries.fetch_add(1, std::memory_order_release);
    (shared ? it->second.max_dynamic_shared : it->second.carveout) = value;
    return cudaSuccess;
}

cudaError_t cudaOccupancyMaxActiveBlocksPerMultiprocessor(int* numBlocks, const void* func, int blockSize,
                                                          std::size_t dynamicSMemSize) {
    // A block too large for the kernel is not an error: the call succeeds with 0 blocks.
    if (numBlocks == nullptr || blockSize < 1) return record(cudaErrorInvalidValue);
    if (func == nullptr) return record(cudaErrorInvalidDeviceFunction);
    *numBlocks = blocks_per_multiprocessor(attributes_of(func), qh::internal::compiled_limits(func), blockSize,
                                           dynamicSMemSize);
    return cudaSuccess;
}

namespace quvcuda::host {

// Searches for the block size that keeps the most threads resident on a multiprocessor. If no size
// fits, both results are 0 and the call still succeeds.
cudaError_t max_potential_block_size(int* minGridSize, int* blockSize, const void* func, std::size_t dynamicSMemSize,
                                     int blockSizeLimit) {
    if (minGridSize == nullptr || blockSize == nullptr) return record(cudaErrorInvalidValue);
    if (func == nullptr) return record(cudaErrorInvalidDeviceFunction);
    const kernel_attributes a = attributes_of(func);
    const internal::compiled_kernel k = internal::compiled_limits(func);
    // A limit of zero, a negative one or one above the kernel's maximum falls back to that
    // maximum.
    const int limit = blockSizeLimit > 0 && blockSizeLimit < k.max_threads ? blockSizeLimit : k.max_threads;
    // With warps of 32, a limit of 100 tries 100, 96, 64 and 32; subtracting 1 before rounding
    // down makes each step move on from an exact multiple.
    int best = 0, best_blocks = 0, best_threads = 0;
    // From the limit down through the multiples of the warp size below it.
    for (int b = limit; b > 0; b = (b - 1) / warp_size * warp_size) {
        const int blocks = blocks_per_multiprocessor(a, k, b, dynamicSMemSize);
        // Strictly greater, so a tie keeps the larger block, which was tried first: 1 block of
        // 1024 wins over 2 of 512.
        if (blocks * b > best_threads) {
            best = b;
            best_blocks = blocks;
            best_threads = blocks * b;
        }
    }
    *blockSize = best;
    *minGridSize = best_blocks * num_threads();
    return cudaSuccess;
}

}  // namespace quvcuda::host
