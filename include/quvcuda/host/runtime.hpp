// The host runtime: a CPU implementation of the part of the CUDA runtime API that quvcuda
// and its users need. "Device" memory comes from the host heap and is recorded in a
// registry, so copies and frees are checked and leaks can be counted; kernels run on the
// CPU through quvcuda::launch. Included by quvcuda/platform.hpp on the host backend only.
#pragma once

#if defined(__CUDACC__)
#error "quvcuda/host/runtime.hpp is the CPU runtime of the host backend; under nvcc use <cuda_runtime.h>"
#endif

#include <cstddef>
#include <tuple>

// ---- Error codes (numbering and texts are this runtime's own) ----
enum cudaError_t : int {
    cudaSuccess = 0,
    cudaErrorInvalidValue = 1,
    cudaErrorMemoryAllocation = 2,
    cudaErrorInvalidConfiguration = 9,
    cudaErrorInvalidDevicePointer = 17,
    cudaErrorInvalidMemcpyDirection = 21,
    cudaErrorNoDevice = 100,
    cudaErrorInvalidDevice = 101,
    cudaErrorInvalidResourceHandle = 400,
    cudaErrorNotReady = 600,
    cudaErrorIllegalAddress = 700,
    cudaErrorLaunchFailure = 719,
};
typedef cudaError_t cudaError;

enum cudaMemcpyKind {
    cudaMemcpyHostToHost = 0,
    cudaMemcpyHostToDevice = 1,
    cudaMemcpyDeviceToHost = 2,
    cudaMemcpyDeviceToDevice = 3,
    cudaMemcpyDefault = 4,
};

struct uint3 {
    unsigned x, y, z;
};
struct dim3 {
    unsigned x, y, z;
    constexpr dim3(unsigned vx = 1, unsigned vy = 1, unsigned vz = 1) : x(vx), y(vy), z(vz) {}
};

// Built-in variables of a kernel, set by the worker thread that runs a block.
inline thread_local uint3 threadIdx{0, 0, 0};
inline thread_local uint3 blockIdx{0, 0, 0};
inline thread_local dim3 blockDim{1, 1, 1};
inline thread_local dim3 gridDim{1, 1, 1};

// ---- Runtime API ----
cudaError_t cudaMalloc(void** devptr, std::size_t size);
template <class T>
inline cudaError_t cudaMalloc(T** devptr, std::size_t size) {
    return cudaMalloc(reinterpret_cast<void**>(devptr), size);
}
cudaError_t cudaFree(void* devptr);
cudaError_t cudaMemcpy(void* dst, const void* src, std::size_t count, cudaMemcpyKind kind);
cudaError_t cudaDeviceSynchronize();
cudaError_t cudaGetLastError();
cudaError_t cudaPeekAtLastError();
const char* cudaGetErrorString(cudaError_t error);
const char* cudaGetErrorName(cudaError_t error);
cudaError_t cudaGetDevice(int* device);
cudaError_t cudaSetDevice(int device);
cudaError_t cudaGetDeviceCount(int* count);

// ---- Streams, events, memset, pinned host memory, device queries (src/host/streams.cpp);
//      the kernel pointer check (src/host/kernel_args.cpp) ----
//
// Work completes before each call returns (there is no asynchronous processor), so the
// asynchronous calls are their synchronous forms after a check of the stream, work in one
// stream runs in order, and a synchronisation only checks its handle. Stream 0 is the
// default stream. Handles are never reused: a destroyed or made-up stream or event is
// cudaErrorInvalidResourceHandle. Stream, event and pinned-block creation count as cudaMalloc
// calls for fault injection (failing with cudaErrorMemoryAllocation); cudaMemset,
// cudaMemsetAsync and cudaMemcpyAsync count as cudaMemcpy calls (failing with
// cudaErrorInvalidValue).
struct CUstream_st;
typedef CUstream_st* cudaStream_t;
struct CUevent_st;
typedef CUevent_st* cudaEvent_t;

constexpr unsigned cudaStreamDefault = 0x0;
constexpr unsigned cudaStreamNonBlocking = 0x1;
constexpr unsigned cudaEventDefault = 0x0;
constexpr unsigned cudaEventBlockingSync = 0x1;
constexpr unsigned cudaEventDisableTiming = 0x2;

// Null stream pointer: cudaErrorInvalidValue; flags other than the two above likewise.
cudaError_t cudaStreamCreate(cudaStream_t* stream);
cudaError_t cudaStreamCreateWithFlags(cudaStream_t* stream, unsigned flags);
// Stream 0 cannot be destroyed (cudaErrorInvalidResourceHandle).
cudaError_t cudaStreamDestroy(cudaStream_t stream);
cudaError_t cudaStreamSynchronize(cudaStream_t stream);
// cudaSuccess: the stream's work is always complete (never cudaErrorNotReady).
cudaError_t cudaStreamQuery(cudaStream_t stream);

// Sets count bytes at devptr to (unsigned char)value. The range must lie inside one live
// device allocation (else cudaErrorInvalidValue; count 0 always succeeds).
cudaError_t cudaMemset(void* devptr, int value, std::size_t count);
cudaError_t cudaMemsetAsync(void* devptr, int value, std::size_t count, cudaStream_t stream = 0);
// cudaMemcpy, with its checks, in the stream.
cudaError_t cudaMemcpyAsync(void* dst, const void* src, std::size_t count, cudaMemcpyKind kind,
                            cudaStream_t stream = 0);

// An event records the time at which the work before it in its stream finished. Flags other
// than the three above: cudaErrorInvalidValue.
cudaError_t cudaEventCreate(cudaEvent_t* event);
cudaError_t cudaEventCreateWithFlags(cudaEvent_t* event, unsigned flags);
cudaError_t cudaEventRecord(cudaEvent_t event, cudaStream_t stream = 0);
// cudaSuccess for a recorded or never-recorded event, as on a device.
cudaError_t cudaEventQuery(cudaEvent_t event);
cudaError_t cudaEventSynchronize(cudaEvent_t event);
// Milliseconds from start to end. Either event never recorded, or created with
// cudaEventDisableTiming: cudaErrorInvalidResourceHandle; null ms: cudaErrorInvalidValue.
cudaError_t cudaEventElapsedTime(float* ms, cudaEvent_t start, cudaEvent_t end);
cudaError_t cudaEventDestroy(cudaEvent_t event);

// Page-locked host memory: host memory that kernels may also read and write (a device with
// unified addressing maps it), so launches accept pointers into live blocks. Recorded apart
// from device allocations (see quvcuda::host::pinned_allocations); cudaMemcpy treats it as
// host memory, cudaMemset and cudaFree refuse it. Zero bytes give null; cudaFreeHost(null)
// does nothing; any other address that is not a live block's start: cudaErrorInvalidValue.
cudaError_t cudaMallocHost(void** ptr, std::size_t size);
template <class T>
inline cudaError_t cudaMallocHost(T** ptr, std::size_t size) {
    return cudaMallocHost(reinterpret_cast<void**>(ptr), size);
}
cudaError_t cudaFreeHost(void* ptr);

// total: quvcuda::host::max_allocation; free: total less the live device bytes of all
// devices (0 when they exceed it). Either pointer null: cudaErrorInvalidValue.
cudaError_t cudaMemGetInfo(std::size_t* free, std::size_t* total);

// The fields this runtime fills; a device's other properties do not exist here.
struct cudaDeviceProp {
    char name[256];                 // "quvcuda host device"
    std::size_t totalGlobalMem;     // quvcuda::host::max_allocation
    std::size_t sharedMemPerBlock;  // 48 KiB
    int warpSize;                   // 32
    int maxThreadsPerBlock;         // 1024
    int maxThreadsDim[3];           // 1024, 1024, 64
    int maxGridSize[3];             // 2^31 - 1, 65535, 65535
    int multiProcessorCount;        // the worker threads of a launch, quvcuda::host::num_threads()
    int major;                      // 7
    int minor;                      // 5
};
// Null prop: cudaErrorInvalidValue; a device outside 0 .. count - 1: cudaErrorInvalidDevice.
cudaError_t cudaGetDeviceProperties(cudaDeviceProp* prop, int device);

namespace quvcuda::host {
// Live cudaMallocHost blocks, over all threads.
std::size_t pinned_allocations();
// True when [p, p + bytes) lies inside one live cudaMallocHost block (one past the end
// allowed for bytes = 0).
bool is_pinned_range(const void* p, std::size_t bytes);
// The most worker threads a launch uses: four per processor, at least 64, at most 1024.
int max_threads();

// The pointer check of kernel arguments that quvcuda::launch makes (see
// quvcuda/detail/launch_checks.hpp), on by default, for every thread.
bool check_kernel_pointers();
void set_check_kernel_pointers(bool on);
// True when every non-null pointer of ptrs[0 .. n) points into a live device allocation or
// cudaMallocHost block (one past the end allowed), or the check is off; otherwise records
// cudaErrorIllegalAddress (a plain launch error, cleared by cudaGetLastError) and is false.
bool kernel_pointers_allowed(const void* const* ptrs, std::size_t n);
}  // namespace quvcuda::host

// ---- end of streams, events, memset, pinned host memory, device queries, pointer check ----

namespace quvcuda::host {

// How a launch runs. plan_launch counts the launch for fault injection and validates the
// grid: 0 blocks, 0 threads, more than 1024 threads per block or more than 2^31 - 1 blocks
// are refused with cudaErrorInvalidConfiguration (visible at the next cudaGetLastError)
// and nothing runs. A grid of one block, or any grid in serial mode (set_num_threads(1)),
// runs on the caller's thread; others run their blocks in parallel through run_parallel.
enum class launch_plan { refused, inline_serial, parallel };
launch_plan plan_launch(long long nblocks, long long nthreads);

// Runs the blocks of an accepted grid on the runtime's threads: run_block(ctx, nthreads) is
// called once per block with blockIdx, blockDim and gridDim set on the calling thread.
// Returns when every block has finished.
void run_parallel(long long nblocks, long long nthreads, void (*run_block)(void* ctx, unsigned nthreads), void* ctx);

// plan_launch followed by the plan, for a type-erased block function.
void launch_grid(long long nblocks, long long nthreads, void (*run_block)(void* ctx, unsigned nthreads), void* ctx);

// Number of host threads that run the blocks of one grid. 0 restores the default (the
// OpenMP default: OMP_NUM_THREADS, else one per core); 1 gives a serial, deterministic run.
// Requests and the default are clamped to max_threads(); a launch uses at most one worker
// per block.
void set_num_threads(int n);
int num_threads();

// Number of virtual devices (default 1). Does not touch existing allocations.
void set_device_count(int n);

// The largest single allocation the runtime grants (256 GiB), like the memory of a real
// device: larger requests fail with cudaErrorMemoryAllocation without asking the heap.
constexpr std::size_t max_allocation = std::size_t(1) << 38;

// Live device allocations and bytes, over all devices and threads.
std::size_t live_allocations();
std::size_t live_bytes();

// True when [p, p + bytes) lies inside one live device allocation (one past the end allowed
// for bytes = 0). Library operations use it to refuse host or stale pointers.
bool is_device_range(const void* p, std::size_t bytes);

// Strict memory mode, a device memory checker for tests and CI: device allocations end at
// a guard page and device memory is closed to host code between launches, so overruns and
// host dereferences of device pointers fault as they would on a GPU (cudaMemcpy and the
// library's own copies still work). Off by default; QUVCUDA_STRICT_MEMORY=1 in the
// environment switches it on at start-up. Switching applies to allocations made afterwards.
void set_strict_memory(bool on);
bool strict_memory();

// Marks the extent of a running grid: device memory is open to kernels while one exists.
// Every launch path holds one while device threads run.
class kernel_scope {
public:
    kernel_scope();
    ~kernel_scope();
    kernel_scope(const kernel_scope&) = delete;
    kernel_scope& operator=(const kernel_scope&) = delete;
};

// Fault injection, per host thread: make the n-th following call (n >= 1) of an operation
// fail (cudaMalloc with cudaErrorMemoryAllocation, cudaMemcpy with cudaErrorInvalidValue,
// a launch with cudaErrorLaunchFailure). n = 0 cancels.
enum class op { malloc, memcpy, launch };
void fail_nth(op o, long n);
void clear_faults();
// Calls of an operation made on this thread so far (for sweeps over every failure point).
long call_count(op o);

}  // namespace quvcuda::host
