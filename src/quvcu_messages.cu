// SPDX-License-Identifier: Apache-2.0
// The library's and the host runtime's diagnostic lines: the hook, and the default streams.
#include <quvcuda/messages.hpp>

#include <atomic>
#include <cstdio>
#include <cstring>

#include <unistd.h>

namespace quvcuda {

namespace {
// The hook and its argument, set together: a line reads both with one load. Each setting
// is a small block of its own, never freed (a line may be reading the one replaced), kept
// on a list of every setting so that it stays reachable.
struct hook_slot {
    message_hook hook;
    void* user;
    const hook_slot* older;
};
std::atomic<const hook_slot*> g_hook{nullptr};
std::atomic<const hook_slot*> g_settings{nullptr};
}  // namespace

void set_message_hook(message_hook hook, void* user) {
    if (hook == nullptr) {
        g_hook.store(nullptr, std::memory_order_release);
        return;
    }
    auto* slot = new hook_slot{hook, user, g_settings.load(std::memory_order_relaxed)};
    while (!g_settings.compare_exchange_weak(slot->older, slot, std::memory_order_relaxed)) {}
    g_hook.store(slot, std::memory_order_release);
}

void write_message(message_kind kind, const char* line) {
    if (kind == message_kind::fault) {
        // Inside a signal handler: one write of the line and its newline, no stdio.
        char buf[1024];
        std::size_t n = std::strlen(line);
        if (n > sizeof buf - 1) n = sizeof buf - 1;
        std::memcpy(buf, line, n);
        buf[n++] = '\n';
        ssize_t w = ::write(STDERR_FILENO, buf, n);
        (void)w;
        return;
    }
    std::FILE* out = kind == message_kind::library || kind == message_kind::array_file ? stdout : stderr;
    std::fputs(line, out);
    std::fputc('\n', out);
}

void message(message_kind kind, const char* line) {
    const hook_slot* h = g_hook.load(std::memory_order_acquire);
    if (h == nullptr) write_message(kind, line);
    else h->hook(kind, line, h->user);
}

const char* message_kind_name(message_kind kind) {
    switch (kind) {
        case message_kind::launch: return "launch";
        case message_kind::device_assert: return "device_assert";
        case message_kind::fault: return "fault";
        case message_kind::runtime: return "runtime";
        case message_kind::library: return "library";
        case message_kind::array_file: return "array_file";
    }
    return "?";
}

}  // namespace quvcuda
