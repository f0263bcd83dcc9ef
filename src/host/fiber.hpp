// SPDX-License-Identifier: Apache-2.0
// Host runtime, fibers: cooperatively switched execution contexts on one OS thread, used
// to run the device threads of a block that reaches a barrier. A switch saves the
// callee-saved registers and the floating-point control words and loads another context's
// (hand-written for x86-64 and aarch64, ucontext elsewhere); it makes no system call.
// Switches are announced to AddressSanitizer and ThreadSanitizer when they are on; in the
// race check (QUVCUDA_HOST_RACECHECK) without synchronisation: the launch code tells
// ThreadSanitizer the ordering the device threads have.
#pragma once

#include <cerrno>
#include <cstddef>
#include <memory>
#include <new>
#include <vector>

#if !defined(__x86_64__) && !defined(__aarch64__) && !defined(QUVCUDA_FIBER_UCONTEXT)
#define QUVCUDA_FIBER_UCONTEXT 1
#endif
#if defined(QUVCUDA_FIBER_UCONTEXT)
#include <ucontext.h>
#endif

namespace quvcuda::host::fiber {

// One execution context: a fiber with its own stack, or the OS thread's own stack (the
// context that starts fibers and gets control back from them).
struct context {
#if defined(QUVCUDA_FIBER_UCONTEXT)
    ucontext_t uc;
    void (*entry)(void*) = nullptr;
    void* arg = nullptr;
#else
    void* sp = nullptr;  // saved stack pointer while the context is switched out
#endif
    // Usable stack range (lowest address, size); learnt from AddressSanitizer for the OS
    // thread's stack.
    const void* stack_lo = nullptr;
    std::size_t stack_size = 0;
    bool on_fiber_stack = false;  // set by prepare(): stack_lo is a fiber stack's
    void* asan_fake_stack = nullptr;
    void* tsan_fiber = nullptr;
    bool in_runtime = false;  // race check: the fiber waits in a section ThreadSanitizer ignores
};

// Why a stack could not be made: `limit` when the process's fiber stacks reached
// max_stacks(), else the errno of the failed mmap or mprotect.
struct stack_failure : std::bad_alloc {
    bool limit = false;
    int err = 0;
    const char* what() const noexcept override { return "cannot make a fiber stack"; }
    static stack_failure out_of_memory() {
        stack_failure f;
        f.err = ENOMEM;
        return f;
    }
};

// The most fiber stacks the process holds at once (each is two mappings), 0 restoring the
// default: three eighths of vm.max_map_count, so that they leave a quarter of the mappings
// to the rest of the process (thread stacks, the heap, strict blocks). live_stacks(): those held now.
void set_max_stacks(std::size_t n);
std::size_t max_stacks();
std::size_t live_stacks();

// A fiber stack: `size` usable bytes above one inaccessible guard page, so an overflow
// faults at once instead of writing into a neighbour. Throws stack_failure.
class stack {
public:
    explicit stack(std::size_t size);
    ~stack();
    stack(const stack&) = delete;
    stack& operator=(const stack&) = delete;
    void* lo() const { return lo_; }
    std::size_t size() const { return size_; }

private:
    void* map_ = nullptr;
    std::size_t map_size_ = 0;
    void* lo_ = nullptr;
    std::size_t size_ = 0;
    [[maybe_unused]] unsigned checker_id_ = 0;  // the stack's number with valgrind (initialisation check)
};

// Makes `c` a fresh context on stack `s` (offset `color` bytes below the top, so that the
// saved contexts of many fibers do not fall into one cache set) that calls entry(arg) when
// first switched to. entry must never return: it switches away for good instead.
void prepare(context& c, const stack& s, std::size_t color, void (*entry)(void*), void* arg);

// Switches from the running context `from` to `to`; returns when something switches back.
void switch_to(context& from, context& to);

// Called first thing in a fiber's entry function: completes the switch that started it.
void started();

// Releases the sanitizer state of a context before its stack is unmapped.
void release(context& c);

// Names the fiber of `c` in ThreadSanitizer's reports (copied; nothing without it).
void set_name(context& c, const char* name);

// The running OS thread's own context, for fibers to switch back to.
context& thread_context();

}  // namespace quvcuda::host::fiber
