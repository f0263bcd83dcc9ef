// SPDX-License-Identifier: Apache-2.0
// Internals shared by the rooms of the host runtime (memory, errors and faults, launches,
// streams, pinned memory, device queries). Not installed: users see the headers of
// quvcuda/host/ only.
#pragma once

#include <quvcuda/host/runtime.hpp>

#include <cstddef>
#include <cstdint>
#include <string>

// Which sanitizer instruments this build (gcc defines __SANITIZE_*, clang has __has_feature).
#if defined(__SANITIZE_ADDRESS__)
#define QUVCUDA_HOST_ASAN 1
#endif
#if defined(__SANITIZE_THREAD__)
#define QUVCUDA_HOST_TSAN 1
#endif
#if defined(__has_feature)
#if __has_feature(address_sanitizer) && !defined(QUVCUDA_HOST_ASAN)
#define QUVCUDA_HOST_ASAN 1
#endif
#if __has_feature(thread_sanitizer) && !defined(QUVCUDA_HOST_TSAN)
#define QUVCUDA_HOST_TSAN 1
#endif
#endif

namespace quvcuda::host {
struct launch_config;
}
// The initialisation check: Valgrind's memcheck client requests (QUVCUDA_INITCHECK).
#if !defined(QUVCUDA_HOST_INITCHECK)
#define QUVCUDA_HOST_INITCHECK 0
#endif

namespace quvcuda::host::internal {

// Memory nothing has written (a fresh allocation, shared memory at a block's start): filled
// with fresh_byte when `fill` (strict mode), and marked undefined for the initialisation check.
void fresh_bytes(void* p, std::size_t n, bool fill);
// Marks [p, p + n) inaccessible for the initialisation check (an allocation's slack, a freed
// block); the bytes become accessible again through fresh_bytes or when released.
void checker_no_access(const void* p, std::size_t n);

// The size of a memory page.
std::size_t page_size();

// Records a failure as the calling thread's last error and returns it (success passes).
cudaError_t record(cudaError_t e);

// Sets the calling thread's last error to e and returns what it was: a grid's blocks start
// with none, and what their device code records stays with them.
cudaError_t exchange_last_error(cudaError_t e);

// Counts a call of an operation and says whether fault injection makes it fail.
bool injected(op o);

// The calling thread's current device.
int current_device();

// What keeps runtime calls on `device` from working: its sticky error, or
// cudaErrorInvalidDevice when no such device exists (any more); cudaSuccess otherwise.
cudaError_t device_fault(int device);
// device_fault of the calling thread's current device.
cudaError_t context_fault();

// A kernel of the calling thread that the runtime failed (a refused pointer argument, a
// failed block): records e and keeps it pending, so that the thread's calls that wait for
// the kernel's device report it, as a GPU reports an earlier kernel's fault there, until
// cudaGetLastError clears it or that device is reset. The first pending fault is kept.
void kernel_failed(cudaError_t e);
// A kernel of the calling thread that poisoned its device (a failed assert, __trap): e
// becomes the sticky error of the current device (unless it has one) and is recorded.
void kernel_poisoned(cudaError_t e);
// What the calling thread's synchronisations, copies and memsets report instead of doing
// their work: context_fault(), else the pending kernel fault of the current device;
// cudaSuccess otherwise.
cudaError_t wait_fault();

// Counts a launch for fault injection and gives the error that refuses it: the current
// device's fault, an armed sticky fault (which then poisons the device) or an armed launch
// failure; cudaSuccess lets the launch run. Every launch path calls it once per launch.
cudaError_t launch_fault();

// Clears the sticky error of one device and ends the kernel faults pending on it, and
// clears the calling thread's last error (cudaDeviceReset).
void reset_device_faults(int device);

// What refuses a call that makes a page-locked block, stream or event on the current
// device: a poisoned or vanished device, else an injected allocation failure (the call
// counts as an allocation either way).
cudaError_t making_fault();

// True for stream 0 and for a live stream (the asynchronous calls refuse others with
// cudaErrorInvalidResourceHandle before anything else).
bool stream_exists(cudaStream_t s);

// Destroys the streams and events made while `device` was current (cudaDeviceReset); the
// work still queued on those streams is dropped.
void reset_device_streams(int device);

// The deferred stream mode (see set_deferred_streams): work queued on streams other than 0
// runs when a synchronisation orders it, on the synchronising thread. Each call below
// returns at once when nothing is queued, and does nothing while the calling thread runs
// queued work itself.
// Work about to run on stream 0 of the current device (cudaMemcpy, cudaMemset, a launch on
// stream 0, ...): first runs the work queued on the device's blocking streams (those made
// without cudaStreamNonBlocking), as the legacy default stream waits for them.
void order_default_stream();
// Runs the work queued on every stream of the current device (cudaDeviceSynchronize).
void run_device_streams();
// Runs the work queued on every stream (cudaFree, cudaFreeHost: they wait for the device).
void run_all_streams();
// Runs the work queued on stream s (on stream 0: order_default_stream), for a call that
// does its work at once in s's order (the 2D and symbol copies and sets).
void run_stream_now(cudaStream_t s);
// True for stream 0 and the names cudaStreamLegacy and cudaStreamPerThread give it.
bool is_default_stream(cudaStream_t s);

// The parts of cudaMemcpy and cudaMemset that a queued copy or set calls: copy_error gives
// cudaMemcpy's checks of the kind and of both sides (unrecorded); copy_now and set_now make
// those checks and do the work, recording a failure, with no fault-injection count, no
// wait for earlier work and no ordering with stream 0.
cudaError_t copy_error(void* dst, const void* src, std::size_t count, cudaMemcpyKind kind);
cudaError_t copy_now(void* dst, const void* src, std::size_t count, cudaMemcpyKind kind);
cudaError_t set_now(void* devptr, int value, std::size_t count);

// Peer access (src/host/peer.cpp): true when kernels of device `from` may touch the memory
// of device `to` (the same device, or cudaDeviceEnablePeerAccess(to) made with `from`
// current).
bool peer_access(int from, int to);
// Forgets the peer access `device` enabled (cudaDeviceReset).
void reset_device_peers(int device);
// Frees the page-locked blocks allocated while `device` was current (cudaDeviceReset).
void reset_device_pinned(int device);

// Forgets the kernel attributes set while `device` was current (cudaDeviceReset).
void reset_device_functions(int device);
// The most dynamic shared memory a launch of `kernel` on the current device may ask for:
// max_dynamic_shared_bytes less the kernel's static __shared__ bytes, unless
// cudaFuncSetAttribute set it (null kernel: the default).
std::size_t dynamic_shared_limit(const void* kernel);

// What the compiler would know of a kernel (src/host/kernel_limits.cpp): the most threads a
// block may have (its bound and register budget), its registers (0: unknown) and its static
// __shared__ bytes. For a kernel nothing registered: 1024, 0, 0.
struct compiled_kernel {
    int max_threads = max_threads_per_block;
    int registers = 0;
    std::size_t static_shared = 0;
};
compiled_kernel compiled_limits(const void* kernel);

// The device's total memory, the machine's physical memory (cudaMemGetInfo's total): no
// single allocation of device memory may be larger (src/host/device_queries.cpp).
std::size_t device_memory_total();

// True when [p, p + n) lies inside one live device allocation.
bool inside_allocation(const void* p, std::size_t n);

// The live device allocation, or live page-locked block, that holds address p (one past its
// end included): its first address and its size. False when there is none.
// live_device_block also gives the device the allocation belongs to (-1 for managed memory
// and symbols, which every device may touch) when `device` is not null.
bool live_device_block(const void* p, std::uintptr_t* base, std::size_t* size, int* device = nullptr);
bool live_pinned_block(const void* p, std::uintptr_t* base, std::size_t* size);
// Counts the removals of live device allocations and page-locked blocks (freed, or gone with
// a device reset), each counted after the block has left its registry. While the count stays
// the same, a block found live earlier is still live: the kernel pointer check caches them.
std::uint64_t block_removals();
void count_block_removal();

// Which device block holds address p, for the lines that name a fault: a live one (within
// its requested bytes), a freed one still held in the quarantine, one whose slack or guard
// pages (from the end of its requested bytes) it lies in, none, or unknown
// (in_signal_handler: the registry was busy). base, size and device describe the block found.
enum class address_owner { none, live_block, freed_block, past_block, unknown };
address_owner device_address_owner(const void* p, bool in_signal_handler, std::uintptr_t* base, std::size_t* size,
                                   int* device);

// The kernel of the grid that the calling thread runs (a block on a worker, a serial grid),
// or null with false outside any grid. Read by the fault line of the SIGSEGV handler.
bool running_grid(const void** kernel);

// The kernel at `kernel` as a line names it: its demangled name from the symbol table of the
// program or library that holds it, or "the kernel at 0x..." when it has none.
std::string kernel_name(const void* kernel);

// What memory host address p is, as the line of a refused kernel argument says it ("on the
// launching thread's stack", "in the host heap", a freed device block, ...).
std::string describe_argument_address(const void* p);

// Writes the line of a launch that plan_launch refuses for its configuration: the kernel, the
// error, the first limit it passes and the value (a grid or block dimension, the threads per
// block, the dynamic shared memory against shared_limit).
void report_refused_launch(const launch_config& c, cudaError_t e, std::size_t shared_limit);

// Writes the line of a device thread that faulted at `addr` (kernel, block, thread, address,
// what lies there) through quvcuda::message; called by the SIGSEGV handler inside a grid.
void report_grid_fault(const void* addr);

// What refuses runtime access to [p, p + n) as device memory: cudaErrorInvalidValue when it
// lies inside no live allocation, else the fault of the allocation's device (its sticky
// error, or cudaErrorInvalidDevice when that device is gone); cudaSuccess otherwise. The
// check cudaMemcpy makes of each device side.
cudaError_t device_range_error(const void* p, std::size_t n);

// Opens [p, p + n) of device memory to the runtime's own host-side access (copies, sets)
// for the lifetime of the object. Memory that is already accessible is left as it is. In
// strict mode the range must lie inside one live allocation (anything else is left alone).
class device_access {
public:
    device_access(const void* p, std::size_t n);
    ~device_access();
    device_access(const device_access&) = delete;
    device_access& operator=(const device_access&) = delete;

    // 0, or the errno of the mprotect that could not open the range (the call then fails
    // with cudaErrorMemoryAllocation; the line naming the cause is written).
    int error() const { return error_; }

private:
    std::uintptr_t block_ = 0;  // strict allocation held open, 0 for none
    int error_ = 0;
};

// The system's count of memory mappings: vm.max_map_count (-1 when unknown), the mappings
// the process holds now (-1 when unknown; reads /proc/self/maps), and the cause of a failed
// mmap or mprotect with errno err in words, naming both counts when err is ENOMEM.
long max_map_count();
long mappings_in_use();
std::string mapping_failure(int err);

}  // namespace quvcuda::host::internal
