// Host runtime, streams room: streams and events, and the asynchronous copies and sets.
// Every call completes its work before it returns, so a stream is only a checked handle and
// an event a time stamp.
#include "internal.hpp"

#include <quvcuda/host/chevron.hpp>

#include <chrono>
#include <cstdint>
#include <iterator>
#include <map>
#include <mutex>

namespace {

using quvcuda::host::internal::record;

struct event_state {
    int device;  // current device at creation: cudaDeviceReset of it destroys the event
    bool timing;
    bool recorded;
    std::chrono::steady_clock::time_point when;
};

// Live streams and events by handle value, each with the device that was current when it
// was made (a GPU context owns them; cudaDeviceReset destroys them). Handles are numbers
// that are never reused, so a destroyed handle stays invalid for ever.
struct handles {
    std::mutex mu;
    std::uintptr_t next = 0x1000;
    std::map<std::uintptr_t, int> streams;  // handle -> device
    std::map<std::uintptr_t, event_state> events;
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

}  // namespace

bool quvcuda::host::internal::stream_exists(cudaStream_t s) { return stream_ok(s); }

cudaError_t cudaStreamCreateWithFlags(cudaStream_t* stream, unsigned flags) {
    if (stream == nullptr || (flags != cudaStreamDefault && flags != cudaStreamNonBlocking))
        return record(cudaErrorInvalidValue);
    if (cudaError_t e = quvcuda::host::internal::making_fault()) return record(e);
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
    if (cudaError_t e = quvcuda::host::internal::making_fault()) return record(e);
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

namespace quvcuda::host::internal {

void reset_device_streams(int device) {
    handles& h = hs();
    std::lock_guard<std::mutex> lock(h.mu);
    for (auto it = h.streams.begin(); it != h.streams.end();)
        it = it->second == device ? h.streams.erase(it) : std::next(it);
    for (auto it = h.events.begin(); it != h.events.end();)
        it = it->second.device == device ? h.events.erase(it) : std::next(it);
}

}  // namespace quvcuda::host::internal

namespace quvcuda::host {

cudaError_t check_launch_stream(cudaStream_t stream) {
    return stream_ok(stream) ? cudaSuccess : record(cudaErrorInvalidResourceHandle);
}

}  // namespace quvcuda::host
