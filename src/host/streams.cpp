// SPDX-License-Identifier: Apache-2.0
// Host runtime, streams room: streams and events, the asynchronous copies and sets, and the
// deferred mode. Outside that mode every call completes its work before it returns, so a
// stream is only a checked handle and an event a time stamp. In it, copies, sets and
// launches on streams other than 0 wait in their stream's queue until a synchronisation
// orders them; an event then marks a place in its stream's queue.
#include "internal.hpp"

#include <quvcuda/host/chevron.hpp>
#include <quvcuda/host/launch.hpp>
#include <quvcuda/messages.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

namespace {

using quvcuda::host::internal::record;

struct event_state {
    int device;  // current device at creation: cudaDeviceReset of it destroys the event
    bool timing;
    bool recorded;
    std::chrono::steady_clock::time_point when;
    // Deferred mode: the stream whose queue the last record was placed in (0 for none) and
    // how many of that stream's queued items must have run for the event to be complete.
    std::uintptr_t stream = 0;
    std::uint64_t mark = 0;
};

struct stream_state {
    int device;        // current device at creation
    bool nonblocking;  // cudaStreamNonBlocking: no ordering with stream 0
    std::deque<std::function<void()>> work;  // queued, not run yet, oldest first
    std::uint64_t queued = 0;  // items ever queued
    std::uint64_t done = 0;    // items run (or dropped)
};

// Live streams and events by handle value, each with the device that was current when it
// was made (a GPU context owns them; cudaDeviceReset destroys them). Handles are numbers
// that are never reused, so a destroyed handle stays invalid for ever.
struct handles {
    std::mutex mu;
    std::uintptr_t next = 0x1000;
    std::map<std::uintptr_t, stream_state> streams;
    std::map<std::uintptr_t, event_state> events;
};
handles& hs() {
    static handles* h = new handles;  // never destroyed: usable from any static destructor
    return *h;
}

std::uintptr_t key(const void* p) { return reinterpret_cast<std::uintptr_t>(p); }

bool default_stream(cudaStream_t s) { return s == nullptr || s == cudaStreamLegacy || s == cudaStreamPerThread; }

// Stream 0 or a live stream. Callers hold no lock.
bool stream_ok(cudaStream_t s) {
    if (default_stream(s)) return true;
    handles& h = hs();
    std::lock_guard<std::mutex> lock(h.mu);
    return h.streams.count(key(s)) != 0;
}

// ---- The deferred mode ----

// -1: follow the strict memory mode (unless the environment said otherwise); 0 off; 1 on.
std::atomic<int> g_deferred{-2};  // -2: the environment not read yet
int deferred_setting() {
    int d = g_deferred.load(std::memory_order_relaxed);
    if (d == -2) {
        // Unset: follow the strict memory mode; anything that is not a boolean is reported
        // and follows it too.
        const char* v = std::getenv("QUVCUDA_DEFERRED_STREAMS");
        int env = -1;
        bool on = false;
        if (v != nullptr && quvcuda::host::parse_flag(v, &on)) {
            env = on ? 1 : 0;
        } else if (v != nullptr) {
            const std::string line = std::string("quvcuda host runtime: QUVCUDA_DEFERRED_STREAMS=\"") + v +
                                     "\" is not a boolean (1/0, true/false, on/off, yes/no, in any case): deferred "
                                     "streams follow the strict memory mode";
            quvcuda::message(quvcuda::message_kind::runtime, line.c_str());
        }
        int unread = -2;
        g_deferred.compare_exchange_strong(unread, env);
        d = g_deferred.load();
    }
    return d;
}
bool deferred_on() {
    const int d = deferred_setting();
    return d < 0 ? quvcuda::host::strict_memory() : d == 1;
}

// Items queued and not run yet, over all streams: the ordering calls cost one load while
// it is 0.
std::atomic<long> g_queued{0};
// Queued work runs under this lock, one item at a time, on the thread that synchronises.
std::recursive_mutex& runner() {
    static std::recursive_mutex* m = new std::recursive_mutex;
    return *m;
}
thread_local int t_running = 0;  // > 0 while this thread runs a queued item

bool nothing_to_order() { return g_queued.load(std::memory_order_acquire) == 0 || t_running > 0; }

// Appends an item to a live stream's queue; false when the stream is gone.
bool enqueue(cudaStream_t s, std::function<void()> item) {
    handles& h = hs();
    std::lock_guard<std::mutex> lock(h.mu);
    auto it = h.streams.find(key(s));
    if (it == h.streams.end()) return false;
    it->second.work.push_back(std::move(item));
    ++it->second.queued;
    g_queued.fetch_add(1, std::memory_order_release);
    return true;
}

// Runs the items of stream `id` until `mark` of them have run (or its queue is empty, or
// the stream is gone), each with the stream's device current.
void run_stream_until(std::uintptr_t id, std::uint64_t mark) {
    std::lock_guard<std::recursive_mutex> running(runner());
    handles& h = hs();
    for (;;) {
        std::function<void()> item;
        int device = 0;
        {
            std::lock_guard<std::mutex> lock(h.mu);
            auto it = h.streams.find(id);
            if (it == h.streams.end() || it->second.done >= mark || it->second.work.empty()) return;
            item = std::move(it->second.work.front());
            it->second.work.pop_front();
            device = it->second.device;
        }
        const int was = quvcuda::host::internal::current_device();
        if (was != device) cudaSetDevice(device);
        ++t_running;
        // A poisoned device runs nothing more, as a GPU's dead context does.
        if (quvcuda::host::internal::context_fault() == cudaSuccess) item();
        --t_running;
        if (was != device) cudaSetDevice(was);
        {
            std::lock_guard<std::mutex> lock(h.mu);
            auto it = h.streams.find(id);
            if (it != h.streams.end()) ++it->second.done;
        }
        g_queued.fetch_sub(1, std::memory_order_release);
    }
}

void run_stream(std::uintptr_t id) { run_stream_until(id, ~std::uint64_t(0)); }

// Runs the queues of the streams `pick` selects, each to its length when this starts.
template <class Pick>
void run_streams(Pick pick) {
    if (nothing_to_order()) return;
    std::vector<std::pair<std::uintptr_t, std::uint64_t>> todo;
    {
        handles& h = hs();
        std::lock_guard<std::mutex> lock(h.mu);
        for (const auto& [id, s] : h.streams)
            if (!s.work.empty() && pick(s)) todo.emplace_back(id, s.queued);
    }
    for (const auto& [id, mark] : todo) run_stream_until(id, mark);
}

// Where an event's last record stands: false when it is complete (or never recorded);
// else its stream and mark.
bool event_pending(const event_state& e, std::uintptr_t* stream, std::uint64_t* mark) {
    if (e.stream == 0) return false;
    handles& h = hs();
    auto it = h.streams.find(e.stream);
    if (it == h.streams.end() || it->second.done >= e.mark) return false;
    *stream = e.stream;
    *mark = e.mark;
    return true;
}

// Runs what event `ev` waits for. Caller holds no lock. False for an unknown event.
bool run_to_event(cudaEvent_t ev) {
    std::uintptr_t stream = 0;
    std::uint64_t mark = 0;
    {
        handles& h = hs();
        std::lock_guard<std::mutex> lock(h.mu);
        auto it = h.events.find(key(ev));
        if (it == h.events.end()) return false;
        if (!event_pending(it->second, &stream, &mark)) return true;
    }
    run_stream_until(stream, mark);
    return true;
}

// True when work given to stream s now is queued on it.
bool defers(cudaStream_t s) { return !default_stream(s) && deferred_on(); }

// Host memory that is neither device, managed nor page-locked memory: an asynchronous copy
// with it on one side behaves as a synchronous one on a GPU (to it), or reads it at the call
// (from it).
bool pageable(const void* p) {
    std::uintptr_t base = 0;
    std::size_t size = 0;
    return !quvcuda::host::internal::live_device_block(p, &base, &size) &&
           !quvcuda::host::internal::live_pinned_block(p, &base, &size);
}

// The device side(s) of a copy of this kind, as cudaMemcpyDefault finds them.
bool device_side(const void* p, cudaMemcpyKind kind, bool dst) {
    switch (kind) {
        case cudaMemcpyHostToDevice: return dst;
        case cudaMemcpyDeviceToHost: return !dst;
        case cudaMemcpyDeviceToDevice: return true;
        case cudaMemcpyDefault: return quvcuda::host::internal::inside_allocation(p, 0);
        default: return false;
    }
}

}  // namespace

bool quvcuda::host::internal::stream_exists(cudaStream_t s) { return stream_ok(s); }
bool quvcuda::host::internal::is_default_stream(cudaStream_t s) { return default_stream(s); }

void quvcuda::host::internal::order_default_stream() {
    if (nothing_to_order()) return;
    const int device = current_device();
    run_streams([device](const stream_state& s) { return s.device == device && !s.nonblocking; });
}

void quvcuda::host::internal::run_device_streams() {
    if (nothing_to_order()) return;
    const int device = current_device();
    run_streams([device](const stream_state& s) { return s.device == device; });
}

void quvcuda::host::internal::run_stream_now(cudaStream_t s) {
    if (nothing_to_order()) return;
    if (default_stream(s))
        order_default_stream();
    else
        run_stream(key(s));
}

void quvcuda::host::internal::run_all_streams() {
    run_streams([](const stream_state&) { return true; });
}

namespace quvcuda::host {

void set_deferred_streams(bool on) {
    deferred_setting();  // the environment is read before it can be overridden
    g_deferred.store(on ? 1 : 0);
    if (!on) internal::run_all_streams();
}

bool deferred_streams() { return deferred_on(); }

bool launch_is_deferred(cudaStream_t stream) { return defers(stream); }

void defer_launch(cudaStream_t stream, std::function<void()> run) {
    // A stream destroyed since the launch's checks: nothing runs, as for a refused launch.
    if (!enqueue(stream, std::move(run))) record(cudaErrorInvalidResourceHandle);
}

cudaError_t check_launch_stream(cudaStream_t stream) {
    return stream_ok(stream) ? cudaSuccess : record(cudaErrorInvalidResourceHandle);
}

}  // namespace quvcuda::host

cudaError_t cudaStreamCreateWithFlags(cudaStream_t* stream, unsigned flags) {
    if (stream == nullptr || (flags != cudaStreamDefault && flags != cudaStreamNonBlocking))
        return record(cudaErrorInvalidValue);
    if (cudaError_t e = quvcuda::host::internal::making_fault()) return record(e);
    handles& h = hs();
    std::lock_guard<std::mutex> lock(h.mu);
    std::uintptr_t id = h.next;
    h.next += 0x10;
    stream_state& s = h.streams[id];
    s.device = quvcuda::host::internal::current_device();
    s.nonblocking = flags == cudaStreamNonBlocking;
    *stream = reinterpret_cast<cudaStream_t>(id);
    return cudaSuccess;
}

cudaError_t cudaStreamCreate(cudaStream_t* stream) { return cudaStreamCreateWithFlags(stream, cudaStreamDefault); }

cudaError_t cudaStreamDestroy(cudaStream_t stream) {
    if (default_stream(stream)) return record(cudaErrorInvalidResourceHandle);
    // The stream's queued work still runs, as on a device; here before the call returns.
    if (!nothing_to_order()) run_stream(key(stream));
    handles& h = hs();
    std::lock_guard<std::mutex> lock(h.mu);
    if (h.streams.erase(key(stream)) == 0) return record(cudaErrorInvalidResourceHandle);
    return cudaSuccess;
}

cudaError_t cudaStreamSynchronize(cudaStream_t stream) {
    if (!stream_ok(stream)) {
        if (cudaError_t e = quvcuda::host::internal::wait_fault()) return record(e);
        return record(cudaErrorInvalidResourceHandle);
    }
    if (default_stream(stream))
        quvcuda::host::internal::order_default_stream();
    else if (!nothing_to_order())
        run_stream(key(stream));
    return record(quvcuda::host::internal::wait_fault());
}

// Work is finished by the time any call returns, so a query has no "not ready" answer to give and
// equals a wait.
cudaError_t cudaStreamQuery(cudaStream_t stream) { return cudaStreamSynchronize(stream); }

cudaError_t cudaStreamWaitEvent(cudaStream_t stream, cudaEvent_t event, unsigned flags) {
    if (flags != cudaEventWaitDefault) return record(cudaErrorInvalidValue);
    if (!stream_ok(stream)) return record(cudaErrorInvalidResourceHandle);
    std::uintptr_t on = 0;
    std::uint64_t mark = 0;
    bool pending = false;
    {
        handles& h = hs();
        std::lock_guard<std::mutex> lock(h.mu);
        auto it = h.events.find(key(event));
        if (it == h.events.end()) return record(cudaErrorInvalidResourceHandle);
        pending = event_pending(it->second, &on, &mark);
    }
    if (!pending || on == key(stream)) return cudaSuccess;
    if (defers(stream)) {
        // The wait takes the event's place now: a later record of it does not move it.
        if (!enqueue(stream, [on, mark] { run_stream_until(on, mark); })) return record(cudaErrorInvalidResourceHandle);
    } else {
        run_stream_until(on, mark);  // stream 0's work runs at once, so it waits now
    }
    return cudaSuccess;
}

cudaError_t cudaMemsetAsync(void* devptr, int value, std::size_t count, cudaStream_t stream) {
    if (!stream_ok(stream)) return record(cudaErrorInvalidResourceHandle);
    if (!defers(stream)) return cudaMemset(devptr, value, count);
    using namespace quvcuda::host;
    const bool fail = internal::injected(op::memcpy);
    if (cudaError_t e = internal::wait_fault()) return record(e);
    if (fail) return record(cudaErrorInvalidValue);
    if (count == 0) return cudaSuccess;
    if (devptr == nullptr) return record(cudaErrorInvalidValue);
    if (cudaError_t e = internal::device_range_error(devptr, count)) return record(e);
    if (!enqueue(stream, [devptr, value, count] { internal::set_now(devptr, value, count); }))
        return record(cudaErrorInvalidResourceHandle);
    return cudaSuccess;
}

cudaError_t cudaMemcpyAsync(void* dst, const void* src, std::size_t count, cudaMemcpyKind kind,
                            cudaStream_t stream) {
    if (!stream_ok(stream)) return record(cudaErrorInvalidResourceHandle);
    if (!defers(stream)) return cudaMemcpy(dst, src, count, kind);
    using namespace quvcuda::host;
    const bool fail = internal::injected(op::memcpy);
    if (cudaError_t e = internal::wait_fault()) return record(e);
    if (fail) return record(cudaErrorInvalidValue);
    if (cudaError_t e = internal::copy_error(dst, src, count, kind)) return record(e);
    if (count == 0) return cudaSuccess;
    const bool to_pageable = !device_side(dst, kind, true) && pageable(dst);
    const bool from_pageable = !device_side(src, kind, false) && pageable(src);
    if (to_pageable) {
        // Returns once the copy is done, as a GPU's copy to pageable memory does: the
        // stream's earlier work first.
        run_stream(key(stream));
        return internal::copy_now(dst, src, count, kind);
    }
    if (from_pageable) {
        // Pageable memory is read at the call (a GPU stages it), the copy made in its turn.
        auto staged = std::shared_ptr<unsigned char[]>(new unsigned char[count]);
        std::memcpy(staged.get(), src, count);
        if (!enqueue(stream, [dst, staged, count, kind] {
                internal::copy_now(dst, staged.get(), count, kind);
            }))
            return record(cudaErrorInvalidResourceHandle);
        return cudaSuccess;
    }
    if (!enqueue(stream, [dst, src, count, kind] { internal::copy_now(dst, src, count, kind); }))
        return record(cudaErrorInvalidResourceHandle);
    return cudaSuccess;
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
    if (default_stream(stream)) quvcuda::host::internal::order_default_stream();
    handles& h = hs();
    std::lock_guard<std::mutex> lock(h.mu);
    auto it = h.events.find(key(event));
    if (it == h.events.end()) return record(cudaErrorInvalidResourceHandle);
    event_state& e = it->second;
    e.recorded = true;
    e.stream = 0;
    if (!default_stream(stream)) {
        auto st = h.streams.find(key(stream));
        if (st != h.streams.end() && st->second.done < st->second.queued) {  // work queued or running
            // Completes when the stream's queue reaches it: its time stamp is taken then.
            const std::uintptr_t id = key(event);
            st->second.work.push_back([id] {
                handles& hh = hs();
                std::lock_guard<std::mutex> l(hh.mu);
                auto ev = hh.events.find(id);
                if (ev != hh.events.end()) ev->second.when = std::chrono::steady_clock::now();
            });
            e.mark = ++st->second.queued;
            e.stream = st->first;
            g_queued.fetch_add(1, std::memory_order_release);
            return cudaSuccess;
        }
    }
    e.when = std::chrono::steady_clock::now();
    return cudaSuccess;
}

cudaError_t cudaEventSynchronize(cudaEvent_t event) {
    const bool known = run_to_event(event);
    if (cudaError_t e = quvcuda::host::internal::wait_fault()) return record(e);
    return known ? cudaSuccess : record(cudaErrorInvalidResourceHandle);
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
    std::uintptr_t stream = 0;
    std::uint64_t mark = 0;
    if (event_pending(s, &stream, &mark) || event_pending(e, &stream, &mark)) return record(cudaErrorNotReady);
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
    for (auto it = h.streams.begin(); it != h.streams.end();) {
        if (it->second.device != device) {
            ++it;
            continue;
        }
        g_queued.fetch_sub(static_cast<long>(it->second.work.size()), std::memory_order_release);
        it = h.streams.erase(it);
    }
    for (auto it = h.events.begin(); it != h.events.end();)
        it = it->second.device == device ? h.events.erase(it) : std::next(it);
}

}  // namespace quvcuda::host::internal
