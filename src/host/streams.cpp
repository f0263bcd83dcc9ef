// Host runtime, streams room: streams and events, cudaMemset and the asynchronous copies,
// page-locked host memory, and the device queries. Every call completes its work before it
// returns, so a stream is only a checked handle and an event a time stamp.
#include "internal.hpp"

#include <quvcuda/host/chevron.hpp>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <iterator>
#include <vector>

namespace {

using quvcuda::host::internal::injected;
using quvcuda::host::internal::record;
using quvcuda::host::op;

struct event_state {
    int device;  // current device at creation: cudaDeviceReset of it destroys the event
    bool timing;
    bool recorded;
    std::chrono::steady_clock::time_point when;
};

// Live streams and events by handle value, and page-locked blocks, each with the device
// that was current when it was made (a GPU context owns them; cudaDeviceReset destroys
// them). Handles are numbers that are never reused, so a destroyed handle stays invalid for
// ever.
struct pinned_block {
    std::size_t size;
    int device;
};
struct handles {
    std::mutex mu;
    std::uintptr_t next = 0x1000;
    std::map<std::uintptr_t, int> streams;  // handle -> device
    std::map<std::uintptr_t, event_state> events;
    std::map<std::uintptr_t, pinned_block> pinned;
};
handles& hs() {
    static handles* h = new handles;  // never destroyed: usable from any static destructor
    return *h;
}

std::uintptr_t key(const void* p) { return reinterpret_cast<std::uintptr_t>(p); }

// Stream 0 or a live stream. Callers hold no lock.
bool stream_ok(cudaStream_t s) {
    if (s == nullptr) return true;
    handles& h = hs();
    std::lock_guard<std::mutex> lock(h.mu);
    return h.streams.count(key(s)) != 0;
}

// What refuses a call that makes a page-locked block, stream or event on the current
// device: a poisoned or vanished device, else an injected allocation failure (the call
// counts as an allocation either way).
cudaError_t making_fault() {
    const bool fail = injected(op::malloc);
    if (cudaError_t e = quvcuda::host::internal::context_fault()) return e;
    return fail ? cudaErrorMemoryAllocation : cudaSuccess;
}

}  // namespace

cudaError_t cudaStreamCreateWithFlags(cudaStream_t* stream, unsigned flags) {
    if (stream == nullptr || (flags != cudaStreamDefault && flags != cudaStreamNonBlocking))
        return record(cudaErrorInvalidValue);
    if (cudaError_t e = making_fault()) return record(e);
    handles& h = hs();
    std::lock_guard<std::mutex> lock(h.mu);
    std::uintptr_t id = h.next;
    h.next += 0x10;
    h.streams[id] = quvcuda::host::internal::current_device();
    *stream = reinterpret_cast<cudaStream_t>(id);
    return cudaSuccess;
}

cudaError_t cudaStreamCreate(cudaStream_t* stream) { return cudaStreamCreateWithFlags(stream, cudaStreamDefault); }

cudaError_t cudaStreamDestroy(cudaStream_t stream) {
    handles& h = hs();
    std::lock_guard<std::mutex> lock(h.mu);
    if (h.streams.erase(key(stream)) == 0) return record(cudaErrorInvalidResourceHandle);
    return cudaSuccess;
}

cudaError_t cudaStreamSynchronize(cudaStream_t stream) {
    if (cudaError_t e = quvcuda::host::internal::wait_fault()) return record(e);
    return stream_ok(stream) ? cudaSuccess : record(cudaErrorInvalidResourceHandle);
}

cudaError_t cudaStreamQuery(cudaStream_t stream) { return cudaStreamSynchronize(stream); }

cudaError_t cudaMemset(void* devptr, int value, std::size_t count) {
    const bool fail = injected(op::memcpy);
    if (cudaError_t e = quvcuda::host::internal::wait_fault()) return record(e);
    if (fail) return record(cudaErrorInvalidValue);
    if (count == 0) return cudaSuccess;
    if (devptr == nullptr) return record(cudaErrorInvalidValue);
    if (cudaError_t e = quvcuda::host::internal::device_range_error(devptr, count)) return record(e);
    quvcuda::host::internal::device_access open(devptr, count);
    std::memset(devptr, static_cast<unsigned char>(value), count);
    return cudaSuccess;
}

cudaError_t cudaMemsetAsync(void* devptr, int value, std::size_t count, cudaStream_t stream) {
    if (!stream_ok(stream)) return record(cudaErrorInvalidResourceHandle);
    return cudaMemset(devptr, value, count);
}

cudaError_t cudaMemcpyAsync(void* dst, const void* src, std::size_t count, cudaMemcpyKind kind,
                            cudaStream_t stream) {
    if (!stream_ok(stream)) return record(cudaErrorInvalidResourceHandle);
    return cudaMemcpy(dst, src, count, kind);
}

cudaError_t cudaEventCreateWithFlags(cudaEvent_t* event, unsigned flags) {
    constexpr unsigned known = cudaEventBlockingSync | cudaEventDisableTiming;
    if (event == nullptr || (flags & ~known) != 0) return record(cudaErrorInvalidValue);
    if (cudaError_t e = making_fault()) return record(e);
    handles& h = hs();
    std::lock_guard<std::mutex> lock(h.mu);
    std::uintptr_t id = h.next;
    h.next += 0x10;
    h.events[id] = event_state{quvcuda::host::internal::current_device(), (flags & cudaEventDisableTiming) == 0, false, {}};
    *event = reinterpret_cast<cudaEvent_t>(id);
    return cudaSuccess;
}

cudaError_t cudaEventCreate(cudaEvent_t* event) { return cudaEventCreateWithFlags(event, cudaEventDefault); }

cudaError_t cudaEventRecord(cudaEvent_t event, cudaStream_t stream) {
    if (!stream_ok(stream)) return record(cudaErrorInvalidResourceHandle);
    auto now = std::chrono::steady_clock::now();
    handles& h = hs();
    std::lock_guard<std::mutex> lock(h.mu);
    auto it = h.events.find(key(event));
    if (it == h.events.end()) return record(cudaErrorInvalidResourceHandle);
    it->second.recorded = true;
    it->second.when = now;
    return cudaSuccess;
}

cudaError_t cudaEventSynchronize(cudaEvent_t event) {
    if (cudaError_t e = quvcuda::host::internal::wait_fault()) return record(e);
    handles& h = hs();
    std::lock_guard<std::mutex> lock(h.mu);
    return h.events.count(key(event)) != 0 ? cudaSuccess : record(cudaErrorInvalidResourceHandle);
}

cudaError_t cudaEventQuery(cudaEvent_t event) { return cudaEventSynchronize(event); }

cudaError_t cudaEventElapsedTime(float* ms, cudaEvent_t start, cudaEvent_t end) {
    if (ms == nullptr) return record(cudaErrorInvalidValue);
    handles& h = hs();
    std::lock_guard<std::mutex> lock(h.mu);
    auto a = h.events.find(key(start)), b = h.events.find(key(end));
    if (a == h.events.end() || b == h.events.end()) return record(cudaErrorInvalidResourceHandle);
    const event_state &s = a->second, &e = b->second;
    if (!s.recorded || !e.recorded || !s.timing || !e.timing) return record(cudaErrorInvalidResourceHandle);
    *ms = std::chrono::duration<float, std::milli>(e.when - s.when).count();
    return cudaSuccess;
}

cudaError_t cudaEventDestroy(cudaEvent_t event) {
    handles& h = hs();
    std::lock_guard<std::mutex> lock(h.mu);
    if (h.events.erase(key(event)) == 0) return record(cudaErrorInvalidResourceHandle);
    return cudaSuccess;
}

cudaError_t cudaMallocHost(void** ptr, std::size_t size) {
    if (ptr == nullptr) return record(cudaErrorInvalidValue);
    if (cudaError_t e = making_fault()) return record(e);
    if (size == 0) {
        *ptr = nullptr;
        return cudaSuccess;
    }
    if (size > quvcuda::host::max_allocation) return record(cudaErrorMemoryAllocation);
    void* p = std::aligned_alloc(256, (size + 255) / 256 * 256);
    if (p == nullptr) return record(cudaErrorMemoryAllocation);
    handles& h = hs();
    {
        std::lock_guard<std::mutex> lock(h.mu);
        h.pinned[key(p)] = pinned_block{size, quvcuda::host::internal::current_device()};
    }
    *ptr = p;
    return cudaSuccess;
}

cudaError_t cudaFreeHost(void* ptr) {
    if (ptr == nullptr) return cudaSuccess;
    // A poisoned device frees nothing (cudaDeviceReset does), as cudaFree.
    if (cudaError_t e = quvcuda::host::internal::context_fault()) return record(e);
    handles& h = hs();
    {
        std::lock_guard<std::mutex> lock(h.mu);
        if (h.pinned.erase(key(ptr)) == 0) return record(cudaErrorInvalidValue);
        quvcuda::host::internal::count_block_removal();
    }
    std::free(ptr);
    return cudaSuccess;
}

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
    p.warpSize = 32;
    p.maxThreadsPerBlock = quvcuda::host::internal::max_threads_per_block;
    for (int d = 0; d < 3; ++d) {
        p.maxThreadsDim[d] = quvcuda::host::internal::max_block_dim[d];
        p.maxGridSize[d] = quvcuda::host::internal::max_grid_dim[d];
    }
    p.multiProcessorCount = quvcuda::host::num_threads();
    p.major = 7;
    p.minor = 5;
    *prop = p;
    return cudaSuccess;
}

namespace quvcuda::host::internal {

bool live_pinned_block(const void* p, std::uintptr_t* base, std::size_t* size) {
    const std::uintptr_t a = key(p);
    handles& h = hs();
    std::lock_guard<std::mutex> lock(h.mu);
    auto it = h.pinned.upper_bound(a);
    if (it == h.pinned.begin()) return false;
    --it;
    if (a - it->first > it->second.size) return false;
    *base = it->first;
    *size = it->second.size;
    return true;
}

void reset_device_handles(int device) {
    std::vector<void*> blocks;
    {
        handles& h = hs();
        std::lock_guard<std::mutex> lock(h.mu);
        for (auto it = h.streams.begin(); it != h.streams.end();)
            it = it->second == device ? h.streams.erase(it) : std::next(it);
        for (auto it = h.events.begin(); it != h.events.end();)
            it = it->second.device == device ? h.events.erase(it) : std::next(it);
        for (auto it = h.pinned.begin(); it != h.pinned.end();) {
            if (it->second.device != device) {
                ++it;
                continue;
            }
            blocks.push_back(reinterpret_cast<void*>(it->first));
            it = h.pinned.erase(it);
        }
        if (!blocks.empty()) count_block_removal();
    }
    for (void* p : blocks) std::free(p);
}

}  // namespace quvcuda::host::internal

namespace quvcuda::host {

std::size_t pinned_allocations() {
    handles& h = hs();
    std::lock_guard<std::mutex> lock(h.mu);
    return h.pinned.size();
}

bool is_pinned_range(const void* p, std::size_t bytes) {
    std::uintptr_t base = 0;
    std::size_t size = 0;
    return internal::live_pinned_block(p, &base, &size) && bytes <= size - (key(p) - base);
}

cudaError_t check_launch_stream(cudaStream_t stream) {
    return stream_ok(stream) ? cudaSuccess : record(cudaErrorInvalidResourceHandle);
}

}  // namespace quvcuda::host
