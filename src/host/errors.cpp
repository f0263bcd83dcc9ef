// SPDX-License-Identifier: Apache-2.0
// Host runtime, errors and faults room: the per-thread last error, error names and texts,
// current and virtual devices, fault injection and the sticky errors of devices.
#include "internal.hpp"

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>

namespace {

std::atomic<int> g_device_count{quvcuda::host::default_device_count};

thread_local cudaError_t t_last_error = cudaSuccess;
// The calling thread's pending kernel fault (see kernel_failed()): its error, the device the
// kernel ran on and that device's reset count then.
struct kernel_fault {
    cudaError_t error = cudaSuccess;
    int device = 0;
    std::uint64_t resets = 0;
};
thread_local kernel_fault t_kernel_fault;
thread_local int t_device = 0;

constexpr int n_ops = 4;
struct fault_state {
    long countdown[n_ops] = {};
    long calls[n_ops] = {};
    cudaError_t error[n_ops] = {};  // the error chosen by fail_nth, or cudaSuccess for the usual one
    // The chosen error of the malloc or memcpy that injected() has just made fail, and the
    // usual error it replaces in that call's record().
    cudaError_t pending = cudaSuccess, pending_usual = cudaSuccess;
};
thread_local fault_state t_faults;

// Sticky errors by device, process-wide. g_sticky_devices counts the entries so that the
// calls of a healthy runtime pay one atomic load.
struct sticky_table {
    std::mutex mu;
    std::map<int, cudaError_t> errors;
    std::map<int, std::uint64_t> resets;  // cudaDeviceReset calls by device
};
sticky_table& sticky() {
    static sticky_table* t = new sticky_table;  // never destroyed: usable from any static destructor
    return *t;
}
std::atomic<int> g_sticky_devices{0};

cudaError_t sticky_error(int device) {
    if (g_sticky_devices.load(std::memory_order_acquire) == 0) return cudaSuccess;
    sticky_table& t = sticky();
    std::lock_guard<std::mutex> lock(t.mu);
    auto it = t.errors.find(device);
    return it == t.errors.end() ? cudaSuccess : it->second;
}

void set_sticky(int device, cudaError_t e) {
    sticky_table& t = sticky();
    std::lock_guard<std::mutex> lock(t.mu);
    if (t.errors.emplace(device, e).second) g_sticky_devices.fetch_add(1, std::memory_order_release);
}

}  // namespace

namespace quvcuda::host::internal {

bool injected(op o) {
    int k = static_cast<int>(o);
    ++t_faults.calls[k];
    t_faults.pending = cudaSuccess;
    if (t_faults.countdown[k] > 0 && --t_faults.countdown[k] == 0) {
        t_faults.pending = t_faults.error[k];
        t_faults.pending_usual = o == op::malloc ? cudaErrorMemoryAllocation : cudaErrorInvalidValue;
        return true;
    }
    return false;
}

// The call that injected() made fail records one error next: its usual injected error is
// replaced there by the chosen one (a device fault it reports instead is kept).
cudaError_t record(cudaError_t e) {
    if (e != cudaSuccess && t_faults.pending != cudaSuccess) {
        if (e == t_faults.pending_usual) e = t_faults.pending;
        t_faults.pending = cudaSuccess;
    }
    if (e != cudaSuccess) t_last_error = e;
    return e;
}

int current_device() { return t_device; }

cudaError_t exchange_last_error(cudaError_t e) {
    const cudaError_t was = t_last_error;
    t_last_error = e;
    return was;
}

cudaError_t device_fault(int device) {
    if (device < 0 || device >= g_device_count.load(std::memory_order_relaxed)) return cudaErrorInvalidDevice;
    return sticky_error(device);
}

namespace {
// A healthy device, the common case, costs two loads here.
bool device_healthy(int device) {
    return static_cast<unsigned>(device) < static_cast<unsigned>(g_device_count.load(std::memory_order_relaxed)) &&
           g_sticky_devices.load(std::memory_order_acquire) == 0;
}

[[gnu::noinline]] cudaError_t launch_fault_slow(fault_state& f) {
    constexpr int plain = static_cast<int>(op::launch), sticky_kind = static_cast<int>(op::launch_sticky);
    const bool fail = f.countdown[plain] > 0 && --f.countdown[plain] == 0;
    const bool sticky = f.countdown[sticky_kind] > 0 && --f.countdown[sticky_kind] == 0;
    if (cudaError_t e = device_fault(t_device); e != cudaSuccess) return e;
    if (sticky) {
        set_sticky(t_device, cudaErrorIllegalAddress);
        return cudaErrorIllegalAddress;
    }
    if (!fail) return cudaSuccess;
    return f.error[plain] != cudaSuccess ? f.error[plain] : cudaErrorLaunchFailure;
}
}  // namespace

cudaError_t context_fault() { return device_healthy(t_device) ? cudaSuccess : device_fault(t_device); }

namespace {
std::uint64_t resets_of(int device) {
    sticky_table& t = sticky();
    std::lock_guard<std::mutex> lock(t.mu);
    auto it = t.resets.find(device);
    return it == t.resets.end() ? 0 : it->second;
}
}  // namespace

void kernel_failed(cudaError_t e) {
    record(e);
    if (t_kernel_fault.error == cudaSuccess) t_kernel_fault = kernel_fault{e, t_device, resets_of(t_device)};
}

void kernel_poisoned(cudaError_t e) {
    set_sticky(t_device, e);
    record(e);
}

// The fault stays with the device the kernel ran on, until that device is reset by any thread.
cudaError_t wait_fault() {
    if (cudaError_t e = context_fault(); e != cudaSuccess) return e;
    kernel_fault& k = t_kernel_fault;
    if (k.error == cudaSuccess || k.device != t_device) return cudaSuccess;
    if (resets_of(k.device) != k.resets) {
        k = kernel_fault{};
        return cudaSuccess;
    }
    return k.error;
}

// Counts both launch kinds in one go (this runs once per launch); the rest only when a
// fault is armed or a device is unwell.
cudaError_t launch_fault() {
    fault_state& f = t_faults;
    constexpr int plain = static_cast<int>(op::launch), sticky_kind = static_cast<int>(op::launch_sticky);
    ++f.calls[plain];
    ++f.calls[sticky_kind];
    if ((f.countdown[plain] | f.countdown[sticky_kind]) == 0 && device_healthy(t_device)) return cudaSuccess;
    return launch_fault_slow(f);
}

// An injected allocation failure is counted first, so that the call counts as an allocation
// whatever refuses it.
cudaError_t making_fault() {
    const bool fail = injected(op::malloc);
    if (cudaError_t e = context_fault()) return e;
    return fail ? cudaErrorMemoryAllocation : cudaSuccess;
}

void reset_device_faults(int device) {
    {
        sticky_table& t = sticky();
        std::lock_guard<std::mutex> lock(t.mu);
        if (t.errors.erase(device) > 0) g_sticky_devices.fetch_sub(1, std::memory_order_release);
        ++t.resets[device];
    }
    t_last_error = cudaSuccess;
}

}  // namespace quvcuda::host::internal

using quvcuda::host::internal::record;

// A sticky error of the current device is reported by every query and never cleared here;
// a pending kernel fault is cleared with the last error.
cudaError_t cudaGetLastError() {
    if (cudaError_t s = sticky_error(t_device); s != cudaSuccess) return s;
    cudaError_t e = t_last_error;
    t_last_error = cudaSuccess;
    t_kernel_fault = kernel_fault{};
    return e;
}

cudaError_t cudaPeekAtLastError() {
    if (cudaError_t s = sticky_error(t_device); s != cudaSuccess) return s;
    return t_last_error;
}

namespace {
// Every error code with its name and the runtime's text for it.
struct error_entry {
    cudaError_t code;
    const char* name;
    const char* text;
};
constexpr error_entry error_table[] = {
    {cudaSuccess, "cudaSuccess", "no error"},
    {cudaErrorInvalidValue, "cudaErrorInvalidValue", "invalid argument"},
    {cudaErrorMemoryAllocation, "cudaErrorMemoryAllocation", "out of memory"},
    {cudaErrorInitializationError, "cudaErrorInitializationError", "initialization error"},
    {cudaErrorCudartUnloading, "cudaErrorCudartUnloading", "driver shutting down"},
    {cudaErrorInvalidConfiguration, "cudaErrorInvalidConfiguration", "invalid configuration argument"},
    {cudaErrorInvalidPitchValue, "cudaErrorInvalidPitchValue", "invalid pitch argument"},
    {cudaErrorInvalidSymbol, "cudaErrorInvalidSymbol", "invalid device symbol"},
    {cudaErrorInvalidHostPointer, "cudaErrorInvalidHostPointer", "invalid host pointer"},
    {cudaErrorInvalidDevicePointer, "cudaErrorInvalidDevicePointer", "invalid device pointer"},
    {cudaErrorInvalidMemcpyDirection, "cudaErrorInvalidMemcpyDirection", "invalid copy direction for memcpy"},
    {cudaErrorInsufficientDriver, "cudaErrorInsufficientDriver", "CUDA driver version is insufficient for CUDA runtime version"},
    {cudaErrorMissingConfiguration, "cudaErrorMissingConfiguration", "__global__ function call is not configured"},
    {cudaErrorInvalidDeviceFunction, "cudaErrorInvalidDeviceFunction", "invalid device function"},
    {cudaErrorNoDevice, "cudaErrorNoDevice", "no CUDA-capable device is detected"},
    {cudaErrorInvalidDevice, "cudaErrorInvalidDevice", "invalid device ordinal"},
    {cudaErrorInvalidKernelImage, "cudaErrorInvalidKernelImage", "device kernel image is invalid"},
    {cudaErrorNoKernelImageForDevice, "cudaErrorNoKernelImageForDevice", "no kernel image is available for execution on the device"},
    {cudaErrorPeerAccessUnsupported, "cudaErrorPeerAccessUnsupported", "peer access is not supported between these two devices"},
    {cudaErrorInvalidPtx, "cudaErrorInvalidPtx", "a PTX JIT compilation failed"},
    {cudaErrorUnsupportedPtxVersion, "cudaErrorUnsupportedPtxVersion", "the provided PTX was compiled with an unsupported toolchain."},
    {cudaErrorInvalidResourceHandle, "cudaErrorInvalidResourceHandle", "invalid resource handle"},
    {cudaErrorSymbolNotFound, "cudaErrorSymbolNotFound", "named symbol not found"},
    {cudaErrorNotReady, "cudaErrorNotReady", "device not ready"},
    {cudaErrorIllegalAddress, "cudaErrorIllegalAddress", "an illegal memory access was encountered"},
    {cudaErrorLaunchOutOfResources, "cudaErrorLaunchOutOfResources", "too many resources requested for launch"},
    {cudaErrorLaunchTimeout, "cudaErrorLaunchTimeout", "the launch timed out and was terminated"},
    {cudaErrorPeerAccessAlreadyEnabled, "cudaErrorPeerAccessAlreadyEnabled", "peer access is already enabled"},
    {cudaErrorPeerAccessNotEnabled, "cudaErrorPeerAccessNotEnabled", "peer access has not been enabled"},
    {cudaErrorContextIsDestroyed, "cudaErrorContextIsDestroyed", "context is destroyed"},
    {cudaErrorAssert, "cudaErrorAssert", "device-side assert triggered"},
    {cudaErrorHardwareStackError, "cudaErrorHardwareStackError", "hardware stack error"},
    {cudaErrorIllegalInstruction, "cudaErrorIllegalInstruction", "an illegal instruction was encountered"},
    {cudaErrorMisalignedAddress, "cudaErrorMisalignedAddress", "misaligned address"},
    {cudaErrorInvalidAddressSpace, "cudaErrorInvalidAddressSpace", "operation not supported on global/shared address space"},
    {cudaErrorInvalidPc, "cudaErrorInvalidPc", "invalid program counter"},
    {cudaErrorLaunchFailure, "cudaErrorLaunchFailure", "unspecified launch failure"},
    {cudaErrorCooperativeLaunchTooLarge, "cudaErrorCooperativeLaunchTooLarge", "too many blocks in cooperative launch"},
    {cudaErrorNotPermitted, "cudaErrorNotPermitted", "operation not permitted"},
    {cudaErrorNotSupported, "cudaErrorNotSupported", "operation not supported"},
    {cudaErrorUnknown, "cudaErrorUnknown", "unknown error"},
};
const error_entry* find_error(cudaError_t error) {
    for (const error_entry& e : error_table)
        if (e.code == error) return &e;
    return nullptr;
}
}  // namespace

// A number that is no error code gives "unrecognized error code" for both, as the runtime does.
const char* cudaGetErrorName(cudaError_t error) {
    const error_entry* e = find_error(error);
    return e != nullptr ? e->name : "unrecognized error code";
}

const char* cudaGetErrorString(cudaError_t error) {
    const error_entry* e = find_error(error);
    return e != nullptr ? e->text : "unrecognized error code";
}

cudaError_t cudaGetDevice(int* device) {
    if (device == nullptr) return record(cudaErrorInvalidValue);
    *device = t_device;
    return cudaSuccess;
}

cudaError_t cudaSetDevice(int device) {
    if (device < 0 || device >= g_device_count.load()) return record(cudaErrorInvalidDevice);
    t_device = device;
    return cudaSuccess;
}

cudaError_t cudaGetDeviceCount(int* count) {
    if (count == nullptr) return record(cudaErrorInvalidValue);
    *count = g_device_count.load();
    return cudaSuccess;
}

namespace quvcuda::host {

void set_device_count(int n) { g_device_count.store(n > 0 ? n : default_device_count); }

void fail_nth(op o, long n) { fail_nth(o, n, cudaSuccess); }

void fail_nth(op o, long n, cudaError_t error) {
    t_faults.countdown[static_cast<int>(o)] = n > 0 ? n : 0;
    t_faults.error[static_cast<int>(o)] = error;
}

void clear_faults() {
    for (long& c : t_faults.countdown) c = 0;
    for (cudaError_t& e : t_faults.error) e = cudaSuccess;
    t_faults.pending = cudaSuccess;
}

void clear_sticky_faults() {
    sticky_table& t = sticky();
    std::lock_guard<std::mutex> lock(t.mu);
    g_sticky_devices.fetch_sub(static_cast<int>(t.errors.size()), std::memory_order_release);
    t.errors.clear();
}

long call_count(op o) { return t_faults.calls[static_cast<int>(o)]; }

}  // namespace quvcuda::host
