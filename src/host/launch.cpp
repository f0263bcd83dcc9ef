// SPDX-License-Identifier: Apache-2.0
// Host runtime, launch room: grid validation, blocks on host threads, and the device
// threads of a block: directly on the worker, or as fibers when the block reaches a barrier.
#include "fiber.hpp"
#include "internal.hpp"

#include <quvcuda/host/launch.hpp>
#include <quvcuda/messages.hpp>

#include <omp.h>
#include <pthread.h>

#include <assert.h>
#include <atomic>
#include <cstdio>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

#if QUVCUDA_HOST_ASAN
#include <sanitizer/asan_interface.h>
#endif
#if QUVCUDA_HOST_TSAN && !QUVCUDA_HOST_RACECHECK
#include <sanitizer/tsan_interface.h>
#endif
#if QUVCUDA_HOST_RACECHECK
#if !QUVCUDA_HOST_TSAN
#error "the race check (QUVCUDA_HOST_RACECHECK) needs ThreadSanitizer: compile with -fsanitize=thread"
#endif
#include <sanitizer/common_interface_defs.h>
#include <sanitizer/tsan_interface.h>
#include <sys/syscall.h>
#include <unistd.h>
// Exported by ThreadSanitizer, not declared by its header: the calling fiber's memory
// accesses are not checked (nor remembered) between begin and end.
extern "C" void __tsan_ignore_thread_begin();
extern "C" void __tsan_ignore_thread_end();
#endif

namespace {

using namespace quvcuda::host;
using internal::record;

std::atomic<int> g_num_threads{0};
// The OpenMP runtime's workers do not survive fork(): once a parallel launch has started
// them, the child of a fork runs every launch on its calling thread (serial mode).
std::atomic<bool> g_workers_started{false};
std::atomic<bool> g_forked_serial{false};
void forked_child();
void register_fork_rule() {
    static const bool registered = [] {
        pthread_atfork(nullptr, nullptr, forked_child);
        return true;
    }();
    (void)registered;
}
void note_workers() {
    register_fork_rule();
    if (!g_workers_started.load(std::memory_order_relaxed)) g_workers_started.store(true);
}
#if QUVCUDA_HOST_RACECHECK
constexpr int racecheck_workers = 4;  // the default count of workers under the race check
#endif
#if QUVCUDA_HOST_ASAN || QUVCUDA_HOST_TSAN
constexpr std::size_t default_stack_size = sanitizer_fiber_stack_size;
#else
constexpr std::size_t default_stack_size = default_fiber_stack_size;
#endif
std::atomic<std::size_t> g_stack_size{default_stack_size};
// The synchronisation check: -1 until set or read from QUVCUDA_SYNC_CHECK.
std::atomic<int> g_sync_check{-1};

bool sync_check_on() {
    int on = g_sync_check.load(std::memory_order_relaxed);
    if (on < 0) {
        on = environment_flag("QUVCUDA_SYNC_CHECK", false) ? 1 : 0;
        int unset = -1;
        g_sync_check.compare_exchange_strong(unset, on);
        on = g_sync_check.load();
    }
    return on != 0;
}

// One device thread of a cooperative block: its fiber and where it stopped. A pass runs the
// `waiting` threads: those at the block barrier once it is released (also a thread that has
// yet to start in this block), or those a warp meeting released. While warp meetings are
// released, the threads at the block barrier are `parked`, so that they wait on; `at_warp`:
// waits at a warp collective (its call in block_state::calls). Blocks with barriers only
// never park a thread: releasing their barrier writes no state.
struct slot {
    enum state_t : unsigned char { running, waiting, parked, at_warp, done };
    fiber::context ctx;
    std::unique_ptr<fiber::stack> stk;
    bool prepared = false;
    state_t state = done;
    uint3 idx{0, 0, 0};
    barrier_kind kind = barrier_kind::plain;
    int pred = 0;
    int result = 0;
    const char* file = nullptr;
    int line = 0;
#if QUVCUDA_HOST_RACECHECK
    // Race check: what this thread releases at a warp collective (two generations, so that
    // a lane that runs on to its next collective never adds to what the others of the last
    // meeting still acquire), its count of collectives, and the meeting it was released from.
    std::uint64_t tsan_lane[2] = {0, 0};
    unsigned lane_gen = 0;
    unsigned bar_parity = 0;
    unsigned met_group = 0;   // the lanes of the meeting, relative to the warp's first thread
    unsigned met_parity = 0;  // bit l: the generation lane l released into
#endif
};

// What the OS thread that runs blocks knows about the block in progress.
struct block_state {
    enum mode_t { idle, cooperative, direct };
    mode_t mode = idle;
    block_job job{nullptr, nullptr};
    dim3 bdim;
    unsigned nthreads = 0;
    unsigned current = 0;
    // Thread 0 runs and has reached no barrier yet.
    bool probing = false;
    bool aborting = false;
    // A failed block, not yet reported to the launching thread.
    bool failed = false;
    std::string what;  // for the report, empty when the failing thread printed its own line
    cudaError_t error = cudaErrorLaunchFailure;
    bool sticky = false;  // the failure poisons the device
    fiber::context* home = nullptr;
    uint3* thread_idx = &threadIdx;
    std::size_t stack_size = 0;
    // The fiber on which the blocks' code runs (run_on_device_stack), so that the threads run
    // directly get a stack of the same size as the threads on fibers: its stack, context,
    // and the function it runs.
    std::unique_ptr<fiber::stack> runner_stack;
    fiber::context runner;
    bool runner_prepared = false;
    void (*runner_fn)(void*) = nullptr;
    void* runner_arg = nullptr;
    unsigned trim_seen = 0;  // g_trims when this thread last dropped its idle stacks
    // Pooled threads; reserved up front, so a slot never moves while its fiber lives.
    std::vector<slot> slots;
    // The warp collective each thread waits at, and its result; sized on the first
    // collective, kept apart from the slots so that blocks with barriers only never touch it.
    std::vector<warp_call> calls;
    std::vector<unsigned long long> results;
    // Dynamic shared memory.
    unsigned char* shared = nullptr;
    std::size_t shared_cap = 0;
    std::size_t shared_used = 0;
    // Threads waiting at warp collectives; whether any thread is parked.
    unsigned at_warp = 0;
    bool parked = false;
    bool sync_check = false;  // the synchronisation check, as the block started
#if QUVCUDA_HOST_RACECHECK
    // Race check: the block's start (released by the OS thread's context, acquired by every
    // device thread), its end (the converse), and the block barrier, in two generations:
    // every thread acquires generation g before any thread can release into it again.
    std::uint64_t tsan_start = 0, tsan_end = 0, tsan_bar[2] = {0, 0};
    unsigned bar_gen = 0;
    const char* kernel = "kernel";  // the running kernel's name, for the fibers' names
    // Thread 0 runs first, as it does outside the race check, where a block whose thread 0
    // ends without a barrier or collective runs its other threads directly: such a block
    // fails where another thread reaches one, as it does there.
    enum t0_t : unsigned char { t0_running, t0_met, t0_ended } t0 = t0_running;
#endif

    block_state() { slots.reserve(max_threads_per_block); }
    void ensure_calls(unsigned n) {
        if (calls.size() < n) {
            calls.resize(n);
            results.resize(n);
        }
    }
    ~block_state() {
        release_slots();
        release_shared();
    }
    void release_slots() {
        for (slot& s : slots) fiber::release(s.ctx);
        slots.clear();
        fiber::release(runner);
        runner_stack.reset();
        runner_prepared = false;
    }
    void release_shared() {
        if (shared == nullptr) return;
#if QUVCUDA_HOST_ASAN
        __asan_unpoison_memory_region(shared, shared_cap);
#endif
        ::operator delete(shared, std::align_val_t(dynamic_shared_alignment));
        shared = nullptr;
        shared_cap = shared_used = 0;
        // The freed bytes are no longer the block's (its atomics would take them for shared).
        detail::dynamic_shared_base = nullptr;
        detail::dynamic_shared_bytes = 0;
    }
};

// The block state of this OS thread: made on first use, released at thread exit. Reached
// through a plain pointer in the initial-exec TLS model, so that a barrier costs no call
// into the dynamic linker and no initialisation check.
__attribute__((tls_model("initial-exec"))) thread_local block_state* t_block_ptr = nullptr;

// The state is owned by a thread-specific key, not by a thread_local object: a key's
// destructor runs after every thread_local destructor of an ending thread, and not at all
// when the process exits, so destructors that launch (thread_local objects made before the
// thread's first launch, static objects, atexit handlers) still find the state.
pthread_key_t block_state_key() {
    static const pthread_key_t key = [] {
        pthread_key_t k;
        if (pthread_key_create(&k, [](void* p) {
                t_block_ptr = nullptr;
                delete static_cast<block_state*>(p);
            }) != 0)
            throw std::bad_alloc();
        return k;
    }();
    return key;
}

__attribute__((noinline)) block_state& make_block_state() {
    register_fork_rule();
    auto owner = std::make_unique<block_state>();
    if (pthread_setspecific(block_state_key(), owner.get()) != 0) throw std::bad_alloc();
    t_block_ptr = owner.release();
    return *t_block_ptr;
}

inline block_state& this_block() { return t_block_ptr != nullptr ? *t_block_ptr : make_block_state(); }

// ---- Race check ----
// Every device thread of a block is a fiber of its own to ThreadSanitizer, switched without
// synchronisation; the runtime announces the ordering a GPU gives: the block's start and end
// (the OS thread's context, which has seen the launch, before and after every thread), block
// barriers and warp collectives (a release by every participant before, an acquire after).
// The runtime's own bookkeeping, shared by the fibers of a block, is hidden from the checker
// (runtime_only), as it is no access of a kernel. A report names the fibers ("kernel block
// (x,y,z) thread (x,y,z)"), and the runtime adds a line naming the thread that saw it.
#if QUVCUDA_HOST_RACECHECK
struct runtime_only {
    runtime_only() { __tsan_ignore_thread_begin(); }
    ~runtime_only() { __tsan_ignore_thread_end(); }
    runtime_only(const runtime_only&) = delete;
    runtime_only& operator=(const runtime_only&) = delete;
};
#define QUVCU_RUNTIME_ONLY runtime_only runtime_only_scope
inline void tsan_release(void* p) { __tsan_release(p); }
inline void tsan_acquire(void* p) { __tsan_acquire(p); }

// The kernel's name from the symbolizer: without namespaces and parameters; "kernel" when
// none is known. Kept per kernel address, for the process's lifetime.
const char* kernel_name(const void* kernel) {
    static std::mutex m;
    static std::vector<std::pair<const void*, std::string>> names;
    if (kernel == nullptr) return "kernel";
    std::lock_guard<std::mutex> lock(m);
    for (const auto& n : names)
        if (n.first == kernel) return n.second.c_str();
    char buf[512] = {0};
    // The symbolizer takes return addresses: one byte into the function.
    __sanitizer_symbolize_pc(const_cast<char*>(static_cast<const char*>(kernel)) + 1, "%f", buf, sizeof buf);
    std::string name = buf;
    for (std::size_t at; (at = name.find("(anonymous namespace)::")) != std::string::npos;) name.erase(at, 23);
    int depth = 0;
    std::size_t cut = name.size(), start = 0;
    for (std::size_t i = 0; i < name.size(); ++i) {
        const char c = name[i];
        if (c == '<') ++depth;
        else if (c == '>') --depth;
        else if (c == '(' && depth == 0) {
            cut = i;
            break;
        } else if (c == ':' && depth == 0 && i + 1 < name.size() && name[i + 1] == ':') {
            start = i + 2;
        } else if (c == ' ' && depth == 0) {
            start = i + 1;  // after a template's return type
        }
    }
    name = cut > start ? name.substr(start, cut - start) : std::string();
    if (name.empty() || name == "<null>") name = "kernel";
    names.emplace_back(kernel, std::move(name));
    return names.back().second.c_str();
}

// Names the fiber of device thread `s` after the kernel, the block and the thread.
void name_fiber(const block_state& b, slot& s) {
    char name[160];
    std::snprintf(name, sizeof name, "%.40s block (%u,%u,%u) thread (%u,%u,%u)", b.kernel, blockIdx.x, blockIdx.y,
                  blockIdx.z, s.idx.x, s.idx.y, s.idx.z);
    fiber::set_name(s.ctx, name);
}
#else
#define QUVCU_RUNTIME_ONLY (void)0
#endif

void fail(block_state& b, std::string what, cudaError_t error = cudaErrorLaunchFailure, bool sticky = false) {
    if (b.failed) return;
    b.failed = true;
    b.what = std::move(what);
    b.error = error;
    b.sticky = sticky;
}

// On the launching thread, once the grid is over.
void report(const std::string& what, cudaError_t error, bool sticky) {
    if (!what.empty())
        quvcuda::message(quvcuda::message_kind::launch,
                         ("quvcuda host runtime: kernel launch failed: " + what).c_str());
    if (sticky) quvcuda::host::internal::kernel_poisoned(error);
    else quvcuda::host::internal::kernel_failed(error);
}

// Grids running on this OS thread (a worker's block, or a serial grid of the launching
// thread): the device functions that fail a kernel tell kernels from host code by it.
thread_local int t_grids = 0;
// The kernel of the grid this thread last entered (enter_grid), for the fault line.
thread_local const void* t_kernel = nullptr;
struct in_grid {
    in_grid() { ++t_grids; }
    ~in_grid() { --t_grids; }
    in_grid(const in_grid&) = delete;
    in_grid& operator=(const in_grid&) = delete;
};

std::string coords(uint3 i) {
    return "(" + std::to_string(i.x) + "," + std::to_string(i.y) + "," + std::to_string(i.z) + ")";
}

const char* kind_name(barrier_kind k) {
    switch (k) {
        case barrier_kind::plain: return "__syncthreads";
        case barrier_kind::count: return "__syncthreads_count";
        case barrier_kind::all: return "__syncthreads_and";
        case barrier_kind::any: return "__syncthreads_or";
    }
    return "barrier";
}

std::string site(barrier_kind k, const char* file, int line) {
    return std::string(kind_name(k)) + " at " + (file ? file : "?") + ":" + std::to_string(line);
}

bool same_barrier(const slot& a, const slot& b) {
    return a.kind == b.kind && a.line == b.line && (a.file == b.file || std::strcmp(a.file, b.file) == 0);
}

void set_shared(block_state& b, std::size_t bytes) {
    if (b.shared != nullptr && bytes == b.shared_used) return;
    if (b.shared == nullptr || bytes > b.shared_cap) {
        b.release_shared();
        b.shared_cap = bytes < 256 ? 256 : (bytes + 255) / 256 * 256;
        b.shared = static_cast<unsigned char*>(::operator new(b.shared_cap, std::align_val_t(dynamic_shared_alignment)));
    }
    b.shared_used = bytes;
#if QUVCUDA_HOST_ASAN
    __asan_unpoison_memory_region(b.shared, bytes);
    __asan_poison_memory_region(b.shared + bytes, b.shared_cap - bytes);
#endif
    internal::checker_no_access(b.shared + bytes, b.shared_cap - bytes);
    detail::dynamic_shared_base = b.shared;
    detail::dynamic_shared_bytes = b.shared_cap;
}

// Sets the grid-wide built-ins and the dynamic shared memory on the calling thread.
void enter_grid(block_state& b, const launch_config& cfg) {
    t_kernel = cfg.kernel;
    blockDim = dim3(static_cast<unsigned>(cfg.block[0]), static_cast<unsigned>(cfg.block[1]), static_cast<unsigned>(cfg.block[2]));
    gridDim = dim3(static_cast<unsigned>(cfg.grid[0]), static_cast<unsigned>(cfg.grid[1]), static_cast<unsigned>(cfg.grid[2]));
    set_shared(b, cfg.shared_bytes);
}

// Pools that ran into the fiber stack limit or the system's mappings: every OS thread drops
// its idle pooled stacks when it starts its next block after a failure (trim_seen).
std::atomic<unsigned> g_trims{0};

// The cause of a failed stack, in words.
std::string stack_cause(const fiber::stack_failure& f) {
    if (f.limit)
        return "the process holds " + std::to_string(fiber::live_stacks()) + " fiber stacks, its most (" +
               std::to_string(fiber::max_stacks()) + ", quvcuda::host::max_fiber_stacks)";
    return internal::mapping_failure(f.err);
}

// A stack could not be made: fails the block, drops the idle pooled stacks (all but the
// first `busy` threads') and asks the other OS threads to drop theirs.
void stacks_failed(block_state& b, const fiber::stack_failure& f, std::size_t busy, unsigned n) {
    fail(b, "block " + coords(blockIdx) + ": cannot make " + std::to_string(n) + " fiber stack" + (n == 1 ? "" : "s") +
                " of " + std::to_string(b.stack_size) + " bytes: " + stack_cause(f) +
                "; fewer workers, smaller blocks or smaller stacks need fewer");
    while (b.slots.size() > busy) {
        fiber::release(b.slots.back().ctx);
        b.slots.pop_back();
    }
    g_trims.fetch_add(1);
}

// In the child of a fork: serial launches once workers had started, and fresh fibers (those
// of the parent are dropped before the next block: ThreadSanitizer forgets them at fork).
void forked_child() {
    if (g_workers_started.load(std::memory_order_relaxed)) g_forked_serial.store(true, std::memory_order_relaxed);
    g_trims.fetch_add(1, std::memory_order_relaxed);
}

// Gives the block n pooled threads, each with a stack. False, with the block failed, when a
// stack cannot be made (each is a mapping of its own with a guard page: out of memory, of
// address space, of the system's count of mappings, vm.max_map_count, or the process's
// most fiber stacks). `busy`: the pooled threads running now (thread 0 probing).
bool ensure_slots(block_state& b, unsigned n, std::size_t busy = 0) {
    try {
        while (b.slots.size() < n) {
            std::unique_ptr<fiber::stack> stk = std::make_unique<fiber::stack>(b.stack_size);
            b.slots.emplace_back();  // within the reserved capacity: does not throw
            b.slots.back().stk = std::move(stk);
        }
    } catch (const fiber::stack_failure& f) {
        stacks_failed(b, f, busy, n);
        return false;
    } catch (const std::bad_alloc&) {  // the slot's own allocation
        stacks_failed(b, fiber::stack_failure::out_of_memory(), busy, n);
        return false;
    }
    return true;
}

void fiber_main(void* arg);

// Makes device thread t the running one (its fiber is switched to next).
slot& enter(block_state& b, unsigned t) {
    slot& s = b.slots[t];
    *b.thread_idx = s.idx;
    b.current = t;
    if (!s.prepared) {
        // Offsets of up to 4 KiB spread the saved contexts over the cache sets.
        fiber::prepare(s.ctx, *s.stk, (t % 64) * 64, fiber_main, &s);
        s.prepared = true;
    }
    s.state = slot::running;
    return s;
}

// The running thread stops (at a barrier or at its end): switches straight to the next
// thread of the pass that waits, or back to the OS thread's context after the last one.
// Inlined into each of its callers (a barrier, a collective, a thread's end): a barrier costs
// no call of its own.
__attribute__((always_inline)) inline void leave(block_state& b, slot& from) {
    unsigned k = b.current + 1;
    while (k < b.nthreads && b.slots[k].state != slot::waiting) ++k;
    if (k < b.nthreads) fiber::switch_to(from.ctx, enter(b, k).ctx);
    else fiber::switch_to(from.ctx, *b.home);
}

// From the OS thread's context: runs one pass over the waiting threads of the block.
void run_pass(block_state& b) {
    unsigned k = 0;
    while (k < b.nthreads && b.slots[k].state != slot::waiting) ++k;
    if (k < b.nthreads) fiber::switch_to(*b.home, enter(b, k).ctx);
}

void fiber_main(void* arg) {
    slot& s = *static_cast<slot*>(arg);
    fiber::started();
    for (;;) {
        block_state* bp;
        bool run = true;
        {
            QUVCU_RUNTIME_ONLY;
            bp = &this_block();
#if QUVCUDA_HOST_RACECHECK
            tsan_acquire(&bp->tsan_start);
            name_fiber(*bp, s);
            // Once the block has failed (other than by an assert), no thread starts, as
            // outside the race check.
            run = !bp->failed || bp->error == cudaErrorAssert;
#endif
        }
        block_state& b = *bp;
        try {
            if (run) b.job.thread(b.job.ctx);
        } catch (const block_abort&) {
        } catch (const thread_trapped&) {
        } catch (...) {
            QUVCU_RUNTIME_ONLY;
            fail(b, "block " + coords(blockIdx) + ": thread " + coords(s.idx) + " threw a C++ exception");
        }
        // Until the thread runs again, in the next block.
        QUVCU_RUNTIME_ONLY;
#if QUVCUDA_HOST_RACECHECK
        tsan_release(&b.tsan_end);
        if (b.current == 0 && b.t0 == block_state::t0_running) b.t0 = block_state::t0_ended;
#endif
        s.state = slot::done;
        if (b.probing) fiber::switch_to(s.ctx, *b.home);  // thread 0, without a barrier
        else leave(b, s);
    }
}

// Thread 0 reached its first barrier: every thread of the block gets a fiber and waits to
// start. False (the block failed, thread 0 still probing) when the fibers cannot be made.
bool spread(block_state& b) {
    const unsigned n = b.nthreads;
    if (!ensure_slots(b, n, 1)) return false;
    b.probing = false;
    uint3 i{0, 0, 0};
    for (unsigned t = 0; t < n; ++t) {
        b.slots[t].idx = i;
        if (t > 0) b.slots[t].state = slot::waiting;
        if (++i.x == b.bdim.x) {
            i.x = 0;
            if (++i.y == b.bdim.y) {
                i.y = 0;
                ++i.z;
            }
        }
    }
    return true;
}

// The stack size asked for now: a change drops the pooled stacks made for the old one.
void follow_stack_size(block_state& b) {
    const std::size_t want = g_stack_size.load(std::memory_order_relaxed);
    if (b.stack_size != want) {
        b.release_slots();
        b.stack_size = want;
    }
}

void runner_main(void* arg) {
    block_state& b = *static_cast<block_state*>(arg);
    fiber::started();
    for (;;) {
        try {
            b.runner_fn(b.runner_arg);
        } catch (...) {  // the block functions catch what device threads throw
            fail(b, "block " + coords(blockIdx) + ": the block's code threw a C++ exception");
        }
        fiber::switch_to(b.runner, fiber::thread_context());
    }
}

// ---- Warp collectives ----

const char* op_name(warp_op op) {
    switch (op) {
        case warp_op::shfl_idx: return "__shfl_sync";
        case warp_op::shfl_up: return "__shfl_up_sync";
        case warp_op::shfl_down: return "__shfl_down_sync";
        case warp_op::shfl_xor: return "__shfl_xor_sync";
        case warp_op::ballot: return "__ballot_sync";
        case warp_op::any: return "__any_sync";
        case warp_op::all: return "__all_sync";
        case warp_op::syncwarp: return "__syncwarp";
        case warp_op::activemask: return "__activemask";
        case warp_op::match_any: return "__match_any_sync";
        case warp_op::match_all: return "__match_all_sync";
        case warp_op::reduce_add: return "__reduce_add_sync";
        case warp_op::reduce_min: return "__reduce_min_sync";
        case warp_op::reduce_max: return "__reduce_max_sync";
        case warp_op::reduce_and: return "__reduce_and_sync";
        case warp_op::reduce_or: return "__reduce_or_sync";
        case warp_op::reduce_xor: return "__reduce_xor_sync";
    }
    return "warp collective";
}

bool is_shuffle(warp_op op) { return op <= warp_op::shfl_xor; }

std::string hex_mask(unsigned m) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "0x%08x", m);
    return buf;
}

// "__shfl_sync of 8 bytes at f.cu:12 with mask 0x0000ffff"
std::string call_site(const warp_call& c) {
    std::string s = op_name(c.op);
    if (c.bytes == 8) s += " of 8 bytes";
    if (c.op >= warp_op::reduce_add && c.op <= warp_op::reduce_max) s += c.is_signed ? " on int" : " on unsigned";
    s += std::string(" at ") + (c.file ? c.file : "?") + ":" + std::to_string(c.line);
    if (c.op != warp_op::activemask) s += " with mask " + hex_mask(c.mask);
    return s;
}

bool same_site(const char* fa, int la, const char* fb, int lb) {
    return la == lb && (fa == fb || (fa != nullptr && fb != nullptr && std::strcmp(fa, fb) == 0));
}

// Lanes meet when they call the same intrinsic, on operands of the same size, with the
// same mask (under the synchronisation check, `sites`, also at the same call site);
// __activemask gathers the lanes at one site.
bool same_meeting(const warp_call& a, const warp_call& c, bool sites) {
    if (a.op != c.op) return false;
    if (c.op == warp_op::activemask) return same_site(a.file, a.line, c.file, c.line);
    if (sites && !same_site(a.file, a.line, c.file, c.line)) return false;
    return a.bytes == c.bytes && a.is_signed == c.is_signed && a.mask == c.mask;
}

inline unsigned lowest(unsigned m) { return static_cast<unsigned>(__builtin_ctz(m)); }

// The results of a complete meeting: `group` names the lanes that meet; calls[l] and
// results[l] are lane l's.
void meet(const warp_call* calls, unsigned group, unsigned long long* results) {
    const warp_op op = calls[lowest(group)].op;
    if (is_shuffle(op)) {
        for (unsigned m = group; m != 0; m &= m - 1) {
            const unsigned l = lowest(m);
            const warp_call& own = calls[l];
            const unsigned w = static_cast<unsigned>(own.width);  // a power of 2 from 1 to 32
            const long long first = l & ~(w - 1), last = first + w - 1;
            long long j = -1;
            switch (op) {
                case warp_op::shfl_idx: j = first | (own.arg & (w - 1)); break;
                case warp_op::shfl_up: j = static_cast<long long>(l) - own.arg; break;
                case warp_op::shfl_down: j = static_cast<long long>(l) + own.arg; break;
                default: j = static_cast<long long>(l ^ own.arg); break;  // earlier segments are reachable
            }
            const bool inside = op == warp_op::shfl_up ? j >= first : j <= last;
            results[l] = inside && j >= 0 && (group >> j & 1u) ? calls[j].value : own.value;
        }
        return;
    }
    unsigned long long r = 0;
    switch (op) {
        case warp_op::ballot:
        case warp_op::any:
        case warp_op::all: {
            unsigned votes = 0;
            for (unsigned m = group; m != 0; m &= m - 1)
                if (calls[lowest(m)].value != 0) votes |= 1u << lowest(m);
            r = op == warp_op::ballot ? votes : op == warp_op::any ? votes != 0 : votes == group;
            break;
        }
        case warp_op::syncwarp: break;
        case warp_op::activemask: r = group; break;
        case warp_op::match_any:
            for (unsigned m = group; m != 0; m &= m - 1) {
                const unsigned l = lowest(m);
                unsigned same = 0;
                for (unsigned k = group; k != 0; k &= k - 1)
                    if (calls[lowest(k)].value == calls[l].value) same |= 1u << lowest(k);
                results[l] = same;
            }
            return;
        case warp_op::match_all: {
            bool all_same = true;
            const unsigned long long v = calls[lowest(group)].value;
            for (unsigned m = group; m != 0; m &= m - 1) all_same = all_same && calls[lowest(m)].value == v;
            r = all_same ? (1ULL << 32) | group : 0;
            break;
        }
        default: {  // reductions over 32-bit operands
            const bool sgn = calls[lowest(group)].is_signed;
            unsigned acc = static_cast<unsigned>(calls[lowest(group)].value);
            for (unsigned m = group & (group - 1); m != 0; m &= m - 1) {
                const unsigned v = static_cast<unsigned>(calls[lowest(m)].value);
                switch (op) {
                    case warp_op::reduce_add: acc += v; break;
                    case warp_op::reduce_min:
                        acc = sgn ? (static_cast<int>(v) < static_cast<int>(acc) ? v : acc) : (v < acc ? v : acc);
                        break;
                    case warp_op::reduce_max:
                        acc = sgn ? (static_cast<int>(v) > static_cast<int>(acc) ? v : acc) : (v > acc ? v : acc);
                        break;
                    case warp_op::reduce_and: acc &= v; break;
                    case warp_op::reduce_or: acc |= v; break;
                    default: acc ^= v; break;
                }
            }
            r = acc;
            break;
        }
    }
    for (unsigned m = group; m != 0; m &= m - 1) results[lowest(m)] = r;
}

// The lanes of warp w that exist (the last warp may be partial) and have not exited, and
// those of them that wait at a collective.
void warp_lanes(const block_state& b, unsigned w, unsigned& live, unsigned& at_warp) {
    const unsigned base = 32 * w, lanes = b.nthreads - base < 32 ? b.nthreads - base : 32;
    live = at_warp = 0;
    for (unsigned l = 0; l < lanes; ++l) {
        const slot::state_t st = b.slots[base + l].state;
        if (st != slot::done) live |= 1u << l;
        if (st == slot::at_warp) at_warp |= 1u << l;
    }
}

// The lanes that would meet lane l (waiting at a collective) of the warp at `base`.
unsigned meeting_of(const block_state& b, unsigned base, unsigned l, unsigned live, unsigned at_warp) {
    const warp_call& c = b.calls[base + l];
    if (c.op != warp_op::activemask) return c.mask & live;
    unsigned group = 0;
    for (unsigned m = at_warp; m != 0; m &= m - 1)
        if (same_meeting(b.calls[base + lowest(m)], c, b.sync_check)) group |= 1u << lowest(m);
    return group;
}

// Releases every complete meeting of the block: computes its results and makes its lanes
// waiting. False when none is complete.
bool release_meetings(block_state& b) {
    bool released = false;
    const unsigned nwarps = (b.nthreads + 31) / 32;
    for (unsigned w = 0; w < nwarps; ++w) {
        unsigned live, at_warp;
        warp_lanes(b, w, live, at_warp);
        const unsigned base = 32 * w;
        for (unsigned todo = at_warp; todo != 0;) {
            const unsigned l = lowest(todo);
            const warp_call& c = b.calls[base + l];
            const unsigned group = meeting_of(b, base, l, live, at_warp);
            bool complete = (group & ~at_warp) == 0;
            for (unsigned m = group; complete && m != 0; m &= m - 1) complete = same_meeting(b.calls[base + lowest(m)], c, b.sync_check);
            if (!complete) {
                // The lanes of this meeting would find it incomplete as well.
                for (unsigned m = todo; m != 0; m &= m - 1)
                    if (same_meeting(b.calls[base + lowest(m)], c, b.sync_check)) todo &= ~(1u << lowest(m));
                continue;
            }
            meet(&b.calls[base], group, &b.results[base]);
#if QUVCUDA_HOST_RACECHECK
            unsigned parity = 0;
            for (unsigned m = group; m != 0; m &= m - 1) parity |= (b.slots[base + lowest(m)].lane_gen & 1u) << lowest(m);
            for (unsigned m = group; m != 0; m &= m - 1) {
                b.slots[base + lowest(m)].met_group = group;
                b.slots[base + lowest(m)].met_parity = parity;
            }
#endif
            for (unsigned m = group; m != 0; m &= m - 1) b.slots[base + lowest(m)].state = slot::waiting;
            b.at_warp -= static_cast<unsigned>(__builtin_popcount(group));
            todo &= ~group;
            released = true;
        }
    }
    return released;
}

std::string lane_name(const block_state& b, unsigned t) {
    return "lane " + std::to_string(t % 32) + " (thread " + coords(b.slots[t].idx) + ")";
}

// No meeting can be released: names the first lane that waits at a collective and a lane
// of its mask that waits elsewhere.
__attribute__((noinline, cold)) std::string deadlock(const block_state& b) {
    const unsigned nwarps = (b.nthreads + 31) / 32;
    for (unsigned w = 0; w < nwarps; ++w) {
        unsigned live, at_warp;
        warp_lanes(b, w, live, at_warp);
        if (at_warp == 0) continue;
        const unsigned base = 32 * w, l = lowest(at_warp);
        const warp_call& c = b.calls[base + l];
        std::string what = "block " + coords(blockIdx) + ": warp " + std::to_string(w) + ": " + lane_name(b, base + l) +
                           " waits at " + call_site(c);
        for (unsigned m = meeting_of(b, base, l, live, at_warp); m != 0; m &= m - 1) {
            const unsigned t = base + lowest(m);
            const slot& s = b.slots[t];
            if (s.state == slot::at_warp && same_meeting(b.calls[t], c, b.sync_check)) continue;
            what += " while " + lane_name(b, t) + " waits at " +
                    (s.state == slot::at_warp ? call_site(b.calls[t]) : site(s.kind, s.file, s.line));
            break;
        }
        return what;
    }
    return "block " + coords(blockIdx) + ": warp collectives cannot go on";
}

// Synchronisation check: names the first lane that waits at a collective whose mask names
// a lane of the block that has exited (empty when there is none).
__attribute__((noinline, cold)) std::string exited_in_mask(const block_state& b) {
    const unsigned nwarps = (b.nthreads + 31) / 32;
    for (unsigned w = 0; w < nwarps; ++w) {
        unsigned live, at_warp;
        warp_lanes(b, w, live, at_warp);
        const unsigned base = 32 * w, lanes = b.nthreads - base < 32 ? b.nthreads - base : 32;
        const unsigned exist = lanes == 32 ? ~0u : (1u << lanes) - 1u;
        for (unsigned m = at_warp; m != 0; m &= m - 1) {
            const warp_call& c = b.calls[base + lowest(m)];
            if (c.op == warp_op::activemask) continue;
            const unsigned gone = c.mask & exist & ~live;
            if (gone == 0) continue;
            return "block " + coords(blockIdx) + ": warp " + std::to_string(w) + ": " + lane_name(b, base + lowest(m)) +
                   " waits at " + call_site(c) + " while " + lane_name(b, base + lowest(gone)) +
                   ", named by the mask, has exited";
        }
    }
    return std::string();
}

// Fails the block: every waiting thread unwinds (its barrier or collective throws
// block_abort).
__attribute__((noinline, cold)) void abort_block(block_state& b, std::string what) {
    fail(b, std::move(what));
    b.at_warp = 0;
    b.parked = false;
    for (unsigned t = 0; t < b.nthreads; ++t)
        if (b.slots[t].state != slot::done) b.slots[t].state = slot::waiting;
    b.aborting = true;
    run_pass(b);
    b.aborting = false;
    // A thread still suspended (it caught the abort and waited again) is never resumed: its
    // fiber starts afresh in the next block.
    for (unsigned t = 0; t < b.nthreads; ++t) {
        slot& s = b.slots[t];
        if (s.state == slot::done) continue;
        s.state = slot::done;
        s.prepared = false;
#if QUVCUDA_HOST_ASAN
        __asan_unpoison_memory_region(s.stk->lo(), s.stk->size());
#endif
    }
}

// After the first pass: runs the block to its end, pass by pass. After each pass, first
// the warp meetings that are complete are released and their lanes run on; only when none
// can be, the block barrier. A barrier waits for the threads that have not exited, as on a
// GPU: once every other thread has finished, the threads at one barrier go on (the
// _count/_and/_or results count the threads that arrived).
void run_cooperative(block_state& b) {
    const unsigned n = b.nthreads;
    for (;;) {
        if (b.at_warp != 0) {
            if (b.sync_check) {
                std::string what = exited_in_mask(b);
                if (!what.empty()) {
                    abort_block(b, std::move(what));
                    return;
                }
            }
            for (unsigned t = 0; t < n; ++t)
                if (b.slots[t].state == slot::waiting) b.slots[t].state = slot::parked;
            b.parked = true;
            if (release_meetings(b)) {
                run_pass(b);
                continue;
            }
            abort_block(b, deadlock(b));
            return;
        }
        unsigned nwait = 0;
        int preds = 0;
        const slot* ref = nullptr;
        const slot* other = nullptr;
        for (unsigned t = 0; t < n; ++t) {
            const slot& s = b.slots[t];
            if (s.state == slot::done) continue;
            ++nwait;
            preds += s.pred;
            if (ref == nullptr) ref = &s;
            else if (other == nullptr && !same_barrier(*ref, s)) other = &s;
        }
        if (nwait == 0) return;
        if (other == nullptr) {
            int result = 0;
            switch (ref->kind) {
                case barrier_kind::plain: break;
                case barrier_kind::count: result = preds; break;
                case barrier_kind::all: result = preds == static_cast<int>(nwait); break;
                case barrier_kind::any: result = preds > 0; break;
            }
            for (unsigned t = 0; t < n; ++t) b.slots[t].result = result;
#if QUVCUDA_HOST_RACECHECK
            ++b.bar_gen;
#endif
            if (b.parked) {
                for (unsigned t = 0; t < n; ++t)
                    if (b.slots[t].state == slot::parked) b.slots[t].state = slot::waiting;
                b.parked = false;
            }
            run_pass(b);
            continue;
        }
        abort_block(b, "block " + coords(blockIdx) + ": thread " + coords(ref->idx) + " waits at " + site(ref->kind, ref->file, ref->line) +
                           " while thread " + coords(other->idx) + " waits at " + site(other->kind, other->file, other->line));
        return;
    }
}

// A call the block cannot make: fails it from the calling thread.
[[noreturn]] __attribute__((noinline, cold)) void bad_call(block_state& b, const warp_call& c, const std::string& why) {
    fail(b, "block " + coords(blockIdx) + ": thread " + coords(threadIdx) + " calls " + call_site(c) + ", " + why);
    throw block_abort{};
}

// A collective reached by a thread run directly: a GPU would run it, but a thread here has
// no fiber to wait on, so the block fails as it does for a barrier.
[[noreturn]] __attribute__((noinline, cold)) void collective_after_exit(block_state& b, const warp_call& c) {
    fail(b, "block " + coords(blockIdx) + ": thread " + coords(threadIdx) + " reached " + call_site(c) +
                " after thread (0,0,0) had exited without reaching a barrier or a warp collective");
    throw block_abort{};
}

[[noreturn]] __attribute__((noinline, cold)) void barrier_after_exit(block_state& b, barrier_kind kind, const char* file, int line) {
    fail(b, "block " + coords(blockIdx) + ": thread " + coords(threadIdx) + " reached " + site(kind, file, line) +
                " after thread (0,0,0) had exited without reaching a barrier");
    throw block_abort{};
}

}  // namespace

#if QUVCUDA_HOST_RACECHECK
// ThreadSanitizer calls this after each report it prints: a line naming the kernel, block
// and thread that made the second access. Called with the checker's locks held: no
// allocation, no intercepted call.
extern "C" void __tsan_on_report(const void*) {
    const block_state* b = t_block_ptr;
    if (b == nullptr || b->mode != block_state::cooperative) return;
    char line[400];
    std::size_t n = 0;
    auto put = [&](const char* text) {
        while (*text != '\0' && n < sizeof line) line[n++] = *text++;
    };
    auto put_num = [&](unsigned v) {
        char d[12];
        int k = 0;
        do {
            d[k++] = static_cast<char>('0' + v % 10);
            v /= 10;
        } while (v != 0);
        while (k > 0 && n < sizeof line) line[n++] = d[--k];
    };
    auto put_idx = [&](uint3 i) {
        put("(");
        put_num(i.x);
        put(",");
        put_num(i.y);
        put(",");
        put_num(i.z);
        put(")");
    };
    put("quvcuda host runtime: race check: the data race above is in kernel ");
    put(b->kernel);
    put(", block ");
    put_idx(blockIdx);
    put(", grid ");
    put_idx(uint3{gridDim.x, gridDim.y, gridDim.z});
    put(", block size ");
    put_idx(uint3{blockDim.x, blockDim.y, blockDim.z});
    put(": thread ");
    put_idx(threadIdx);
    put(" made the second access; the fibers' names give the other thread\n");
    const long w = syscall(SYS_write, 2, line, n);
    (void)w;
}
#endif

// Every launch has completed when launch returns, so there is nothing to wait for; a
// missing or poisoned device, or a kernel that failed, is still reported.
cudaError_t cudaDeviceSynchronize() {
    quvcuda::host::internal::run_device_streams();
    return quvcuda::host::internal::record(quvcuda::host::internal::wait_fault());
}

namespace quvcuda::host {

namespace {
thread_local cudaError_t t_refusal = cudaSuccess;  // what refused this thread's last launch
}

cudaError_t launch_refusal() { return t_refusal; }

// A kernel that launches a kernel: there is no launch from device code here (a GPU build
// without dynamic parallelism does not compile one). The inner launch is refused with
// cudaErrorNotSupported, which the launching device thread's cudaGetLastError sees; the
// outer kernel goes on and its own launch is not failed by it.
__attribute__((noinline, cold)) static void refuse_nested_launch() {
    const std::string line = "quvcuda host runtime: kernel launch refused: device thread " + coords(threadIdx) +
                             " of block " + coords(blockIdx) +
                             " launches a kernel, and kernels cannot launch kernels (cudaErrorNotSupported)";
    quvcuda::message(quvcuda::message_kind::launch, line.c_str());
    t_refusal = record(cudaErrorNotSupported);
}

launch_plan plan_launch(const launch_config& c) {
    if (t_grids > 0) {
        QUVCU_RUNTIME_ONLY;  // the refusal's bookkeeping is the runtime's, on the block's OS thread
        refuse_nested_launch();
        return launch_plan::refused;
    }
    t_refusal = cudaSuccess;
    if (c.stream != nullptr && !internal::stream_exists(c.stream)) {
        t_refusal = record(cudaErrorInvalidResourceHandle);
        return launch_plan::refused;
    }
    if (c.stream == nullptr) internal::order_default_stream();
    if (cudaError_t e = internal::launch_fault(); e != cudaSuccess) {
        t_refusal = record(e);
        return launch_plan::refused;
    }
    const long long* g = c.grid;
    const long long* k = c.block;
    bool grid_ok = true, block_ok = true;
    for (int d = 0; d < 3; ++d) {
        grid_ok = grid_ok && g[d] >= 1 && g[d] <= max_grid_dim[d];
        block_ok = block_ok && k[d] >= 1 && k[d] <= max_block_dim[d];
    }
    // The product only once every dimension is known to be small (it cannot overflow then).
    block_ok = block_ok && k[0] * k[1] * k[2] <= max_threads_per_block;
    if (!grid_ok || !block_ok) {
        internal::report_refused_launch(c, cudaErrorInvalidConfiguration, 0);
        t_refusal = record(cudaErrorInvalidConfiguration);
        return launch_plan::refused;
    }
    // More threads than the kernel's __launch_bounds__ or register budget allow.
    if (const long long most = internal::compiled_limits(c.kernel).max_threads; k[0] * k[1] * k[2] > most) {
        const std::string line = "quvcuda host runtime: launch of " + internal::kernel_name(c.kernel) +
                                 " refused (cudaErrorLaunchOutOfResources): " + std::to_string(k[0] * k[1] * k[2]) +
                                 " threads per block > " + std::to_string(most) +
                                 ", the most this kernel may have (its __launch_bounds__ or register budget)";
        quvcuda::message(quvcuda::message_kind::launch, line.c_str());
        t_refusal = record(cudaErrorLaunchOutOfResources);
        return launch_plan::refused;
    }
    // Above 48 KiB (with the static bytes) only for a kernel opted in with
    // cudaFuncSetAttribute (or below, where its attribute lowered the bound).
    if (c.shared_bytes > 0 && c.shared_bytes > internal::dynamic_shared_limit(c.kernel)) {
        internal::report_refused_launch(c, cudaErrorInvalidValue, internal::dynamic_shared_limit(c.kernel));
        t_refusal = record(cudaErrorInvalidValue);
        return launch_plan::refused;
    }
    if (g[0] * g[1] * g[2] == 1 || num_threads() == 1) return launch_plan::inline_serial;
    return launch_plan::parallel;
}

void run_on_device_stack(void (*fn)(void*), void* ctx) {
    // A block of one thread runs it on a fiber anyway, and under the race check every device
    // thread has a fiber of its own: no thread runs directly.
#if QUVCUDA_HOST_RACECHECK
    constexpr bool every_thread_on_a_fiber = true;
#else
    constexpr bool every_thread_on_a_fiber = false;
#endif
    if (every_thread_on_a_fiber || (blockDim.x == 1 && blockDim.y == 1 && blockDim.z == 1)) {
        fn(ctx);
        return;
    }
    block_state& b = this_block();
    fiber::context& os = fiber::thread_context();
    follow_stack_size(b);
    if (const unsigned trims = g_trims.load(std::memory_order_relaxed); b.trim_seen != trims) {
        b.release_slots();
        b.trim_seen = trims;
    }
    if (!b.runner_stack) {
        try {
            b.runner_stack = std::make_unique<fiber::stack>(b.stack_size);
        } catch (const fiber::stack_failure& f) {
            stacks_failed(b, f, 0, 1);
            b.trim_seen = g_trims.load();
            return;
        } catch (const std::bad_alloc&) {
            stacks_failed(b, fiber::stack_failure::out_of_memory(), 0, 1);
            b.trim_seen = g_trims.load();
            return;
        }
        b.runner_prepared = false;
    }
    if (!b.runner_prepared) {
        fiber::prepare(b.runner, *b.runner_stack, 0, runner_main, &b);
        b.runner_prepared = true;
    }
    b.runner_fn = fn;
    b.runner_arg = ctx;
    b.home = &b.runner;
    fiber::switch_to(os, b.runner);
    b.home = &os;
}

void thread_threw() {
    QUVCU_RUNTIME_ONLY;
    fail(this_block(), "block " + coords(blockIdx) + ": thread " + coords(threadIdx) + " threw a C++ exception");
}

bool block_begin(const block_job& job) {
    QUVCU_RUNTIME_ONLY;
    block_state& b = this_block();
    // What the worker's previous block left in shared memory is not this block's.
    ++detail::block_serial;
    internal::fresh_bytes(b.shared, b.shared_used, b.shared_used != 0 && strict_memory());
    b.job = job;
    b.bdim = blockDim;
    b.nthreads = b.bdim.x * b.bdim.y * b.bdim.z;
    b.aborting = false;
    b.at_warp = 0;
    b.parked = false;
    b.mode = block_state::cooperative;
    b.sync_check = sync_check_on();
    if (b.home == nullptr) b.home = &fiber::thread_context();
    if (b.home != &b.runner) follow_stack_size(b);  // the runner's stacks follow the size already
    if (!ensure_slots(b, 1)) {
        b.mode = block_state::idle;
        return true;
    }
#if QUVCUDA_HOST_RACECHECK
    // Every thread on its fiber from the start, also in a block without barriers.
    tsan_release(&b.tsan_start);
    b.t0 = block_state::t0_running;
    if (spread(b)) {
        b.slots[0].state = slot::waiting;
        run_pass(b);
        run_cooperative(b);
    }
    tsan_acquire(&b.tsan_end);
    b.mode = block_state::idle;
    return true;
#endif
    b.slots[0].idx = uint3{0, 0, 0};
    b.probing = true;
    fiber::switch_to(*b.home, enter(b, 0).ctx);
    if (b.probing) {  // thread 0 finished without reaching a barrier
        b.probing = false;
        // A failed assert ends thread 0 only; any other failure, the block.
        if (b.failed && b.error != cudaErrorAssert) {
            b.mode = block_state::idle;
            return true;
        }
        b.mode = block_state::direct;
        *b.thread_idx = uint3{0, 0, 0};
        return false;
    }
    run_cooperative(b);
    b.mode = block_state::idle;
    return true;
}

int barrier(barrier_kind kind, int predicate, const char* file, int line) {
    QUVCU_RUNTIME_ONLY;
    block_state& b = this_block();
    if (b.mode == block_state::cooperative) {
        // A thread that swallowed the block's abort (catch (...)) and meets another barrier
        // unwinds again instead of waiting.
        if (b.aborting) throw block_abort{};
        slot& s = b.slots[b.current];
        s.state = slot::waiting;
        s.kind = kind;
        s.pred = predicate != 0;
        s.file = file;
        s.line = line;
#if QUVCUDA_HOST_RACECHECK
        if (b.t0 == block_state::t0_ended) barrier_after_exit(b, kind, file, line);
        if (b.current == 0) b.t0 = block_state::t0_met;
        s.bar_parity = b.bar_gen & 1u;
        tsan_release(&b.tsan_bar[s.bar_parity]);
#endif
        // Without fibers for the others, thread 0 unwinds and ends the failed block.
        if (b.probing && !spread(b)) throw block_abort{};
        leave(b, s);
        if (b.aborting) throw block_abort{};
#if QUVCUDA_HOST_RACECHECK
        tsan_acquire(&b.tsan_bar[s.bar_parity]);
#endif
        return s.result;
    }
    if (b.mode == block_state::direct) barrier_after_exit(b, kind, file, line);
    return predicate != 0;  // outside a kernel: a block of one thread
}

unsigned long long warp_collective(const warp_call& call) {
    QUVCU_RUNTIME_ONLY;
    block_state& b = this_block();
    if (b.mode == block_state::cooperative) {
        if (b.aborting) throw block_abort{};
        const unsigned t = b.current, lane = t % 32;
        if (call.op != warp_op::activemask && (call.mask >> lane & 1u) == 0)
            bad_call(b, call, "a mask that does not name its own lane " + std::to_string(lane));
        if (is_shuffle(call.op) && (call.width < 1 || call.width > 32 || (call.width & (call.width - 1)) != 0))
            bad_call(b, call, "width " + std::to_string(call.width) + " (not a power of 2 from 1 to 32)");
#if QUVCUDA_HOST_RACECHECK
        if (b.t0 == block_state::t0_ended) collective_after_exit(b, call);
        if (t == 0) b.t0 = block_state::t0_met;
#endif
        slot& s = b.slots[t];
        s.state = slot::at_warp;
        // Without fibers for the others, thread 0 unwinds and ends the failed block.
        if (b.probing && !spread(b)) throw block_abort{};
        b.ensure_calls(b.nthreads);
        b.calls[t] = call;
        ++b.at_warp;
#if QUVCUDA_HOST_RACECHECK
        // __activemask orders nothing.
        const bool orders = call.op != warp_op::activemask;
        if (orders) tsan_release(&s.tsan_lane[s.lane_gen & 1u]);
#endif
        leave(b, s);
        if (b.aborting) throw block_abort{};
#if QUVCUDA_HOST_RACECHECK
        if (orders) {
            const unsigned base = t - lane;
            for (unsigned m = s.met_group; m != 0; m &= m - 1)
                tsan_acquire(&b.slots[base + lowest(m)].tsan_lane[s.met_parity >> lowest(m) & 1u]);
            ++s.lane_gen;
        }
#endif
        return b.results[t];
    }
    if (b.mode == block_state::direct) collective_after_exit(b, call);
    // Outside a kernel: lane 0 of a warp of one thread.
    warp_call c = call;
    if (is_shuffle(c.op) && (c.width < 1 || c.width > 32 || (c.width & (c.width - 1)) != 0)) c.width = 32;
    unsigned long long r = 0;
    meet(&c, 1u, &r);
    return r;
}

void device_misuse(const char* what, const char* file, int line) {
    QUVCU_RUNTIME_ONLY;
    block_state& b = this_block();
    std::string msg = std::string(what) + " at " + (file ? file : "?") + ":" + std::to_string(line);
    if (b.mode == block_state::idle) throw std::logic_error(msg);
    fail(b, "block " + coords(blockIdx) + ": thread " + coords(threadIdx) + ": " + msg);
    throw block_abort{};
}

void run_parallel(const launch_config& cfg, void (*run_block)(void*), void* ctx) {
    const unsigned gx = static_cast<unsigned>(cfg.grid[0]), gy = static_cast<unsigned>(cfg.grid[1]);
    const long long nblocks = cfg.grid[0] * cfg.grid[1] * cfg.grid[2];
    const long long plane = static_cast<long long>(gx) * gy;
    const int threads = num_threads();
    const int workers = nblocks < threads ? static_cast<int>(nblocks) : threads;  // no idle workers
    note_workers();
#if QUVCUDA_HOST_RACECHECK
    const char* const kernel = kernel_name(cfg.kernel);
#endif
    std::atomic<bool> failed{false};
    std::mutex m;
    std::string what;
    cudaError_t error = cudaErrorLaunchFailure;
    bool sticky = false;
    auto block = [&](long long k) {
        if (failed.load(std::memory_order_relaxed)) return;
        block_state& b = this_block();
        enter_grid(b, cfg);
#if QUVCUDA_HOST_RACECHECK
        b.kernel = kernel;
#endif
        if (nblocks == gx) blockIdx = uint3{static_cast<unsigned>(k), 0, 0};
        else blockIdx = uint3{static_cast<unsigned>(k % gx), static_cast<unsigned>((k / gx) % gy), static_cast<unsigned>(k / plane)};
        {
            in_grid running;
            const cudaError_t kept = internal::exchange_last_error(cudaSuccess);
            run_on_device_stack(run_block, ctx);
            internal::exchange_last_error(kept);
        }
        b.mode = block_state::idle;
        if (b.failed) {
            std::lock_guard<std::mutex> lock(m);
            if (!failed.exchange(true)) {
                what = std::move(b.what);
                error = b.error;
                sticky = b.sticky;
            }
            b.failed = false;
            b.what.clear();
        }
    };
    if (nblocks == workers) {
        // One block per worker: block k always runs on OpenMP thread k, which the OS usually
        // keeps on one core, so a grid launched again over the same data tends to find what
        // it left in that core's caches.
#pragma omp parallel for num_threads(workers) schedule(static, 1)
        for (long long k = 0; k < nblocks; ++k) block(k);
    } else {
        // Blocks are independent: hand them out in chunks, a few chunks per worker for balance.
        long long chunk = nblocks / (8LL * workers);
        if (chunk < 1) chunk = 1;
#pragma omp parallel for num_threads(workers) schedule(dynamic, chunk)
        for (long long k = 0; k < nblocks; ++k) block(k);
    }
    if (failed.load()) report(what, error, sticky);
}

serial_grid::serial_grid(const launch_config& cfg) : kept_(internal::exchange_last_error(cudaSuccess)) {
    block_state& b = this_block();
    enter_grid(b, cfg);
#if QUVCUDA_HOST_RACECHECK
    b.kernel = kernel_name(cfg.kernel);
#endif
    b.failed = false;
    ++t_grids;
}

serial_grid::~serial_grid() {
    --t_grids;
    internal::exchange_last_error(kept_);
    block_state& b = this_block();
    b.mode = block_state::idle;
    if (b.failed) {
        report(b.what, b.error, b.sticky);
        b.failed = false;
        b.what.clear();
    }
}

bool serial_grid::failed() const { return this_block().failed; }

void launch_grid(long long nblocks, long long nthreads, void (*run_block)(void*, unsigned), void* ctx) {
    const launch_config cfg(nblocks, nthreads);
    const launch_plan plan = plan_launch(cfg);
    if (plan == launch_plan::refused) return;
    kernel_scope running;
    if (!running.opened()) return;
    struct adapter {
        void (*run_block)(void*, unsigned);
        void* ctx;
        unsigned nthreads;
    } a{run_block, ctx, static_cast<unsigned>(nthreads)};
    auto thunk = [](void* p) {
        adapter& x = *static_cast<adapter*>(p);
        try {
            x.run_block(x.ctx, x.nthreads);
        } catch (const thread_trapped&) {  // the block's remaining threads do not run
        } catch (const block_abort&) {
        }
    };
    if (plan == launch_plan::parallel) {
        run_parallel(cfg, thunk, &a);
        return;
    }
    serial_grid grid(cfg);
    for (long long b = 0; b < nblocks; ++b) {
        blockIdx = uint3{static_cast<unsigned>(b), 0, 0};
        thunk(&a);
    }
}

void device_assert_fail(const char* expr, const char* file, unsigned line, const char* function) {
    if (t_grids == 0) (::__assert_fail)(expr, file, line, function);  // the C library's, not the macro
    QUVCU_RUNTIME_ONLY;
    const uint3 b = blockIdx, t = threadIdx;
    char where[160];
    std::snprintf(where, sizeof where, ":%u: ", line);
    char who[128];
    std::snprintf(who, sizeof who, ": block: [%u,%u,%u], thread: [%u,%u,%u] Assertion `", b.x, b.y, b.z, t.x, t.y, t.z);
    quvcuda::message(quvcuda::message_kind::device_assert,
                     (std::string(file) + where + function + who + expr + "` failed.").c_str());
    fail(this_block(), std::string(), cudaErrorAssert, true);
    throw thread_trapped{};
}

void device_trap() {
    if (t_grids == 0) {
        quvcuda::message(quvcuda::message_kind::runtime, "quvcuda host runtime: __trap() called outside a kernel");
        std::abort();
    }
    QUVCU_RUNTIME_ONLY;
    fail(this_block(), "block " + coords(blockIdx) + ": thread " + coords(threadIdx) + " called __trap()",
         cudaErrorLaunchFailure, true);
    throw block_abort{};
}

bool set_fiber_stack_size(std::size_t bytes) {
    // A size whose page rounding, with the guard page, does not fit a size_t is refused.
    if (bytes > max_fiber_stack_size) return false;
    g_stack_size.store(bytes == 0 ? default_stack_size : (bytes < min_fiber_stack_size ? min_fiber_stack_size : bytes));
    return true;
}

std::size_t fiber_stack_size() { return g_stack_size.load(); }

void set_max_fiber_stacks(std::size_t n) { fiber::set_max_stacks(n); }
std::size_t max_fiber_stacks() { return fiber::max_stacks(); }
std::size_t live_fiber_stacks() { return fiber::live_stacks(); }

void race_check_fence() {
#if QUVCUDA_HOST_TSAN
    static std::uint64_t fence_order = 0;  // ThreadSanitizer's sync object for every fence
    __tsan_release(&fence_order);
    __tsan_acquire(&fence_order);
#endif
}

void set_sync_check(bool on) { g_sync_check.store(on ? 1 : 0); }

bool sync_check() { return sync_check_on(); }

// Four workers per processor are plenty for any test of concurrency; more only cost thread
// stacks, and tens of thousands end the process when thread creation fails.
// Counted once: asking for the processors is a system call, and launches ask for it.
int max_threads() {
    static const int limit = [] {
        const int procs = omp_get_num_procs();
        if (procs >= max_worker_limit / workers_per_processor) return max_worker_limit;
        return procs * workers_per_processor > min_worker_limit ? procs * workers_per_processor : min_worker_limit;
    }();
    return limit;
}

void set_num_threads(int n) { g_num_threads.store(n > 0 ? (n < max_threads() ? n : max_threads()) : 0); }

// The default (OMP_NUM_THREADS may ask for anything) is clamped like a request.
int num_threads() {
    if (g_forked_serial.load(std::memory_order_relaxed)) return 1;
    int n = g_num_threads.load();
#if QUVCUDA_HOST_RACECHECK
    // Every device thread is a fiber here, each with mappings of its own and the checker's:
    // by default few enough workers that blocks of 1024 threads stay far from the system's
    // count of mappings.
    if (n <= 0) n = omp_get_max_threads() < racecheck_workers ? omp_get_max_threads() : racecheck_workers;
#endif
    if (n <= 0) n = omp_get_max_threads();
    return n < max_threads() ? n : max_threads();
}

bool internal::running_grid(const void** kernel) {
    *kernel = t_grids > 0 ? t_kernel : nullptr;
    return t_grids > 0;
}

}  // namespace quvcuda::host
