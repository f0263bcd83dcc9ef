// SPDX-License-Identifier: Apache-2.0
// The host runtime's launch machinery: the checked launch configuration, the runtime calls
// that run a grid's blocks, and the templates through which every launch form of
// quvcuda::launch runs a kernel on the CPU. Included by quvcuda/platform.hpp on the host
// backend only.
//
// How a grid runs: blocks in parallel on the runtime's threads (one block on one OS thread
// from start to end), the threads of a block one after another. Device thread 0 of each
// block starts on a fiber; if it finishes without reaching a barrier or a warp collective,
// the other threads run directly, in order, on a fiber stack of the same size (every device
// thread gets fiber_stack_size() bytes of stack; x fastest, then y, then z; the
// threads of one row may run as SIMD lanes, as in a warp, when the kernel is inlined). If it
// reaches one, every thread of the block runs on its own fiber and a barrier or collective
// switches to the next thread. A warp collective goes on once the lanes of its mask that
// have not exited meet at it; a block barrier once every thread that has not exited waits
// at it (an exiting thread releases the barrier it held up, as on a GPU). Threads that wait
// at different barriers (or kinds of barrier), and lanes a collective waits for that wait
// elsewhere, fail the launch with cudaErrorLaunchFailure and a line on stderr naming the
// threads and sites; the block stops, nothing hangs.
#pragma once

#if defined(__CUDACC__)
#error "quvcuda/host/launch.hpp is the CPU launch machinery of the host backend; under nvcc kernels start with <<<...>>>"
#endif

#include <quvcuda/detail/launch_checks.hpp>
#include <quvcuda/host/device.hpp>
#include <quvcuda/host/limits.hpp>
#include <quvcuda/host/runtime.hpp>

#include <cstddef>
#include <functional>
#include <tuple>
#include <utility>

namespace quvcuda::host {

// ---- Launch configuration ----

// A grid as given to a launch, with the checks a GPU makes (the limits are those of
// quvcuda/host/limits.hpp). Refused with cudaErrorInvalidConfiguration: any dimension 0 (or
// negative in the int form), more than max_threads_per_block (1024) threads per block, a
// block dimension above max_block_dim (1024, 1024, 64), a grid dimension above max_grid_dim
// (2^31 - 1, 65535, 65535). Refused with cudaErrorInvalidValue: more dynamic shared memory
// than the kernel's cudaFuncAttributeMaxDynamicSharedMemorySize, max_dynamic_shared_bytes
// (48 KiB) unless cudaFuncSetAttribute changed it for this kernel. `kernel` is the kernel's
// address (null for a launch without one: the default bounds). Refused with
// cudaErrorInvalidResourceHandle, before anything else: a stream that is neither 0 nor live.
struct launch_config {
    long long grid[3];
    long long block[3];
    std::size_t shared_bytes;
    const void* kernel;
    cudaStream_t stream = nullptr;
    launch_config(long long nblocks, long long nthreads, const void* k = nullptr)
        : grid{nblocks, 1, 1}, block{nthreads, 1, 1}, shared_bytes(0), kernel(k) {}
    launch_config(dim3 g, dim3 b, std::size_t shmem = 0, const void* k = nullptr)
        : grid{g.x, g.y, g.z}, block{b.x, b.y, b.z}, shared_bytes(shmem), kernel(k) {}
};

// How a launch runs. plan_launch counts the launch for fault injection and validates the
// configuration; a refused launch records its error (visible at the next
// cudaGetLastError) and nothing runs. A grid of one block, or any grid in serial mode
// (set_num_threads(1)), runs on the caller's thread; others run their blocks in parallel.
enum class launch_plan { refused, inline_serial, parallel };
launch_plan plan_launch(const launch_config& cfg);
// The error with which plan_launch refused the calling thread's last launch, cudaSuccess
// when it accepted it (cudaLaunchKernel returns it).
cudaError_t launch_refusal();

// True when a launch on `stream` is queued on it instead of running before the launch
// returns: the deferred mode (set_deferred_streams) is on and the stream is not stream 0. A
// launch on stream 0 first runs the queued work it is ordered after (see runtime.hpp).
bool launch_is_deferred(cudaStream_t stream);
// Queues an accepted launch on its stream; `run` runs the grid when a synchronisation
// orders it, on the synchronising thread, with the stream's device current.
void defer_launch(cudaStream_t stream, std::function<void()> run);

// Runs the blocks of an accepted grid on the runtime's threads: run_block(ctx) is called
// once per block with blockIdx, blockDim and gridDim set on the calling thread, and runs
// the block's threads through block_begin. Returns when every block has finished, with a
// failed block recorded as the caller's launch error.
void run_parallel(const launch_config& cfg, void (*run_block)(void* ctx), void* ctx);

// A grid that runs on the caller's thread: sets blockDim and gridDim and prepares the
// block state; the caller loops over the blocks (setting blockIdx) and stops once failed()
// says so; the destructor records a failed block as the launch error.
class serial_grid {
public:
    explicit serial_grid(const launch_config& cfg);
    ~serial_grid();
    serial_grid(const serial_grid&) = delete;
    serial_grid& operator=(const serial_grid&) = delete;
    bool failed() const;

private:
    cudaError_t kept_;  // the launching thread's last error, which device code does not change
};

// One block's device threads, type-erased: thread(ctx) runs the kernel for the thread
// named by threadIdx.
struct block_job {
    void* ctx;
    void (*thread)(void* ctx);
};

// Runs device thread 0 of the current block on a fiber. Returns true when the block is
// complete (thread 0 reached a barrier or a warp collective, so the whole block ran
// cooperatively, or the block failed); false when thread 0 finished without one: the
// caller then runs threads 1 and up directly, and a barrier or collective reached by one of
// them fails the block by throwing block_abort, which the caller catches.
bool block_begin(const block_job& job);
struct block_abort {};
// Ends the device thread that failed an assert (device_assert_fail); the other threads of
// its block run on.
struct thread_trapped {};
// Fails the current block because the device thread named by threadIdx, run directly, let a
// C++ exception out (as a thread on a fiber does, the launch then fails).
void thread_threw();

// Runs fn(ctx), the code of one block or of a serial grid's blocks, on a fiber stack of
// fiber_stack_size() bytes of the calling OS thread (pooled with its other fiber stacks), so
// that a device thread run directly gets the stack a thread on a fiber gets, and overflows
// it with the same line. When that stack cannot be made, fn does not run and the block
// fails, as one whose fibers cannot be made.
void run_on_device_stack(void (*fn)(void* ctx), void* ctx);

// Plain C++ form of a launch for a type-erased block function that runs its nthreads
// threads itself (one dimension, no barriers): plan_launch, then every block.
void launch_grid(long long nblocks, long long nthreads, void (*run_block)(void* ctx, unsigned nthreads), void* ctx);

// Usable stack of each fiber, in bytes (default_fiber_stack_size, 64 KiB;
// sanitizer_fiber_stack_size, 256 KiB, under the sanitizers; 0 restores the default, and
// requests below min_fiber_stack_size, 16 KiB, get that much),
// each above a guard page that faults on overflow. Applies to blocks started afterwards;
// stacks are pooled per OS thread and made as blocks need them. A block whose stacks cannot
// be made (memory, address space, the system's count of mappings) fails the launch with
// cudaErrorLaunchFailure. A request above max_fiber_stack_size is refused: false, and the
// size stays as it was.
bool set_fiber_stack_size(std::size_t bytes);
std::size_t fiber_stack_size();

// The most fiber stacks the process holds at once, over all OS threads (0 restores the
// default: three eighths of the system's vm.max_map_count, as each stack is two mappings,
// so that the rest of the process, thread stacks first, keeps a quarter of them). A block
// that would need more fails the launch with cudaErrorLaunchFailure and a line naming the
// limit; after such a failure every OS thread drops its idle pooled stacks before its next
// block. Pools also go when their OS thread ends. live_fiber_stacks(): the stacks held now.
void set_max_fiber_stacks(std::size_t n);
std::size_t max_fiber_stacks();
std::size_t live_fiber_stacks();

// The synchronisation check, for blocks started afterwards; off unless set here or by
// QUVCUDA_SYNC_CHECK=1 in the environment. While on, a warp collective (cooperative-groups
// tile syncs and collectives included) whose mask names a lane of the block that has exited,
// and lanes of one mask that wait at different call sites, fail the launch with
// cudaErrorLaunchFailure and a line naming the block, the lanes and the call sites. While
// off, lanes that have exited are left out of a meeting (the *_sync intrinsics wait for the
// lanes of the mask that have not exited) and lanes meet across call sites.
void set_sync_check(bool on);
bool sync_check();

}  // namespace quvcuda::host

namespace quvcuda {

namespace detail {

// A kernel's address, as the runtime's per-kernel attributes know it (cudaFuncSetAttribute).
template <class... KArgs>
inline const void* kernel_address(void (*kernel)(KArgs...)) {
    return reinterpret_cast<const void*>(kernel);
}

template <class Call, class Params>
struct runner {
    using params_t = Params;
    Call call;
    Params* params;
    void one() const { call(*params); }
};

// One row of a block's device threads run directly: threadIdx.x from `from` to n - 1, the
// row's y and z already set. The threads of a row may run as the lanes of SIMD
// instructions, as the threads of a warp do (no thread may rely on another's progress
// without a barrier or an atomic). When the row's global x indices fit in an int, the loop
// counts the global index blockIdx.x * blockDim.x + threadIdx.x itself, so that a kernel
// that indexes with it (in unsigned or int arithmetic) writes consecutive elements the
// compiler can see as such; threadIdx.x is set back to 0 after each thread so that no
// store of it is left for the loop to carry. A thread that reaches a barrier here (thread
// 0 finished without one) fails the block by throwing block_abort, caught within its own
// iteration (no exception may leave a simd loop), as is any other exception a thread lets
// out (host::thread_threw); the threads after it do not run. A thread that fails an assert
// ends by throwing thread_trapped, and the threads after it run. Only a
// kernel whose calls may throw can fail, and such a loop is not vectorized. Returns false
// when the block has failed.
template <class Runner>
inline bool run_row(const Runner& direct, unsigned from, unsigned n, unsigned base) {
    bool failed = false;
    if (static_cast<unsigned long long>(base) + n <= 2147483647ULL) {
        const int lo = static_cast<int>(base + from), hi = static_cast<int>(base + n);
        if (lo < 0) __builtin_unreachable();
#if defined(_OPENMP) && !defined(__clang__)  // clang refuses `try` in a simd loop
#pragma omp simd
#endif
        for (int g = lo; g < hi; ++g) {
            if (failed) continue;
            threadIdx.x = static_cast<unsigned>(g) - base;
            try {
                direct.one();
            } catch (const host::thread_trapped&) {
            } catch (const host::block_abort&) {
                failed = true;
            } catch (...) {
                host::thread_threw();
                failed = true;
            }
            threadIdx.x = 0;
        }
        return !failed;
    }
    for (unsigned x = from; x < n; ++x) {
        threadIdx.x = x;
        try {
            direct.one();
        } catch (const host::thread_trapped&) {
        } catch (const host::block_abort&) {
            return false;
        } catch (...) {
            host::thread_threw();
            return false;
        }
    }
    return true;
}

// Runs the device threads of the current block: thread 0 through host::block_begin, on a
// fiber; if it finished without reaching a barrier, threads 1 and up here, directly, x
// fastest. Here the kernel is known, so the compiler can inline it into the loop over
// threads; the fiber gets its own copy of the runner, so that `r` stays private to this
// function and what it calls can be propagated as constants.
template <class Runner>
inline void run_block(const Runner& r) {
    Runner for_fiber = r;
    if (host::block_begin(host::block_job{&for_fiber, [](void* c) { static_cast<Runner*>(c)->one(); }})) return;
    // A copy of the arguments whose address nothing else knows: the compiler can keep
    // them in registers across the loop.
    typename Runner::params_t args = *r.params;
    const Runner direct{r.call, &args};
    const dim3 bd = blockDim;
    const unsigned base = blockIdx.x * bd.x;
    for (unsigned z = 0; z < bd.z; ++z)
        for (unsigned y = 0; y < bd.y; ++y) {
            threadIdx.y = y;
            threadIdx.z = z;
            if (!run_row(direct, y == 0 && z == 0 ? 1 : 0, bd.x, base)) return;
        }
}

// An accepted grid: blocks on the caller's thread (one block, or serial mode) or in
// parallel on the runtime's threads.
template <class Call, class Params>
inline void run_grid(const host::launch_config& cfg, host::launch_plan plan, Call call, Params& params) {
    using runner_t = runner<Call, Params>;
    host::kernel_scope running;
    if (!running.opened()) return;
    if (plan == host::launch_plan::parallel) {
        runner_t shared_runner{call, &params};
        host::run_parallel(cfg, [](void* c) { run_block(*static_cast<const runner_t*>(c)); }, &shared_runner);
        return;
    }
    const runner_t r{call, &params};
    host::serial_grid grid(cfg);
    struct serial_blocks {
        const runner_t* r;
        const host::serial_grid* grid;
    } blocks{&r, &grid};
    host::run_on_device_stack(
        [](void* p) {
            const serial_blocks& s = *static_cast<const serial_blocks*>(p);
            const dim3 gd = gridDim;
            for (unsigned z = 0; z < gd.z; ++z)
                for (unsigned y = 0; y < gd.y; ++y)
                    for (unsigned x = 0; x < gd.x; ++x) {
                        blockIdx = uint3{x, y, z};
                        run_block(*s.r);
                        if (s.grid->failed()) return;
                    }
        },
        &blocks);
}

// Every launch form of the host backend ends here, with the kernel's parameter list K,
// a callable that runs the kernel on a parameter tuple, and the caller's arguments.
template <class K, class Call, class... Args>
inline void host_launch(const host::launch_config& cfg, Call call, Args&&... args) {
    kernel_sig<K>::check_parameters();  // references, host-owning types, size: at compile time
    if constexpr (kernel_sig<K>::parameters_ok) {
        using params_t = typename kernel_sig<K>::params;
        params_t params(std::forward<Args>(args)...);
        const host::launch_plan plan = host::plan_launch(cfg);
        if (plan == host::launch_plan::refused) return;
        if (!launch_arguments_allowed<Args...>(params, cfg.kernel)) return;  // stray pointers
        if (cfg.stream != nullptr && host::launch_is_deferred(cfg.stream)) {
            // The arguments as they are now, as a GPU takes them at the launch.
            host::defer_launch(cfg.stream, [cfg, plan, call, params]() mutable { run_grid(cfg, plan, call, params); });
            return;
        }
        run_grid(cfg, plan, call, params);
    }
}

}  // namespace detail

namespace detail {
// Calls the kernel by name, not through a pointer, so that it can be inlined.
template <auto Kernel>
struct static_call {
    template <class Tuple>
    void operator()(Tuple& t) const {
        std::apply([](auto&... a) { Kernel(a...); }, t);
    }
};
}  // namespace detail

}  // namespace quvcuda
