// SPDX-License-Identifier: Apache-2.0
// Host runtime, fibers: the context switch, fiber stacks and the sanitizer announcements.
#include "fiber.hpp"
#include "internal.hpp"

#include <quvcuda/host/device.hpp>
#include <quvcuda/messages.hpp>

#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>

#if QUVCUDA_HOST_ASAN
#include <sanitizer/asan_interface.h>
#include <sanitizer/common_interface_defs.h>
#endif
#if QUVCUDA_HOST_TSAN
#include <sanitizer/tsan_interface.h>
#endif
#if QUVCUDA_HOST_INITCHECK
#include <valgrind/valgrind.h>
#endif
#if QUVCUDA_HOST_TSAN && QUVCUDA_HOST_RACECHECK
extern "C" void __tsan_ignore_thread_end();
extern "C" void AnnotateIgnoreSyncBegin(const char* file, int line);
extern "C" void AnnotateIgnoreSyncEnd(const char* file, int line);
#endif

#if !defined(QUVCUDA_FIBER_UCONTEXT)
// quvcu_fiber_swap(void** save_sp, void* load_sp): pushes the callee-saved registers and the
// floating-point control words of the running context, stores the stack pointer in
// *save_sp, loads load_sp and pops the other context's. A fresh context "returns" into
// quvcu_fiber_start, which calls entry(arg) from the two registers prepare() filled in.
extern "C" void quvcu_fiber_swap(void** save_sp, void* load_sp);
extern "C" void quvcu_fiber_start();
#if defined(__x86_64__)
// Frame, from the saved stack pointer up: MXCSR and x87 control word (8 bytes), r15, r14,
// r13, r12, rbx, rbp, return address.
asm(R"(
    .text
    .p2align 4
    .globl quvcu_fiber_swap
    .hidden quvcu_fiber_swap
    .type quvcu_fiber_swap, @function
quvcu_fiber_swap:
    pushq %rbp
    pushq %rbx
    pushq %r12
    pushq %r13
    pushq %r14
    pushq %r15
    subq $8, %rsp
    stmxcsr (%rsp)
    fnstcw 4(%rsp)
    movq %rsp, (%rdi)
    movq %rsp, %rax
    movq %rsi, %rsp
    # Loading the control words is slow: only when they differ from the running ones.
    movl (%rsp), %ecx
    cmpl (%rax), %ecx
    jne 1f
    movzwl 4(%rsp), %ecx
    cmpw 4(%rax), %cx
    jne 1f
2:
    addq $8, %rsp
    popq %r15
    popq %r14
    popq %r13
    popq %r12
    popq %rbx
    popq %rbp
    ret
1:
    ldmxcsr (%rsp)
    fldcw 4(%rsp)
    jmp 2b
    .size quvcu_fiber_swap, .-quvcu_fiber_swap

    .p2align 4
    .globl quvcu_fiber_start
    .hidden quvcu_fiber_start
    .type quvcu_fiber_start, @function
quvcu_fiber_start:
    .cfi_startproc
    .cfi_undefined rip
    movq %rbx, %rdi
    callq *%r12
    ud2
    .cfi_endproc
    .size quvcu_fiber_start, .-quvcu_fiber_start
)");
#elif defined(__aarch64__)
// Frame, from the saved stack pointer up: x19..x28, x29, x30, d8..d15, FPCR (176 bytes).
asm(R"(
    .text
    .p2align 4
    .globl quvcu_fiber_swap
    .hidden quvcu_fiber_swap
    .type quvcu_fiber_swap, %function
quvcu_fiber_swap:
    sub sp, sp, #176
    stp x19, x20, [sp, #0]
    stp x21, x22, [sp, #16]
    stp x23, x24, [sp, #32]
    stp x25, x26, [sp, #48]
    stp x27, x28, [sp, #64]
    stp x29, x30, [sp, #80]
    stp d8, d9, [sp, #96]
    stp d10, d11, [sp, #112]
    stp d12, d13, [sp, #128]
    stp d14, d15, [sp, #144]
    mrs x9, fpcr
    str x9, [sp, #160]
    mov x9, sp
    str x9, [x0]
    mov sp, x1
    ldp x19, x20, [sp, #0]
    ldp x21, x22, [sp, #16]
    ldp x23, x24, [sp, #32]
    ldp x25, x26, [sp, #48]
    ldp x27, x28, [sp, #64]
    ldp x29, x30, [sp, #80]
    ldp d8, d9, [sp, #96]
    ldp d10, d11, [sp, #112]
    ldp d12, d13, [sp, #128]
    ldp d14, d15, [sp, #144]
    ldr x9, [sp, #160]
    msr fpcr, x9
    add sp, sp, #176
    ret
    .size quvcu_fiber_swap, .-quvcu_fiber_swap

    .p2align 4
    .globl quvcu_fiber_start
    .hidden quvcu_fiber_start
    .type quvcu_fiber_start, %function
quvcu_fiber_start:
    .cfi_startproc
    .cfi_undefined x30
    mov x0, x19
    blr x20
    brk #0
    .cfi_endproc
    .size quvcu_fiber_start, .-quvcu_fiber_start
)");
#endif
#endif

namespace quvcuda::host::fiber {

namespace {

using quvcuda::host::internal::page_size;

#if QUVCUDA_HOST_ASAN
// The context that started the switch in progress on this thread; the context that
// resumes learns its stack from AddressSanitizer.
thread_local context* t_switching_from = nullptr;
#endif

void finish_switch(void* fake_stack) {
#if QUVCUDA_HOST_ASAN
    const void* lo = nullptr;
    std::size_t size = 0;
    __sanitizer_finish_switch_fiber(fake_stack, &lo, &size);
    if (t_switching_from != nullptr && t_switching_from->stack_size == 0) {
        t_switching_from->stack_lo = lo;
        t_switching_from->stack_size = size;
    }
#else
    (void)fake_stack;
#endif
}

// ---- A line for a device thread that overflows its fiber stack, or faults otherwise ----
// Frames grow page by page (the library's users are compiled with stack clash protection),
// so a device thread whose frames outgrow its stack faults in the guard page below it. A
// SIGSEGV handler, run on an alternate signal stack, writes a line naming the thread and the
// stack size when the fault lies in the guard page of the running fiber (for any other fault
// inside a grid, internal::report_grid_fault's line), and then hands the
// signal to the disposition it replaced (the default one ends the program with SIGSEGV, as
// before; a sanitizer's reports it).

thread_local const context* t_running = nullptr;  // the fiber this thread runs, if any
struct sigaction g_previous_segv;

// Appends text, or an unsigned number, to buf at *n (at most cap bytes): async-signal-safe.
void put(char* buf, std::size_t cap, std::size_t* n, const char* text) {
    while (*text != '\0' && *n < cap) buf[(*n)++] = *text++;
}
void put(char* buf, std::size_t cap, std::size_t* n, unsigned long long v) {
    char digits[24];
    int k = 0;
    do {
        digits[k++] = static_cast<char>('0' + v % 10);
        v /= 10;
    } while (v != 0);
    while (k > 0 && *n < cap) buf[(*n)++] = digits[--k];
}
void put(char* buf, std::size_t cap, std::size_t* n, uint3 i) {
    put(buf, cap, n, "(");
    put(buf, cap, n, static_cast<unsigned long long>(i.x));
    put(buf, cap, n, ",");
    put(buf, cap, n, static_cast<unsigned long long>(i.y));
    put(buf, cap, n, ",");
    put(buf, cap, n, static_cast<unsigned long long>(i.z));
    put(buf, cap, n, ")");
}

void on_segv(int sig, siginfo_t* info, void* uc) {
    const int saved_errno = errno;
    const context* c = t_running;
    const std::uintptr_t addr = reinterpret_cast<std::uintptr_t>(info->si_addr);
    bool reported = false;
    if (c != nullptr && c->on_fiber_stack) {
        const std::uintptr_t lo = reinterpret_cast<std::uintptr_t>(c->stack_lo);
        if (addr < lo && addr >= lo - page_size()) {
            char line[256];
            std::size_t n = 0;
            put(line, sizeof line, &n, "quvcuda host runtime: device thread ");
            put(line, sizeof line, &n, threadIdx);
            put(line, sizeof line, &n, " of block ");
            put(line, sizeof line, &n, blockIdx);
            put(line, sizeof line, &n, " overflowed its fiber stack of ");
            put(line, sizeof line, &n, static_cast<unsigned long long>(c->stack_size));
            put(line, sizeof line, &n, " bytes (quvcuda::host::set_fiber_stack_size makes them larger)");
            line[n < sizeof line ? n : sizeof line - 1] = '\0';
            quvcuda::message(quvcuda::message_kind::fault, line);
            reported = true;
        }
    }
    // Any other fault of a device thread: a line naming the kernel, block, thread and address.
    if (!reported) quvcuda::host::internal::report_grid_fault(info->si_addr);
    errno = saved_errno;
    const struct sigaction& p = g_previous_segv;
    if ((p.sa_flags & SA_SIGINFO) != 0 && p.sa_sigaction != nullptr) {
        p.sa_sigaction(sig, info, uc);
    } else if (p.sa_handler != SIG_DFL && p.sa_handler != SIG_IGN) {
        p.sa_handler(sig);
    } else {
        // The faulting instruction runs again and meets the previous disposition.
        sigaction(SIGSEGV, &p, nullptr);
    }
}

void drop_signal_stack(void* mem) {
    stack_t cur;
    if (sigaltstack(nullptr, &cur) == 0 && cur.ss_sp == mem) {
        stack_t off;
        std::memset(&off, 0, sizeof off);
        off.ss_flags = SS_DISABLE;
        sigaltstack(&off, nullptr);
    }
    munmap(mem, signal_stack_size);
}

// Installs the handler once per process and gives the calling thread an alternate signal
// stack, unless it has one (a sanitizer's, the program's). Without either, an overflow ends
// the program with SIGSEGV and no line.
void prepare_overflow_report() {
    static std::once_flag installed;
    static pthread_key_t key;
    static bool have_key = false;
    std::call_once(installed, [] {
        have_key = pthread_key_create(&key, drop_signal_stack) == 0;
        struct sigaction sa;
        std::memset(&sa, 0, sizeof sa);
        sa.sa_sigaction = on_segv;
        sa.sa_flags = SA_SIGINFO | SA_ONSTACK;
        sigemptyset(&sa.sa_mask);
        sigaction(SIGSEGV, &sa, &g_previous_segv);
    });
    stack_t cur;
    if (!have_key || sigaltstack(nullptr, &cur) != 0 || (cur.ss_flags & SS_DISABLE) == 0) return;
    void* mem = mmap(nullptr, signal_stack_size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mem == MAP_FAILED) return;
    stack_t ss;
    std::memset(&ss, 0, sizeof ss);
    ss.ss_sp = mem;
    ss.ss_size = signal_stack_size;
    if (sigaltstack(&ss, nullptr) != 0 || pthread_setspecific(key, mem) != 0) drop_signal_stack(mem);
}

#if defined(QUVCUDA_FIBER_UCONTEXT)
// makecontext passes int arguments only: the context's address comes in two halves.
void ucontext_entry(unsigned hi, unsigned lo) {
    context* c = reinterpret_cast<context*>((std::uintptr_t(hi) << 16 << 16) | lo);
    c->entry(c->arg);
    std::abort();
}
#endif

}  // namespace

namespace {
std::atomic<std::size_t> g_live_stacks{0};
std::atomic<std::size_t> g_max_stacks{0};  // 0: the default
[[noreturn]] void stack_failed(bool limit, int err) {
    g_live_stacks.fetch_sub(1, std::memory_order_relaxed);
    stack_failure f;
    f.limit = limit;
    f.err = err;
    throw f;
}
}  // namespace

void set_max_stacks(std::size_t n) { g_max_stacks.store(n); }

std::size_t max_stacks() {
    const std::size_t n = g_max_stacks.load(std::memory_order_relaxed);
    if (n != 0) return n;
    const long maps = quvcuda::host::internal::max_map_count();
    return maps > 0 ? static_cast<std::size_t>(maps) / 8 * 3 : 24576;
}

std::size_t live_stacks() { return g_live_stacks.load(); }

stack::stack(std::size_t size) {
    const std::size_t page = page_size();
    if (g_live_stacks.fetch_add(1, std::memory_order_relaxed) >= max_stacks()) stack_failed(true, 0);
    // Sizes whose rounding up to pages, with the guard page, would wrap are out of memory.
    if (size > ~std::size_t(0) - 2 * page) stack_failed(false, ENOMEM);
    size_ = (size + page - 1) / page * page;
    map_size_ = size_ + page;
    map_ = mmap(nullptr, map_size_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (map_ == MAP_FAILED) stack_failed(false, errno);
    if (mprotect(map_, page, PROT_NONE) != 0) {
        const int err = errno;
        munmap(map_, map_size_);
        stack_failed(false, err);
    }
    lo_ = static_cast<char*>(map_) + page;
#if QUVCUDA_HOST_INITCHECK
    // valgrind then takes a switch onto this stack for a switch of stacks, not for a frame
    // of millions of bytes.
    checker_id_ = VALGRIND_STACK_REGISTER(lo_, static_cast<char*>(lo_) + size_);
#endif
}

stack::~stack() {
#if QUVCUDA_HOST_INITCHECK
    VALGRIND_STACK_DEREGISTER(checker_id_);
#endif
#if QUVCUDA_HOST_ASAN
    // Frames of a suspended fiber leave their redzones poisoned; the pages may be mapped
    // again for something else.
    __asan_unpoison_memory_region(lo_, size_);
#endif
    munmap(map_, map_size_);
    g_live_stacks.fetch_sub(1, std::memory_order_relaxed);
}

void prepare(context& c, const stack& s, std::size_t color, void (*entry)(void*), void* arg) {
    c.stack_lo = s.lo();
    c.stack_size = s.size();
    c.on_fiber_stack = true;
    c.asan_fake_stack = nullptr;
#if QUVCUDA_HOST_TSAN
    if (c.tsan_fiber == nullptr) {
#if QUVCUDA_HOST_RACECHECK
        // A fiber starts with no history: making one (often from another device thread's
        // fiber) orders nothing.
        AnnotateIgnoreSyncBegin(__FILE__, __LINE__);
        c.tsan_fiber = __tsan_create_fiber(0);
        AnnotateIgnoreSyncEnd(__FILE__, __LINE__);
        c.in_runtime = true;  // switched to next, it stops only inside the runtime
#else
        c.tsan_fiber = __tsan_create_fiber(0);
#endif
    }
#endif
    std::uintptr_t top = reinterpret_cast<std::uintptr_t>(s.lo()) + s.size() - color;
    top &= ~std::uintptr_t(15);
#if defined(QUVCUDA_FIBER_UCONTEXT)
    getcontext(&c.uc);
    c.uc.uc_stack.ss_sp = s.lo();
    c.uc.uc_stack.ss_size = top - reinterpret_cast<std::uintptr_t>(s.lo());
    c.uc.uc_link = nullptr;
    c.entry = entry;
    c.arg = arg;
    const std::uintptr_t self = reinterpret_cast<std::uintptr_t>(&c);
    makecontext(&c.uc, reinterpret_cast<void (*)()>(ucontext_entry), 2, static_cast<unsigned>(self >> 16 >> 16),
                static_cast<unsigned>(self & 0xffffffffu));
#elif defined(__x86_64__)
    std::uint64_t* f = reinterpret_cast<std::uint64_t*>(top - 80);
    std::uint32_t mxcsr;
    std::uint16_t fpucw;
    asm volatile("stmxcsr %0" : "=m"(mxcsr));
    asm volatile("fnstcw %0" : "=m"(fpucw));
    f[0] = mxcsr | (std::uint64_t(fpucw) << 32);
    f[1] = f[2] = f[3] = 0;                            // r15, r14, r13
    f[4] = reinterpret_cast<std::uint64_t>(entry);    // r12
    f[5] = reinterpret_cast<std::uint64_t>(arg);      // rbx
    f[6] = 0;                                          // rbp
    f[7] = reinterpret_cast<std::uint64_t>(&quvcu_fiber_start);
    f[8] = f[9] = 0;
    c.sp = f;
#elif defined(__aarch64__)
    std::uint64_t* f = reinterpret_cast<std::uint64_t*>(top - 176);
    for (int k = 0; k < 22; ++k) f[k] = 0;
    f[0] = reinterpret_cast<std::uint64_t>(arg);      // x19
    f[1] = reinterpret_cast<std::uint64_t>(entry);    // x20
    f[11] = reinterpret_cast<std::uint64_t>(&quvcu_fiber_start);  // x30
    std::uint64_t fpcr;
    asm volatile("mrs %0, fpcr" : "=r"(fpcr));
    f[20] = fpcr;
    c.sp = f;
#endif
}

void switch_to(context& from, context& to) {
#if QUVCUDA_HOST_ASAN
    __sanitizer_start_switch_fiber(&from.asan_fake_stack, to.stack_lo, to.stack_size);
#endif
#if QUVCUDA_HOST_ASAN
    t_switching_from = &from;
#endif
    // Written and read as the context that switches away: ThreadSanitizer learns of the
    // switch next.
    t_running = &to;
#if !defined(QUVCUDA_FIBER_UCONTEXT)
    void* const to_sp = to.sp;
#endif
#if QUVCUDA_HOST_TSAN && QUVCUDA_HOST_RACECHECK
    __tsan_switch_to_fiber(to.tsan_fiber, __tsan_switch_to_fiber_no_sync);
#elif QUVCUDA_HOST_TSAN
    __tsan_switch_to_fiber(to.tsan_fiber, 0);
#endif
#if defined(QUVCUDA_FIBER_UCONTEXT)
    swapcontext(&from.uc, &to.uc);
#else
    quvcu_fiber_swap(&from.sp, to_sp);
#endif
    finish_switch(from.asan_fake_stack);
}

void started() { finish_switch(nullptr); }

void release(context& c) {
#if QUVCUDA_HOST_TSAN && QUVCUDA_HOST_RACECHECK
    // A started fiber waits inside the runtime's section that ThreadSanitizer ignores (see
    // launch.cpp); the section is ended for it, as that fiber, before it goes.
    if (c.tsan_fiber != nullptr && c.in_runtime) {
        void* self = __tsan_get_current_fiber();
        __tsan_switch_to_fiber(c.tsan_fiber, __tsan_switch_to_fiber_no_sync);
        __tsan_ignore_thread_end();
        __tsan_switch_to_fiber(self, __tsan_switch_to_fiber_no_sync);
    }
    c.in_runtime = false;
#endif
#if QUVCUDA_HOST_TSAN
    if (c.tsan_fiber != nullptr) __tsan_destroy_fiber(c.tsan_fiber);
    c.tsan_fiber = nullptr;
#else
    (void)c;
#endif
}

void set_name(context& c, const char* name) {
#if QUVCUDA_HOST_TSAN
    if (c.tsan_fiber != nullptr) __tsan_set_fiber_name(c.tsan_fiber, name);
#else
    (void)c;
    (void)name;
#endif
}

context& thread_context() {
    thread_local context self = [] {
        prepare_overflow_report();
        context c;
#if QUVCUDA_HOST_TSAN
        c.tsan_fiber = __tsan_get_current_fiber();
#endif
        return c;
    }();
    return self;
}

}  // namespace quvcuda::host::fiber
