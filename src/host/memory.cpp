// SPDX-License-Identifier: Apache-2.0
// Host runtime, memory room: the registry of device allocations, cudaMalloc / cudaFree /
// cudaMemcpy / cudaMemset / cudaDeviceReset, the quarantine of freed blocks, the strict
// memory mode and the range checks the other rooms and the library use.
#include "internal.hpp"

#include <quvcuda/messages.hpp>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <vector>

#include <sys/mman.h>
#include <unistd.h>

#if QUVCUDA_HOST_ASAN
#include <sanitizer/asan_interface.h>
#endif

namespace {

using quvcuda::host::internal::record;

#if QUVCUDA_HOST_ASAN
void poison(std::uintptr_t a, std::size_t n) { ASAN_POISON_MEMORY_REGION(reinterpret_cast<void*>(a), n); }
void unpoison(std::uintptr_t a, std::size_t n) { ASAN_UNPOISON_MEMORY_REGION(reinterpret_cast<void*>(a), n); }
#else
// Under the initialisation check the same bytes are inaccessible to memcheck (an
// allocation's slack, a freed block); fresh_bytes makes them accessible and undefined again.
void poison(std::uintptr_t a, std::size_t n) { quvcuda::host::internal::checker_no_access(reinterpret_cast<void*>(a), n); }
void unpoison(std::uintptr_t, std::size_t) {}
#endif

// Large blocks sit on huge-page boundaries and ask for huge pages: kernels stride through
// them the way a GPU does, and with small pages every strided access would miss the TLB.
using quvcuda::host::large_allocation_alignment;
using quvcuda::host::large_allocation_bytes;
// Freed blocks may hold at most freed_span_kept bytes of address space in all (strict and
// large blocks give their pages back but keep their addresses).
using quvcuda::host::freed_span_kept;

using quvcuda::host::internal::page_size;

struct allocation {
    std::size_t size;       // bytes requested
    int device;
    bool strict;            // a mapping of its own (strict mode)
    std::uintptr_t lo, hi;  // addresses the block holds; strict: guard, data pages, guard
    int access = 0;         // strict: device_access objects holding it open
    bool freed = false;     // in the quarantine: freed, its range still held
    std::size_t resident = 0;  // freed: bytes counted against freed_bytes_kept
    std::uint64_t stamp = 0;   // freed: when, to tell stale quarantine entries
    bool symbol = false;       // a __device__ or __constant__ variable: never freed, of no one device
    bool managed = false;      // cudaMallocManaged: host code may touch it too
};

// Registry of device blocks keyed by start address: the live allocations and the freed
// blocks still held (one map, so that a copy's checks cost one search per side). Zero-byte
// requests give a null pointer and are not recorded, as on a real device.
struct registry {
    std::mutex mu;
    std::map<std::uintptr_t, allocation> blocks;
    std::size_t bytes = 0;   // live bytes
    std::size_t symbols = 0; // variables recorded as symbols (in blocks, not allocations)
    int scopes = 0;          // kernel scopes in existence, over all threads
    // The quarantine, oldest first (entries of blocks reused since are stale and skipped),
    // and its heap blocks by rounded size, most recent last, for reuse by cudaMalloc.
    std::deque<std::pair<std::uintptr_t, std::uint64_t>> order;
    std::map<std::size_t, std::vector<std::uintptr_t>> spare;
    std::uint64_t stamps = 0;
    std::size_t freed = 0, freed_resident = 0, freed_span = 0;
    // Live strict blocks, which kernel scopes open and close (map nodes do not move).
    std::set<allocation*> strict;
};
registry& reg() {
    static registry* r = new registry;  // never destroyed: usable from any static destructor
    return *r;
}

// Live strict blocks: copies skip all locking while there are none. Kernel scopes do the
// same while g_scope_work (live strict blocks, plus one while strict mode is on) is 0.
std::atomic<std::size_t> g_strict_live{0};
std::atomic<std::size_t> g_scope_work{0};

// Data pages of a strict block.
std::uintptr_t data_lo(const allocation& a) { return a.lo + page_size(); }
std::uintptr_t data_hi(const allocation& a) { return a.hi - page_size(); }

// Opens or closes the pages that cover [a, b). Returns 0, or the errno of the failure:
// opening part of a mapping splits it, which fails with ENOMEM once the process holds the
// system's most mappings (vm.max_map_count).
int protect(std::uintptr_t a, std::uintptr_t b, bool open) {
    const std::uintptr_t mask = page_size() - 1;
    a &= ~mask;
    b = (b + mask) & ~mask;
    return mprotect(reinterpret_cast<void*>(a), b - a, open ? PROT_READ | PROT_WRITE : PROT_NONE) == 0 ? 0 : errno;
}

// A strict block the runtime could not open: a line naming the cause.
__attribute__((cold)) void report_unopened(const char* what, std::size_t blocks, int err) {
    const std::string line = std::string("quvcuda host runtime: strict memory: ") + what + ": cannot open " +
                             std::to_string(blocks) + " strict block" + (blocks == 1 ? "" : "s") + ": " +
                             quvcuda::host::internal::mapping_failure(err);
    quvcuda::message(quvcuda::message_kind::runtime, line.c_str());
}

// The live allocation holding address a (one past its end counts), or null.
allocation* find_live(registry& r, std::uintptr_t a, std::uintptr_t* base) {
    auto it = r.blocks.upper_bound(a);
    if (it == r.blocks.begin()) return nullptr;
    --it;
    if (it->second.freed || a - it->first > it->second.size) return nullptr;
    *base = it->first;
    return &it->second;
}

// True when [a, a + n) touches an address that the runtime holds: a live allocation's block
// (with its rounding, slack and guard pages) or a freed block still held.
bool overlaps_held(registry& r, std::uintptr_t a, std::size_t n) {
    const std::uintptr_t b = a + (n > 0 ? n : 1);
    // Blocks do not overlap, so only the last one starting below b and the first one at or
    // after it can reach into [a, b).
    auto it = r.blocks.lower_bound(b);
    if (it != r.blocks.end() && it->second.lo < b) return true;
    return it != r.blocks.begin() && std::prev(it)->second.hi > a;
}

// Takes a block out of the quarantine's accounts (it is reused or released).
void unquarantine(registry& r, allocation& a) {
    a.freed = false;
    --r.freed;
    r.freed_resident -= a.resident;
    r.freed_span -= a.hi - a.lo;
    a.resident = 0;
}

void evict_oldest(registry& r) {
    while (!r.order.empty()) {
        const auto [base, stamp] = r.order.front();
        r.order.pop_front();
        auto it = r.blocks.find(base);
        if (it == r.blocks.end() || !it->second.freed || it->second.stamp != stamp) continue;  // reused since
        allocation& a = it->second;
        unquarantine(r, a);
        if (a.strict) {
            munmap(reinterpret_cast<void*>(a.lo), a.hi - a.lo);
        } else {
            // The oldest block of its size is normally the first of its spare list.
            auto sp = r.spare.find(a.hi - a.lo);
            std::vector<std::uintptr_t>& v = sp->second;
            v.erase(v.front() == base ? v.begin() : std::find(v.begin(), v.end(), base));
            if (sp->second.empty()) r.spare.erase(sp);
            unpoison(a.lo, a.hi - a.lo);
            std::free(reinterpret_cast<void*>(base));
        }
        r.blocks.erase(it);
        return;
    }
}

// Moves a live block into the quarantine of freed blocks, releasing the oldest ones beyond
// the bounds. Its contents are dropped or made inaccessible (strict: the data pages are
// replaced by fresh inaccessible ones; large blocks give their pages back).
void retire(registry& r, std::uintptr_t base, allocation& a) {
    r.bytes -= a.size;
    if (a.strict) {
        const std::uintptr_t d = data_lo(a);
        mmap(reinterpret_cast<void*>(d), data_hi(a) - d, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED | MAP_NORESERVE,
             -1, 0);
        r.strict.erase(&a);
        g_strict_live.fetch_sub(1);
        g_scope_work.fetch_sub(1);
    } else {
        const std::size_t n = a.hi - a.lo;
        if (n >= large_allocation_bytes) {
            madvise(reinterpret_cast<void*>(a.lo), n, MADV_DONTNEED);  // whole pages, inside the block
        } else {
            a.resident = n;
        }
        poison(a.lo, n);
        r.spare[n].push_back(base);
    }
    if (r.freed == quvcuda::host::freed_blocks_kept) evict_oldest(r);
    a.freed = true;
    quvcuda::host::internal::count_block_removal();
    a.stamp = ++r.stamps;
    r.order.emplace_back(base, a.stamp);
    if (r.order.size() > 2 * quvcuda::host::freed_blocks_kept) {
        // Blocks reused out of order leave stale entries behind: drop them now and then.
        std::deque<std::pair<std::uintptr_t, std::uint64_t>> kept;
        for (const auto& e : r.order) {
            auto it = r.blocks.find(e.first);
            if (it != r.blocks.end() && it->second.freed && it->second.stamp == e.second) kept.push_back(e);
        }
        r.order.swap(kept);
    }
    ++r.freed;
    r.freed_resident += a.resident;
    r.freed_span += a.hi - a.lo;
    while (r.freed > 1 && (r.freed_resident > quvcuda::host::freed_bytes_kept || r.freed_span > freed_span_kept))
        evict_oldest(r);
}

// Gives a quarantined heap block of exactly `rounded` bytes a new life as an allocation, the
// most recently freed first (device memory may reuse device memory, as on a GPU); 0 if none.
std::uintptr_t reuse(registry& r, std::size_t rounded, std::size_t size, int device, bool managed) {
    auto sp = r.spare.find(rounded);
    if (sp == r.spare.end()) return 0;
    const std::uintptr_t base = sp->second.back();
    sp->second.pop_back();
    if (sp->second.empty()) r.spare.erase(sp);
    allocation& a = r.blocks.find(base)->second;
    if (!r.order.empty() && r.order.back().first == base) r.order.pop_back();  // else left stale
    unquarantine(r, a);
    a.size = size;
    a.device = device;
    a.managed = managed;
    unpoison(a.lo, size);
    poison(a.lo + size, rounded - size);
    // What the block held in its last life is not the new allocation's.
    quvcuda::host::internal::fresh_bytes(reinterpret_cast<void*>(a.lo), size, quvcuda::host::strict_memory());
    r.bytes += size;
    return base;
}

// Checks one side of a copy: a device side must lie inside one live allocation of a device
// that exists and is not poisoned; a host side must not touch memory the runtime holds.
cudaError_t check_side(registry& r, const void* p, std::size_t n, bool device_side) {
    const auto a = reinterpret_cast<std::uintptr_t>(p);
    std::uintptr_t base = 0;
    if (!device_side) {
        if (!overlaps_held(r, a, n)) return cudaSuccess;
        // Managed memory is host memory too.
        const allocation* al = find_live(r, a, &base);
        if (al == nullptr || !al->managed || n > al->size - (a - base)) return cudaErrorInvalidValue;
        return quvcuda::host::internal::device_fault(al->device);
    }
    const allocation* al = find_live(r, a, &base);
    if (al == nullptr || n > al->size - (a - base)) return cudaErrorInvalidValue;
    // A symbol exists on every device: the caller has checked the current one.
    if (al->symbol) return cudaSuccess;
    return quvcuda::host::internal::device_fault(al->device);
}

// Records the variable [a, a + n) as a symbol the first time the runtime is handed it; from
// then on its range is device memory to copies, sets and the kernel pointer check. A range
// that is not a recorded symbol of exactly that size and touches one, or touches memory the
// runtime holds otherwise (a member of a symbol, an allocation): cudaErrorInvalidSymbol.
cudaError_t find_symbol(registry& r, std::uintptr_t a, std::size_t n) {
    if (auto it = r.blocks.find(a); it != r.blocks.end())
        return it->second.symbol && it->second.size == n ? cudaSuccess : cudaErrorInvalidSymbol;
    if (overlaps_held(r, a, n)) return cudaErrorInvalidSymbol;
    allocation s{n, -1, false, a, a + n};
    s.symbol = true;
    r.blocks.emplace(a, s);
    ++r.symbols;
    return cudaSuccess;
}

cudaError_t strict_malloc(void** devptr, std::size_t size, int device) {
    const std::size_t page = page_size();
    const std::size_t data_len = (size + page - 1) / page * page;
    const std::size_t len = data_len + 2 * page;
    void* m = mmap(nullptr, len, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (m == MAP_FAILED) return record(cudaErrorMemoryAllocation);
    const auto lo = reinterpret_cast<std::uintptr_t>(m);
    const std::uintptr_t base = lo + page + data_len - size;  // the last byte touches the guard
    // Fresh pages are zeros: the pattern instead, on the pages the block's bytes touch.
    if (const int err = protect(base, base + size, true)) {
        munmap(m, len);
        report_unopened("cudaMalloc", 1, err);
        return record(cudaErrorMemoryAllocation);
    }
    quvcuda::host::internal::fresh_bytes(reinterpret_cast<void*>(base), size, true);
    registry& r = reg();
    {
        std::lock_guard<std::mutex> lock(r.mu);
        allocation a{size, device, true, lo, lo + len};
        if (const int err = protect(data_lo(a), data_hi(a), r.scopes > 0)) {
            munmap(m, len);
            report_unopened(r.scopes > 0 ? "cudaMalloc while a kernel runs" : "cudaMalloc", 1, err);
            return record(cudaErrorMemoryAllocation);
        }
        r.strict.insert(&r.blocks.emplace(base, a).first->second);
        r.bytes += size;
        g_strict_live.fetch_add(1);
        g_scope_work.fetch_add(1);
    }
    *devptr = reinterpret_cast<void*>(base);
    return cudaSuccess;
}

}  // namespace

namespace quvcuda::host::internal {

bool live_device_block(const void* p, std::uintptr_t* base, std::size_t* size, int* device) {
    registry& r = reg();
    std::lock_guard<std::mutex> lock(r.mu);
    const allocation* al = find_live(r, reinterpret_cast<std::uintptr_t>(p), base);
    if (al == nullptr) return false;
    *size = al->size;
    if (device != nullptr) *device = al->managed || al->symbol ? -1 : al->device;
    return true;
}

address_owner device_address_owner(const void* p, bool in_signal_handler, std::uintptr_t* base, std::size_t* size,
                                   int* device) {
    registry& r = reg();
    std::unique_lock<std::mutex> lock(r.mu, std::defer_lock);
    // A fault may have come while this thread held the lock: the handler does not wait.
    if (!in_signal_handler) lock.lock();
    else if (!lock.try_lock()) return address_owner::unknown;
    const auto a = reinterpret_cast<std::uintptr_t>(p);
    auto it = r.blocks.upper_bound(a);
    if (it == r.blocks.begin()) return address_owner::none;
    --it;
    const allocation& al = it->second;
    if (a >= al.hi && a - it->first > al.size) return address_owner::none;
    *base = it->first;
    *size = al.size;
    *device = al.device;
    if (al.freed) return address_owner::freed_block;
    return a - it->first < al.size ? address_owner::live_block : address_owner::past_block;
}

bool inside_allocation(const void* p, std::size_t n) {
    std::uintptr_t base = 0;
    std::size_t size = 0;
    return live_device_block(p, &base, &size) && n <= size - (reinterpret_cast<std::uintptr_t>(p) - base);
}

namespace {
std::atomic<std::uint64_t> g_block_removals{0};
}
std::uint64_t block_removals() { return g_block_removals.load(std::memory_order_acquire); }
void count_block_removal() { g_block_removals.fetch_add(1, std::memory_order_release); }

device_access::device_access(const void* p, std::size_t n) {
    if (g_strict_live.load() == 0 || n == 0) return;
    const auto a = reinterpret_cast<std::uintptr_t>(p);
    registry& r = reg();
    std::lock_guard<std::mutex> lock(r.mu);
    std::uintptr_t base = 0;
    allocation* al = find_live(r, a, &base);
    if (al == nullptr || !al->strict || n > al->size - (a - base)) return;
    if (r.scopes == 0) {
        if (const int err = protect(a, a + n, true)) {
            error_ = err;
            report_unopened("a copy or set of device memory", 1, err);
            return;
        }
    }
    ++al->access;
    block_ = base;
}

device_access::~device_access() {
    if (block_ == 0) return;
    registry& r = reg();
    std::lock_guard<std::mutex> lock(r.mu);
    auto it = r.blocks.find(block_);
    if (it == r.blocks.end() || it->second.freed) return;
    allocation& al = it->second;
    if (--al.access == 0 && r.scopes == 0) protect(data_lo(al), data_hi(al), false);
}

}  // namespace quvcuda::host::internal

namespace {

// A block from the host heap (cudaMalloc outside strict mode, cudaMallocManaged always).
cudaError_t heap_malloc(void** devptr, std::size_t size, int device, bool managed) {
    using namespace quvcuda::host;
    const bool big = size >= large_allocation_bytes;
    const std::size_t align = big ? large_allocation_alignment : allocation_alignment;
    std::size_t rounded = (size + align - 1) / align * align;
    registry& r = reg();
    {
        std::lock_guard<std::mutex> lock(r.mu);
        if (std::uintptr_t b = reuse(r, rounded, size, device, managed); b != 0) {
            *devptr = reinterpret_cast<void*>(b);
            return cudaSuccess;
        }
    }
    void* p = std::aligned_alloc(align, rounded);
    if (p == nullptr) return record(cudaErrorMemoryAllocation);
#ifdef MADV_HUGEPAGE
    if (big) madvise(p, rounded, MADV_HUGEPAGE);
#endif
    const auto lo = reinterpret_cast<std::uintptr_t>(p);
    poison(lo + size, rounded - size);
    quvcuda::host::internal::fresh_bytes(p, size, quvcuda::host::strict_memory());
    {
        std::lock_guard<std::mutex> lock(r.mu);
        allocation a{size, device, false, lo, lo + rounded};
        a.managed = managed;
        r.blocks.emplace(lo, a);
        r.bytes += size;
    }
    *devptr = p;
    return cudaSuccess;
}

}  // namespace

cudaError_t cudaMalloc(void** devptr, std::size_t size) {
    using namespace quvcuda::host;
    if (devptr == nullptr) return record(cudaErrorInvalidValue);
    const bool fail = internal::injected(op::malloc);
    const int device = internal::current_device();
    if (cudaError_t e = internal::device_fault(device); e != cudaSuccess) return record(e);
    if (fail) return record(cudaErrorMemoryAllocation);
    if (size == 0) {
        *devptr = nullptr;
        return cudaSuccess;
    }
    // More than the device has (its total, the machine's memory) fails as on a GPU.
    if (size > max_allocation || size > internal::device_memory_total()) return record(cudaErrorMemoryAllocation);
    if (strict_memory()) return strict_malloc(devptr, size, device);
    return heap_malloc(devptr, size, device, false);
}

cudaError_t cudaMallocManaged(void** devptr, std::size_t size, unsigned flags) {
    using namespace quvcuda::host;
    if (devptr == nullptr) return record(cudaErrorInvalidValue);
    const bool fail = internal::injected(op::malloc);
    const int device = internal::current_device();
    if (cudaError_t e = internal::device_fault(device); e != cudaSuccess) return record(e);
    if (fail) return record(cudaErrorMemoryAllocation);
    if (size == 0 || (flags != cudaMemAttachGlobal && flags != cudaMemAttachHost)) return record(cudaErrorInvalidValue);
    if (size > max_allocation || size > internal::device_memory_total()) return record(cudaErrorMemoryAllocation);
    return heap_malloc(devptr, size, device, true);
}

cudaError_t cudaMallocPitch(void** devptr, std::size_t* pitch, std::size_t width, std::size_t height) {
    using namespace quvcuda::host;
    if (devptr == nullptr || pitch == nullptr) return record(cudaErrorInvalidValue);
    const std::size_t rows = (width + pitch_alignment - 1) / pitch_alignment * pitch_alignment;
    if (width > max_pitch_bytes || (height != 0 && rows > max_allocation / height)) {
        (void)internal::injected(op::malloc);  // counted like any allocation
        if (cudaError_t e = internal::context_fault()) return record(e);
        return record(cudaErrorMemoryAllocation);
    }
    void* p = nullptr;
    if (cudaError_t e = cudaMalloc(&p, rows * height)) return e;
    *devptr = p;
    *pitch = rows;
    return cudaSuccess;
}

cudaError_t cudaFree(void* devptr) {
    if (devptr == nullptr) return cudaSuccess;
    quvcuda::host::internal::run_all_streams();
    if (cudaError_t e = quvcuda::host::internal::context_fault(); e != cudaSuccess) return record(e);
    registry& r = reg();
    std::lock_guard<std::mutex> lock(r.mu);
    auto it = r.blocks.find(reinterpret_cast<std::uintptr_t>(devptr));
    // Not the start of a live allocation: the runtime's answer is cudaErrorInvalidValue.
    if (it == r.blocks.end() || it->second.freed || it->second.symbol) return record(cudaErrorInvalidValue);
    // An allocation of a device that no longer exists can still be released.
    cudaError_t e = quvcuda::host::internal::device_fault(it->second.device);
    if (e != cudaSuccess && e != cudaErrorInvalidDevice) return record(e);
    retire(r, it->first, it->second);
    return cudaSuccess;
}

namespace {

// The checks of a copy of dst_n bytes at dst from src_n bytes at src: its kind and both
// sides; says which sides are device memory. The error is not recorded.
cudaError_t check_copy(void* dst, std::size_t dst_n, const void* src, std::size_t src_n, cudaMemcpyKind kind,
                       bool* dst_dev, bool* src_dev) {
    if (dst == nullptr || src == nullptr) return cudaErrorInvalidValue;
    *dst_dev = *src_dev = false;
    registry& r = reg();
    std::lock_guard<std::mutex> lock(r.mu);
    std::uintptr_t base = 0;
    switch (kind) {
        case cudaMemcpyHostToHost: break;
        case cudaMemcpyHostToDevice: *dst_dev = true; break;
        case cudaMemcpyDeviceToHost: *src_dev = true; break;
        case cudaMemcpyDeviceToDevice: *dst_dev = *src_dev = true; break;
        case cudaMemcpyDefault:
            *dst_dev = find_live(r, reinterpret_cast<std::uintptr_t>(dst), &base) != nullptr;
            *src_dev = find_live(r, reinterpret_cast<std::uintptr_t>(src), &base) != nullptr;
            break;
        default: return cudaErrorInvalidMemcpyDirection;
    }
    if (cudaError_t e = check_side(r, dst, dst_n, *dst_dev); e != cudaSuccess) return e;
    return check_side(r, src, src_n, *src_dev);
}

// cudaMemcpy after its prologue: the checks of the kind and of both sides, and the copy.
cudaError_t copy_checked(void* dst, const void* src, std::size_t count, cudaMemcpyKind kind) {
    using namespace quvcuda::host;
    if (count == 0) return cudaSuccess;
    bool dst_dev = false, src_dev = false;
    if (cudaError_t e = check_copy(dst, count, src, count, kind, &dst_dev, &src_dev)) return record(e);
    internal::device_access open_dst(dst_dev ? dst : nullptr, dst_dev ? count : 0);
    internal::device_access open_src(src_dev ? src : nullptr, src_dev ? count : 0);
    if (open_dst.error() != 0 || open_src.error() != 0) return record(cudaErrorMemoryAllocation);
    // memmove: a device-to-device copy inside one allocation may overlap.
    std::memmove(dst, src, count);
    return cudaSuccess;
}

// The bytes a 2D range of height rows of width bytes, pitch apart, spans (width, height > 0);
// 0 when that overflows.
std::size_t span_2d(std::size_t pitch, std::size_t width, std::size_t height) {
    const std::size_t rows = height - 1;
    if (rows != 0 && pitch > (~std::size_t(0) - width) / rows) return 0;
    return pitch * rows + width;
}

}  // namespace

cudaError_t cudaMemcpy(void* dst, const void* src, std::size_t count, cudaMemcpyKind kind) {
    using namespace quvcuda::host;
    const bool fail = internal::injected(op::memcpy);
    internal::order_default_stream();
    if (cudaError_t e = internal::wait_fault(); e != cudaSuccess) return record(e);
    if (fail) return record(cudaErrorInvalidValue);
    return copy_checked(dst, src, count, kind);
}

cudaError_t quvcuda::host::internal::copy_error(void* dst, const void* src, std::size_t count, cudaMemcpyKind kind) {
    if (count == 0) return cudaSuccess;
    bool dst_dev = false, src_dev = false;
    return check_copy(dst, count, src, count, kind, &dst_dev, &src_dev);
}

cudaError_t quvcuda::host::internal::copy_now(void* dst, const void* src, std::size_t count, cudaMemcpyKind kind) {
    return copy_checked(dst, src, count, kind);
}

cudaError_t cudaMemset(void* devptr, int value, std::size_t count) {
    const bool fail = quvcuda::host::internal::injected(quvcuda::host::op::memcpy);
    quvcuda::host::internal::order_default_stream();
    if (cudaError_t e = quvcuda::host::internal::wait_fault()) return record(e);
    if (fail) return record(cudaErrorInvalidValue);
    return quvcuda::host::internal::set_now(devptr, value, count);
}

cudaError_t quvcuda::host::internal::set_now(void* devptr, int value, std::size_t count) {
    if (count == 0) return cudaSuccess;
    if (devptr == nullptr) return record(cudaErrorInvalidValue);
    if (cudaError_t e = quvcuda::host::internal::device_range_error(devptr, count)) return record(e);
    quvcuda::host::internal::device_access open(devptr, count);
    if (open.error() != 0) return record(cudaErrorMemoryAllocation);
    std::memset(devptr, static_cast<unsigned char>(value), count);
    return cudaSuccess;
}

cudaError_t cudaDeviceReset() {
    const int device = quvcuda::host::internal::current_device();
    cudaError_t e = quvcuda::host::internal::device_fault(device);
    if (e == cudaErrorInvalidDevice) return record(e);
    registry& r = reg();
    {
        std::lock_guard<std::mutex> lock(r.mu);
        // Eviction may erase other blocks while this walks the map: collect first.
        std::vector<std::uintptr_t> doomed;
        for (const auto& [base, a] : r.blocks)
            if (!a.freed && !a.symbol && a.device == device) doomed.push_back(base);
        for (std::uintptr_t base : doomed) {
            auto it = r.blocks.find(base);
            if (it != r.blocks.end() && !it->second.freed) retire(r, base, it->second);
        }
    }
    quvcuda::host::internal::reset_device_streams(device);
    quvcuda::host::internal::reset_device_peers(device);
    quvcuda::host::internal::reset_device_pinned(device);
    quvcuda::host::internal::reset_device_functions(device);
    quvcuda::host::internal::reset_device_faults(device);
    return cudaSuccess;
}

namespace quvcuda::host {

bool is_device_range(const void* p, std::size_t bytes) { return internal::inside_allocation(p, bytes); }

std::size_t live_allocations() {
    registry& r = reg();
    std::lock_guard<std::mutex> lock(r.mu);
    return r.blocks.size() - r.freed - r.symbols;
}

std::size_t live_bytes() {
    registry& r = reg();
    std::lock_guard<std::mutex> lock(r.mu);
    return r.bytes;
}

namespace {
// -1 until the environment has been read (once, at start-up or at the first query).
std::atomic<int> g_strict{-1};
int strict_from_environment() {
    return quvcuda::host::environment_flag("QUVCUDA_STRICT_MEMORY", false) ? 1 : 0;
}
[[maybe_unused]] const bool g_strict_read_at_startup = strict_memory();
}  // namespace

void set_strict_memory(bool on) {
    (void)strict_memory();  // the environment's word comes first
    const int was = g_strict.exchange(on ? 1 : 0);
    if (was != 1 && on) g_scope_work.fetch_add(1);
    if (was == 1 && !on) g_scope_work.fetch_sub(1);
}

bool strict_memory() {
    int s = g_strict.load(std::memory_order_relaxed);
    if (s < 0) {
        int unread = -1;
        const int env = strict_from_environment();
        if (g_strict.compare_exchange_strong(unread, env) && env == 1) g_scope_work.fetch_add(1);
        s = g_strict.load();
    }
    return s == 1;
}

// Strict blocks are open to everyone while any grid runs: the first scope opens them all,
// the last one closes those that no runtime copy holds open.
// When the blocks cannot all be opened (each open block is up to three mappings), those
// opened are closed again and the scope is not opened: the launch fails.
kernel_scope::kernel_scope() : counted_(g_scope_work.load(std::memory_order_acquire) != 0) {
    if (!counted_) return;
    registry& r = reg();
    std::lock_guard<std::mutex> lock(r.mu);
    if (r.scopes++ > 0) return;
    for (auto it = r.strict.begin(); it != r.strict.end(); ++it) {
        const int err = protect(data_lo(**it), data_hi(**it), true);
        if (err == 0) continue;
        for (auto back = r.strict.begin(); back != it; ++back)
            if ((*back)->access == 0) protect(data_lo(**back), data_hi(**back), false);
        --r.scopes;
        counted_ = false;
        opened_ = false;
        report_unopened("kernel launch failed", r.strict.size(), err);
        quvcuda::host::internal::kernel_failed(cudaErrorLaunchOutOfResources);
        return;
    }
}

kernel_scope::~kernel_scope() {
    if (!counted_) return;
    registry& r = reg();
    std::lock_guard<std::mutex> lock(r.mu);
    if (--r.scopes > 0) return;
    for (const allocation* a : r.strict)
        if (a->access == 0) protect(data_lo(*a), data_hi(*a), false);
}

}  // namespace quvcuda::host

cudaError_t quvcuda::host::internal::device_range_error(const void* p, std::size_t n) {
    registry& r = reg();
    std::lock_guard<std::mutex> lock(r.mu);
    return check_side(r, p, n, true);
}

std::size_t quvcuda::host::internal::page_size() {
    static const std::size_t p = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
    return p;
}

// ---- Symbols ----

namespace {

// The prologue of the symbol calls that do not copy: the device check, a null output, the
// symbol's record.
cudaError_t symbol_prologue(const void* out, const void* symbol, std::size_t size) {
    using namespace quvcuda::host;
    if (cudaError_t e = internal::context_fault()) return record(e);
    if (out == nullptr) return record(cudaErrorInvalidValue);
    registry& r = reg();
    std::lock_guard<std::mutex> lock(r.mu);
    return record(find_symbol(r, reinterpret_cast<std::uintptr_t>(symbol), size));
}

}  // namespace

cudaError_t quvcuda::host::detail::symbol_copy(void* symbol, std::size_t size, void* other, std::size_t count,
                                               std::size_t offset, cudaMemcpyKind kind, bool to_symbol,
                                               const cudaStream_t* stream) {
    if (stream != nullptr && !internal::stream_exists(*stream)) return record(cudaErrorInvalidResourceHandle);
    internal::run_stream_now(stream != nullptr ? *stream : nullptr);
    const bool fail = internal::injected(op::memcpy);
    if (cudaError_t e = internal::wait_fault()) return record(e);
    if (fail) return record(cudaErrorInvalidValue);
    // The symbol is device memory: a copy to it comes from the host or the device, a copy
    // from it goes to either.
    const cudaMemcpyKind refused = to_symbol ? cudaMemcpyDeviceToHost : cudaMemcpyHostToDevice;
    if (kind == cudaMemcpyHostToHost || kind == refused ||
        (kind != cudaMemcpyHostToDevice && kind != cudaMemcpyDeviceToHost && kind != cudaMemcpyDeviceToDevice &&
         kind != cudaMemcpyDefault))
        return record(cudaErrorInvalidMemcpyDirection);
    {
        registry& r = reg();
        std::lock_guard<std::mutex> lock(r.mu);
        if (cudaError_t e = find_symbol(r, reinterpret_cast<std::uintptr_t>(symbol), size)) return record(e);
    }
    if (offset > size || count > size - offset) return record(cudaErrorInvalidValue);
    void* at = static_cast<unsigned char*>(symbol) + offset;
    return to_symbol ? copy_checked(at, other, count, kind) : copy_checked(other, at, count, kind);
}

cudaError_t quvcuda::host::detail::symbol_address(void** devptr, void* symbol, std::size_t size) {
    if (cudaError_t e = symbol_prologue(devptr, symbol, size)) return e;
    *devptr = symbol;
    return cudaSuccess;
}

cudaError_t quvcuda::host::detail::symbol_size(std::size_t* out, void* symbol, std::size_t size) {
    if (cudaError_t e = symbol_prologue(out, symbol, size)) return e;
    *out = size;
    return cudaSuccess;
}

// ---- Pitched memory and 2D copies ----

cudaError_t cudaMemcpy2D(void* dst, std::size_t dpitch, const void* src, std::size_t spitch, std::size_t width,
                         std::size_t height, cudaMemcpyKind kind) {
    using namespace quvcuda::host;
    const bool fail = internal::injected(op::memcpy);
    internal::order_default_stream();
    if (cudaError_t e = internal::wait_fault()) return record(e);
    if (fail) return record(cudaErrorInvalidValue);
    if (width == 0 || height == 0) return cudaSuccess;
    if (width > dpitch || width > spitch || dpitch > max_pitch_bytes || spitch > max_pitch_bytes)
        return record(cudaErrorInvalidPitchValue);
    const std::size_t dst_n = span_2d(dpitch, width, height), src_n = span_2d(spitch, width, height);
    if (dst_n == 0 || src_n == 0) return record(cudaErrorInvalidValue);
    bool dst_dev = false, src_dev = false;
    if (cudaError_t e = check_copy(dst, dst_n, src, src_n, kind, &dst_dev, &src_dev)) return record(e);
    internal::device_access open_dst(dst_dev ? dst : nullptr, dst_dev ? dst_n : 0);
    internal::device_access open_src(src_dev ? src : nullptr, src_dev ? src_n : 0);
    if (open_dst.error() != 0 || open_src.error() != 0) return record(cudaErrorMemoryAllocation);
    auto* d = static_cast<unsigned char*>(dst);
    const auto* s = static_cast<const unsigned char*>(src);
    for (std::size_t row = 0; row < height; ++row) std::memmove(d + row * dpitch, s + row * spitch, width);
    return cudaSuccess;
}

cudaError_t cudaMemcpy2DAsync(void* dst, std::size_t dpitch, const void* src, std::size_t spitch, std::size_t width,
                              std::size_t height, cudaMemcpyKind kind, cudaStream_t stream) {
    if (!quvcuda::host::internal::stream_exists(stream)) return record(cudaErrorInvalidResourceHandle);
    quvcuda::host::internal::run_stream_now(stream);
    return cudaMemcpy2D(dst, dpitch, src, spitch, width, height, kind);
}

cudaError_t cudaMemset2D(void* devptr, std::size_t pitch, int value, std::size_t width, std::size_t height) {
    using namespace quvcuda::host;
    const bool fail = internal::injected(op::memcpy);
    internal::order_default_stream();
    if (cudaError_t e = internal::wait_fault()) return record(e);
    if (fail) return record(cudaErrorInvalidValue);
    if (width == 0 || height == 0) return cudaSuccess;
    if (devptr == nullptr || width > pitch) return record(cudaErrorInvalidValue);
    const std::size_t n = span_2d(pitch, width, height);
    if (n == 0) return record(cudaErrorInvalidValue);
    if (cudaError_t e = internal::device_range_error(devptr, n)) return record(e);
    internal::device_access open(devptr, n);
    if (open.error() != 0) return record(cudaErrorMemoryAllocation);
    auto* d = static_cast<unsigned char*>(devptr);
    for (std::size_t row = 0; row < height; ++row) std::memset(d + row * pitch, static_cast<unsigned char>(value), width);
    return cudaSuccess;
}

cudaError_t cudaMemset2DAsync(void* devptr, std::size_t pitch, int value, std::size_t width, std::size_t height,
                              cudaStream_t stream) {
    if (!quvcuda::host::internal::stream_exists(stream)) return record(cudaErrorInvalidResourceHandle);
    quvcuda::host::internal::run_stream_now(stream);
    return cudaMemset2D(devptr, pitch, value, width, height);
}

// ---- Managed memory hints ----

namespace {

// A location a managed range may be moved to or advised for: a device that exists, or the
// host. The error is not recorded.
cudaError_t check_location(cudaMemLocation where) {
    switch (where.type) {
        case cudaMemLocationTypeDevice: {
            int count = 0;
            (void)cudaGetDeviceCount(&count);
            return where.id >= 0 && where.id < count ? cudaSuccess : cudaErrorInvalidDevice;
        }
        case cudaMemLocationTypeHost:
        case cudaMemLocationTypeHostNuma:
        case cudaMemLocationTypeHostNumaCurrent: return cudaSuccess;
        default: return cudaErrorInvalidValue;
    }
}

// [p, p + n) inside one live managed allocation (n > 0), else cudaErrorInvalidValue; the
// allocation's device fault otherwise. The error is not recorded.
cudaError_t check_managed(const void* p, std::size_t n) {
    if (p == nullptr || n == 0) return cudaErrorInvalidValue;
    registry& r = reg();
    std::lock_guard<std::mutex> lock(r.mu);
    const auto a = reinterpret_cast<std::uintptr_t>(p);
    std::uintptr_t base = 0;
    const allocation* al = find_live(r, a, &base);
    if (al == nullptr || !al->managed || n > al->size - (a - base)) return cudaErrorInvalidValue;
    return quvcuda::host::internal::device_fault(al->device);
}

}  // namespace

cudaError_t cudaMemPrefetchAsync(const void* devptr, std::size_t count, cudaMemLocation location, unsigned flags,
                                 cudaStream_t stream) {
    using namespace quvcuda::host;
    if (!internal::stream_exists(stream)) return record(cudaErrorInvalidResourceHandle);
    const bool fail = internal::injected(op::memcpy);
    if (cudaError_t e = internal::context_fault()) return record(e);
    if (fail) return record(cudaErrorInvalidValue);
    if (flags != 0) return record(cudaErrorInvalidValue);
    if (cudaError_t e = check_location(location)) return record(e);
    return record(check_managed(devptr, count));
}

cudaError_t cudaMemAdvise(const void* devptr, std::size_t count, cudaMemoryAdvise advice, cudaMemLocation location) {
    using namespace quvcuda::host;
    if (cudaError_t e = internal::context_fault()) return record(e);
    switch (advice) {
        case cudaMemAdviseSetReadMostly:
        case cudaMemAdviseUnsetReadMostly: break;  // the location is not read
        case cudaMemAdviseSetPreferredLocation:
        case cudaMemAdviseUnsetPreferredLocation:
        case cudaMemAdviseSetAccessedBy:
        case cudaMemAdviseUnsetAccessedBy:
            if (cudaError_t e = check_location(location)) return record(e);
            break;
        default: return record(cudaErrorInvalidValue);
    }
    return record(check_managed(devptr, count));
}
