// Host runtime, errors and faults room: the per-thread last error, error names and texts,
// current and virtual devices, and fault injection.
#include "internal.hpp"

#include <atomic>

namespace {

std::atomic<int> g_device_count{1};

thread_local cudaError_t t_last_error = cudaSuccess;
thread_local int t_device = 0;

struct fault_state {
    long countdown[3] = {0, 0, 0};
    long calls[3] = {0, 0, 0};
};
thread_local fault_state t_faults;

}  // namespace

namespace quvcuda::host::internal {

bool injected(op o) {
    int k = static_cast<int>(o);
    ++t_faults.calls[k];
    if (t_faults.countdown[k] > 0 && --t_faults.countdown[k] == 0) return true;
    return false;
}

cudaError_t record(cudaError_t e) {
    if (e != cudaSuccess) t_last_error = e;
    return e;
}

}  // namespace quvcuda::host::internal

using quvcuda::host::internal::record;

cudaError_t cudaGetLastError() {
    cudaError_t e = t_last_error;
    t_last_error = cudaSuccess;
    return e;
}

cudaError_t cudaPeekAtLastError() { return t_last_error; }

const char* cudaGetErrorName(cudaError_t error) {
    switch (error) {
        case cudaSuccess: return "cudaSuccess";
        case cudaErrorInvalidValue: return "cudaErrorInvalidValue";
        case cudaErrorMemoryAllocation: return "cudaErrorMemoryAllocation";
        case cudaErrorInvalidConfiguration: return "cudaErrorInvalidConfiguration";
        case cudaErrorInvalidDevicePointer: return "cudaErrorInvalidDevicePointer";
        case cudaErrorInvalidMemcpyDirection: return "cudaErrorInvalidMemcpyDirection";
        case cudaErrorNoDevice: return "cudaErrorNoDevice";
        case cudaErrorInvalidDevice: return "cudaErrorInvalidDevice";
        case cudaErrorInvalidResourceHandle: return "cudaErrorInvalidResourceHandle";
        case cudaErrorNotReady: return "cudaErrorNotReady";
        case cudaErrorIllegalAddress: return "cudaErrorIllegalAddress";
        case cudaErrorLaunchFailure: return "cudaErrorLaunchFailure";
    }
    return "cudaErrorUnknown";
}

const char* cudaGetErrorString(cudaError_t error) {
    switch (error) {
        case cudaSuccess: return "no error";
        case cudaErrorInvalidValue: return "invalid argument";
        case cudaErrorMemoryAllocation: return "out of memory";
        case cudaErrorInvalidConfiguration: return "invalid configuration argument";
        case cudaErrorInvalidDevicePointer: return "invalid device pointer";
        case cudaErrorInvalidMemcpyDirection: return "invalid copy direction for memcpy";
        case cudaErrorNoDevice: return "no CUDA-capable device is detected";
        case cudaErrorInvalidDevice: return "invalid device ordinal";
        case cudaErrorInvalidResourceHandle: return "invalid resource handle";
        case cudaErrorNotReady: return "device not ready";
        case cudaErrorIllegalAddress: return "an illegal memory access was encountered";
        case cudaErrorLaunchFailure: return "unspecified launch failure";
    }
    return "unrecognized error code";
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

void set_device_count(int n) { g_device_count.store(n > 0 ? n : 1); }

void fail_nth(op o, long n) { t_faults.countdown[static_cast<int>(o)] = n > 0 ? n : 0; }

void clear_faults() {
    for (long& c : t_faults.countdown) c = 0;
}

long call_count(op o) { return t_faults.calls[static_cast<int>(o)]; }

}  // namespace quvcuda::host
