// Internals shared by the rooms of the host runtime (memory, errors and faults, launches,
// streams, pinned memory, device queries). Not installed: users see the headers of
// quvcuda/host/ only.
#pragma once

#include <quvcuda/host/runtime.hpp>

#include <cstddef>
#include <cstdint>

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

// Destroys the streams and events made while `device` was current (cudaDeviceReset).
void reset_device_streams(int device);
// Frees the page-locked blocks allocated while `device` was current (cudaDeviceReset).
void reset_device_pinned(int device);

// Forgets the kernel attributes set while `device` was current (cudaDeviceReset).
void reset_device_functions(int device);
// The most dynamic shared memory a launch of `kernel` on the current device may ask for:
// max_dynamic_shared_bytes unless cudaFuncSetAttribute set it (null kernel: the default).
std::size_t dynamic_shared_limit(const void* kernel);

// True when [p, p + n) lies inside one live device allocation.
bool inside_allocation(const void* p, std::size_t n);

// The live device allocation, or live page-locked block, that holds address p (one past its
// end included): its first address and its size. False when there is none.
bool live_device_block(const void* p, std::uintptr_t* base, std::size_t* size);
bool live_pinned_block(const void* p, std::uintptr_t* base, std::size_t* size);
// Counts the removals of live device allocations and page-locked blocks (freed, or gone with
// a device reset), each counted after the block has left its registry. While the count stays
// the same, a block found live earlier is still live: the kernel pointer check caches them.
std::uint64_t block_removals();
void count_block_removal();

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

private:
    std::uintptr_t block_ = 0;  // strict allocation held open, 0 for none
};

}  // namespace quvcuda::host::internal
