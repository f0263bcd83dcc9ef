// SPDX-License-Identifier: Apache-2.0
// The host runtime: a CPU implementation of the part of the CUDA runtime API that quvcuda
// and its users need. "Device" memory comes from the host heap and is recorded in a
// registry, so copies and frees are checked and leaks can be counted; kernels run on the
// CPU through quvcuda::launch. Included by quvcuda/platform.hpp on the host backend only,
// with quvcuda/host/device.hpp (the device language) and quvcuda/host/launch.hpp (launches).
#pragma once

#if defined(__CUDACC__)
#error "quvcuda/host/runtime.hpp is the CPU runtime of the host backend; under nvcc use <cuda_runtime.h>"
#endif
#include <quvcuda/host/toolkit_check.hpp>  // refuses the toolkit's runtime headers if they came first

#include <quvcuda/host/limits.hpp>
#include <quvcuda/host/types.hpp>

#include <cstddef>
#include <tuple>
#include <type_traits>

// ---- Runtime API ----
cudaError_t cudaMalloc(void** devptr, std::size_t size);
template <class T>
inline cudaError_t cudaMalloc(T** devptr, std::size_t size) {
    return cudaMalloc(reinterpret_cast<void**>(devptr), size);
}
// Null does nothing; any address that is not the start of a live allocation (host memory,
// an interior address, a freed block): cudaErrorInvalidValue.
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

// ---- Peer access (src/host/peer.cpp) ----
struct CUstream_st;
typedef CUstream_st* cudaStream_t;
//
// A kernel may touch the device memory of its own device (the current device at the
// launch), managed memory, symbols and page-locked memory; the memory of another virtual
// device only once cudaDeviceEnablePeerAccess(that device) has been called with the
// kernel's device current. A launch given a pointer argument into another device's
// allocation without it fails as a kernel that touched it would: cudaErrorIllegalAddress,
// reported by the next synchronisation (the kernel pointer check, set_check_kernel_pointers;
// what the kernel reaches otherwise, through pointers kept in memory, is not checked).
// Runtime copies (cudaMemcpy, cudaMemcpyPeer) need no peer access.
// *can = 1 for two different existing devices, 0 for a device and itself; a device that
// does not exist: cudaErrorInvalidDevice; null can: cudaErrorInvalidValue.
cudaError_t cudaDeviceCanAccessPeer(int* can, int device, int peer);
// From the current device to `peer`. flags other than 0: cudaErrorInvalidValue; peer not an
// existing device, or the current device itself: cudaErrorInvalidDevice; already enabled:
// cudaErrorPeerAccessAlreadyEnabled. cudaDeviceReset of the current device forgets it.
cudaError_t cudaDeviceEnablePeerAccess(int peer, unsigned flags);
// Not enabled: cudaErrorPeerAccessNotEnabled; peer not an existing device:
// cudaErrorInvalidDevice.
cudaError_t cudaDeviceDisablePeerAccess(int peer);
// count bytes from src, an allocation of src_device, to dst, one of dst_device: a
// device-to-device cudaMemcpy once both devices are known to exist (else
// cudaErrorInvalidDevice). The asynchronous form is cudaMemcpyAsync of that copy.
cudaError_t cudaMemcpyPeer(void* dst, int dst_device, const void* src, int src_device, std::size_t count);
cudaError_t cudaMemcpyPeerAsync(void* dst, int dst_device, const void* src, int src_device, std::size_t count,
                                cudaStream_t stream = 0);
// Destroys every allocation of the calling thread's current device (their addresses become
// invalid, as after cudaFree), the streams and events created while it was current, and the
// page-locked blocks allocated while it was current (freed: their handles and addresses
// become invalid), clears the device's sticky error and the calling thread's last error. No
// other thread may use the device meanwhile.
cudaError_t cudaDeviceReset();

// ---- Streams and events (src/host/streams.cpp), memset (src/host/memory.cpp), pinned
//      host memory (src/host/pinned.cpp), device queries (src/host/device_queries.cpp);
//      the kernel pointer check (src/host/kernel_args.cpp) ----
//
// By default work completes before each call returns (there is no asynchronous processor),
// so the asynchronous calls are their synchronous forms after a check of the stream, work in
// one stream runs in order, and a synchronisation only checks its handle.
//
// In the deferred mode (set_deferred_streams; QUVCUDA_DEFERRED_STREAMS=1, or the strict
// memory mode unless QUVCUDA_DEFERRED_STREAMS=0) cudaMemcpyAsync, cudaMemsetAsync and
// launches (quvcuda::launch with on_stream, the launch syntax) on a stream other than 0 are
// checked at the call, as a GPU checks them, and queued on their stream; a launch keeps a
// copy of its arguments as they were at the call. Queued work runs, in its stream's order,
// on the thread of the first call that orders it:
//  * cudaStreamSynchronize and cudaStreamQuery of its stream (both return cudaSuccess
//    once the work has run), cudaEventSynchronize and cudaEventQuery of an event recorded
//    after it on its stream, cudaDeviceSynchronize (every stream of the current device),
//    cudaFree and cudaFreeHost (every stream), cudaStreamDestroy of its stream;
//  * work on stream 0 of the stream's device, when the stream is a blocking one (made
//    without cudaStreamNonBlocking): cudaMemcpy, cudaMemset, the asynchronous calls and
//    launches on stream 0, cudaEventRecord on stream 0, cudaStreamSynchronize(0); a
//    non-blocking stream is not ordered with stream 0;
//  * cudaStreamWaitEvent(s, e): work given to s afterwards runs after the work e was
//    recorded after, whichever streams they are on (on stream 0: that work runs now).
// A queued copy or set that fails at its run, or a queued launch whose blocks fail, records
// its error on the synchronising thread, which the synchronisation then returns (a failed
// block's fault stays pending, a poisoned device sticky, as for any launch; once a device
// is poisoned, the work queued on its streams does not run). An
// asynchronous copy to pageable host memory (neither page-locked, managed nor device
// memory) runs its stream's earlier work and then itself before returning, and one from
// pageable memory reads it at the call, as a GPU's staged copies do; a copy from or to
// page-locked memory reads or writes it only when it runs, so reusing the buffer before the
// synchronisation shows in the result as it does on a GPU. cudaMemcpy2DAsync,
// cudaMemset2DAsync and the asynchronous symbol copies run at the call, after their stream's
// queued work, as their synchronous forms (work on stream 0) do. cudaDeviceReset drops the work
// queued on the device's streams. cudaStreamLegacy and cudaStreamPerThread are stream 0:
// code built for per-thread default streams gets the legacy stream's ordering, which orders
// the per-thread default stream with every blocking stream (a GPU would not) and so cannot
// show a missing synchronisation between them.
//
// Stream 0 is the default stream. Handles are never reused: a destroyed or made-up stream or
// event is cudaErrorInvalidResourceHandle. Stream, event and pinned-block creation count as
// cudaMalloc calls for fault injection (failing with cudaErrorMemoryAllocation); cudaMemset,
// cudaMemsetAsync and cudaMemcpyAsync count as cudaMemcpy calls (failing with
// cudaErrorInvalidValue), at the call in either mode.
struct CUstream_st;
typedef CUstream_st* cudaStream_t;
struct CUevent_st;
typedef CUevent_st* cudaEvent_t;

constexpr unsigned cudaStreamDefault = 0x0;
constexpr unsigned cudaStreamNonBlocking = 0x1;
#define cudaStreamLegacy ((cudaStream_t)0x1)
#define cudaStreamPerThread ((cudaStream_t)0x2)
constexpr unsigned cudaEventWaitDefault = 0x0;
constexpr unsigned cudaEventDefault = 0x0;
constexpr unsigned cudaEventBlockingSync = 0x1;
constexpr unsigned cudaEventDisableTiming = 0x2;

// Null stream pointer: cudaErrorInvalidValue; flags other than the two above likewise.
cudaError_t cudaStreamCreate(cudaStream_t* stream);
cudaError_t cudaStreamCreateWithFlags(cudaStream_t* stream, unsigned flags);
// Stream 0 cannot be destroyed (cudaErrorInvalidResourceHandle).
cudaError_t cudaStreamDestroy(cudaStream_t stream);
cudaError_t cudaStreamSynchronize(cudaStream_t stream);
// cudaSuccess: the stream's work is complete, or has been run by the query (never
// cudaErrorNotReady).
cudaError_t cudaStreamQuery(cudaStream_t stream);
// Flags other than cudaEventWaitDefault: cudaErrorInvalidValue; a dead stream or event:
// cudaErrorInvalidResourceHandle. An event never recorded, or complete, orders nothing.
cudaError_t cudaStreamWaitEvent(cudaStream_t stream, cudaEvent_t event, unsigned flags = 0);

// Sets count bytes at devptr to (unsigned char)value. The range must lie inside one live
// device allocation (else cudaErrorInvalidValue; count 0 always succeeds).
cudaError_t cudaMemset(void* devptr, int value, std::size_t count);
cudaError_t cudaMemsetAsync(void* devptr, int value, std::size_t count, cudaStream_t stream = 0);
// cudaMemcpy, with its checks, in the stream.
cudaError_t cudaMemcpyAsync(void* dst, const void* src, std::size_t count, cudaMemcpyKind kind,
                            cudaStream_t stream = 0);

// ---- Managed and pitched memory, 2D copies (src/host/memory.cpp) ----
//
// Managed memory is device memory that host code may also read and write, in every memory
// mode (the strict mode never closes it): a device allocation to cudaFree, cudaMemcpy (as
// either side, whatever the kind), cudaMemset, launches and the library, counted by
// live_allocations. flags: cudaMemAttachGlobal or cudaMemAttachHost, else
// cudaErrorInvalidValue; so is size 0. Counts as a cudaMalloc call for fault injection.
constexpr unsigned cudaMemAttachGlobal = 0x01;
constexpr unsigned cudaMemAttachHost = 0x02;
constexpr unsigned cudaMemAttachSingle = 0x04;
constexpr int cudaCpuDeviceId = -1;
cudaError_t cudaMallocManaged(void** devptr, std::size_t size, unsigned flags = cudaMemAttachGlobal);
template <class T>
inline cudaError_t cudaMallocManaged(T** devptr, std::size_t size, unsigned flags = cudaMemAttachGlobal) {
    return cudaMallocManaged(reinterpret_cast<void**>(devptr), size, flags);
}

enum cudaMemLocationType {
    cudaMemLocationTypeInvalid = 0,
    cudaMemLocationTypeNone = 0,
    cudaMemLocationTypeDevice = 1,
    cudaMemLocationTypeHost = 2,
    cudaMemLocationTypeHostNuma = 3,
    cudaMemLocationTypeHostNumaCurrent = 4,
};
struct cudaMemLocation {
    cudaMemLocationType type;
    int id;
};
enum cudaMemoryAdvise {
    cudaMemAdviseSetReadMostly = 1,
    cudaMemAdviseUnsetReadMostly = 2,
    cudaMemAdviseSetPreferredLocation = 3,
    cudaMemAdviseUnsetPreferredLocation = 4,
    cudaMemAdviseSetAccessedBy = 5,
    cudaMemAdviseUnsetAccessedBy = 6,
};
// Hints, accepted and checked, without effect (memory does not move). The range must lie
// inside one live managed allocation, count > 0 (else cudaErrorInvalidValue). A location of
// the device type names a device that exists (else cudaErrorInvalidDevice); the host types
// are accepted, any other cudaErrorInvalidValue (cudaMemAdvise reads the location for the
// preferred-location and accessed-by advice only). Prefetch flags other than 0:
// cudaErrorInvalidValue; a dead stream: cudaErrorInvalidResourceHandle, first. A prefetch
// counts as a cudaMemcpy call for fault injection.
cudaError_t cudaMemPrefetchAsync(const void* devptr, std::size_t count, cudaMemLocation location, unsigned flags,
                                 cudaStream_t stream = 0);
cudaError_t cudaMemAdvise(const void* devptr, std::size_t count, cudaMemoryAdvise advice, cudaMemLocation location);

// Rows of width bytes, *pitch apart: the pitch is width rounded up to pitch_alignment (512,
// texturePitchAlignment), the allocation cudaMalloc's of pitch * height bytes (so zero bytes
// give null). Null outputs: cudaErrorInvalidValue; width above max_pitch_bytes or a size
// above max_allocation: cudaErrorMemoryAllocation.
cudaError_t cudaMallocPitch(void** devptr, std::size_t* pitch, std::size_t width, std::size_t height);
template <class T>
inline cudaError_t cudaMallocPitch(T** devptr, std::size_t* pitch, std::size_t width, std::size_t height) {
    return cudaMallocPitch(reinterpret_cast<void**>(devptr), pitch, width, height);
}
// height rows of width bytes, each side's rows its pitch apart. width or height 0 does
// nothing; width above either pitch, or a pitch above max_pitch_bytes:
// cudaErrorInvalidPitchValue; each side's span (pitch * (height - 1) + width bytes) is checked
// as a side of cudaMemcpy (a device side inside one allocation), else cudaErrorInvalidValue.
// Counts as a cudaMemcpy call, as do the sets.
cudaError_t cudaMemcpy2D(void* dst, std::size_t dpitch, const void* src, std::size_t spitch, std::size_t width,
                         std::size_t height, cudaMemcpyKind kind);
cudaError_t cudaMemcpy2DAsync(void* dst, std::size_t dpitch, const void* src, std::size_t spitch, std::size_t width,
                              std::size_t height, cudaMemcpyKind kind, cudaStream_t stream = 0);
// width bytes of each of height rows, pitch apart, set to (unsigned char)value; width above
// pitch, or a span outside one live device allocation: cudaErrorInvalidValue.
cudaError_t cudaMemset2D(void* devptr, std::size_t pitch, int value, std::size_t width, std::size_t height);
cudaError_t cudaMemset2DAsync(void* devptr, std::size_t pitch, int value, std::size_t width, std::size_t height,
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
// cudaEventDisableTiming: cudaErrorInvalidResourceHandle; null ms: cudaErrorInvalidValue;
// either event still waiting for queued work (deferred mode): cudaErrorNotReady.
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

// A device bounded by the machine. total: the machine's physical memory (MemTotal of
// /proc/meminfo, else sysconf). free: the memory the machine has available (MemAvailable,
// else sysconf's available pages) less the live device bytes of all devices, 0 when they
// exceed it, never above total; so a program that sizes its buffers from a share of the
// free memory can allocate them. Either pointer null: cudaErrorInvalidValue.
cudaError_t cudaMemGetInfo(std::size_t* free, std::size_t* total);

// The fields this runtime fills, with CUDA's names and types (the limits are those of
// quvcuda/host/limits.hpp); a device's other properties do not exist here.
struct cudaDeviceProp {
    char name[256];                     // "quvcuda host device"
    std::size_t totalGlobalMem;         // the machine's physical memory, as cudaMemGetInfo
    std::size_t sharedMemPerBlock;      // 48 KiB, max_dynamic_shared_bytes
    int regsPerBlock;                   // 65536
    int warpSize;                       // 32
    std::size_t memPitch;               // 2^31 - 1
    int maxThreadsPerBlock;             // 1024
    int maxThreadsDim[3];               // 1024, 1024, 64
    int maxGridSize[3];                 // 2^31 - 1, 65535, 65535
    std::size_t totalConstMem;          // 64 KiB
    int major;                          // 7
    int minor;                          // 5
    std::size_t textureAlignment;       // 512
    std::size_t texturePitchAlignment;  // 512, the pitch cudaMallocPitch rounds rows to
    int multiProcessorCount;            // the worker threads of a launch, quvcuda::host::num_threads()
    int integrated;                     // 1: device memory is the host's memory
    int canMapHostMemory;               // 1: kernels may use cudaMallocHost blocks
    int concurrentKernels;              // 1: launches of several host threads run at once
    int ECCEnabled;                     // 0
    int pciBusID, pciDeviceID, pciDomainID;  // 0
    int asyncEngineCount;               // 0: copies complete before the call returns
    int unifiedAddressing;              // 1: one address space for host and devices
    int memoryBusWidth;                 // 256, nominal
    int l2CacheSize;                    // the machine's last-level cache, else 4 MiB
    int persistingL2CacheMaxSize;       // 0
    int maxThreadsPerMultiProcessor;    // 1024
    int streamPrioritiesSupported;      // 0
    int globalL1CacheSupported;         // 1
    int localL1CacheSupported;          // 1
    std::size_t sharedMemPerMultiprocessor;  // 64 KiB
    int regsPerMultiprocessor;          // 65536
    int managedMemory;                  // 1: cudaMallocManaged
    int isMultiGpuBoard;                // 0
    int pageableMemoryAccess;           // 0: kernels may not use ordinary host memory
    int concurrentManagedAccess;        // 0
    int computePreemptionSupported;     // 0
    int cooperativeLaunch;              // 0: no cudaLaunchCooperativeKernel
    std::size_t sharedMemPerBlockOptin; // 64 KiB, max_dynamic_shared_bytes_optin
    int maxBlocksPerMultiProcessor;     // 16
    std::size_t reservedSharedMemPerBlock;  // 0
    int hostRegisterSupported;          // 0: no cudaHostRegister
    int memoryPoolsSupported;           // 0: no cudaMallocAsync
};
// Null prop: cudaErrorInvalidValue; a device outside 0 .. count - 1: cudaErrorInvalidDevice.
cudaError_t cudaGetDeviceProperties(cudaDeviceProp* prop, int device);

// The attributes cudaDeviceGetAttribute answers, with CUDA's numbers; each gives the value
// of the property of the same meaning above, and:
//   cudaDevAttrClockRate: the processors' highest clock in kHz (cpufreq, else /proc/cpuinfo,
//   else default_clock_rate_khz); cudaDevAttrComputeMode: cudaComputeModeDefault;
//   cudaDevAttrKernelExecTimeout: 0; cudaDevAttrGpuOverlap: 0.
enum cudaDeviceAttr {
    cudaDevAttrMaxThreadsPerBlock = 1,
    cudaDevAttrMaxBlockDimX = 2,
    cudaDevAttrMaxBlockDimY = 3,
    cudaDevAttrMaxBlockDimZ = 4,
    cudaDevAttrMaxGridDimX = 5,
    cudaDevAttrMaxGridDimY = 6,
    cudaDevAttrMaxGridDimZ = 7,
    cudaDevAttrMaxSharedMemoryPerBlock = 8,
    cudaDevAttrTotalConstantMemory = 9,
    cudaDevAttrWarpSize = 10,
    cudaDevAttrMaxPitch = 11,
    cudaDevAttrMaxRegistersPerBlock = 12,
    cudaDevAttrClockRate = 13,
    cudaDevAttrTextureAlignment = 14,
    cudaDevAttrGpuOverlap = 15,
    cudaDevAttrMultiProcessorCount = 16,
    cudaDevAttrKernelExecTimeout = 17,
    cudaDevAttrIntegrated = 18,
    cudaDevAttrCanMapHostMemory = 19,
    cudaDevAttrComputeMode = 20,
    cudaDevAttrConcurrentKernels = 31,
    cudaDevAttrEccEnabled = 32,
    cudaDevAttrPciBusId = 33,
    cudaDevAttrPciDeviceId = 34,
    cudaDevAttrGlobalMemoryBusWidth = 37,
    cudaDevAttrL2CacheSize = 38,
    cudaDevAttrMaxThreadsPerMultiProcessor = 39,
    cudaDevAttrAsyncEngineCount = 40,
    cudaDevAttrUnifiedAddressing = 41,
    cudaDevAttrPciDomainId = 50,
    cudaDevAttrTexturePitchAlignment = 51,
    cudaDevAttrComputeCapabilityMajor = 75,
    cudaDevAttrComputeCapabilityMinor = 76,
    cudaDevAttrStreamPrioritiesSupported = 78,
    cudaDevAttrGlobalL1CacheSupported = 79,
    cudaDevAttrLocalL1CacheSupported = 80,
    cudaDevAttrMaxSharedMemoryPerMultiprocessor = 81,
    cudaDevAttrMaxRegistersPerMultiprocessor = 82,
    cudaDevAttrManagedMemory = 83,
    cudaDevAttrIsMultiGpuBoard = 84,
    cudaDevAttrPageableMemoryAccess = 88,
    cudaDevAttrConcurrentManagedAccess = 89,
    cudaDevAttrComputePreemptionSupported = 90,
    cudaDevAttrCooperativeLaunch = 95,
    cudaDevAttrMaxSharedMemoryPerBlockOptin = 97,
    cudaDevAttrHostRegisterSupported = 99,
    cudaDevAttrMaxBlocksPerMultiprocessor = 106,
    cudaDevAttrMaxPersistingL2CacheSize = 108,
    cudaDevAttrReservedSharedMemoryPerBlock = 111,
    cudaDevAttrMemoryPoolsSupported = 115,
};
enum cudaComputeMode {
    cudaComputeModeDefault = 0,
    cudaComputeModeExclusive = 1,
    cudaComputeModeProhibited = 2,
    cudaComputeModeExclusiveProcess = 3,
};
// Null value or an attribute not listed above: cudaErrorInvalidValue; a device outside
// 0 .. count - 1: cudaErrorInvalidDevice.
cudaError_t cudaDeviceGetAttribute(int* value, cudaDeviceAttr attr, int device);

// ---- Kernel attributes and occupancy (src/host/functions.cpp) ----
// A kernel is named by its address, as a function pointer (the templates) or converted to
// const void*. Attributes belong to the kernel on the current device, as a GPU keeps them
// in its context: cudaDeviceReset forgets those set on that device.
struct cudaFuncAttributes {
    std::size_t sharedSizeBytes;    // the kernel's static __shared__ bytes, when known (below), else 0
    std::size_t constSizeBytes;     // 0
    std::size_t localSizeBytes;     // 0
    int maxThreadsPerBlock;         // 1024, or less by __launch_bounds__ and the register budget (below)
    int numRegs;                    // the register budget, when one is set (below), else 0
    int ptxVersion;                 // 75
    int binaryVersion;              // 75
    int cacheModeCA;                // 0
    int maxDynamicSharedSizeBytes;  // 48 KiB less sharedSizeBytes, or what cudaFuncSetAttribute set
    int preferredShmemCarveout;     // -1 (no preference), or what cudaFuncSetAttribute set
    int clusterDimMustBeSet;        // 0
    int requiredClusterWidth, requiredClusterHeight, requiredClusterDepth;  // 0
    int clusterSchedulingPolicyPreference;  // 0
    int nonPortableClusterSizeAllowed;      // 0
    int reserved[16];
};
enum cudaFuncAttribute {
    cudaFuncAttributeMaxDynamicSharedMemorySize = 8,
    cudaFuncAttributePreferredSharedMemoryCarveout = 9,
};

// Null attr: cudaErrorInvalidValue; null func: cudaErrorInvalidDeviceFunction.
cudaError_t cudaFuncGetAttributes(cudaFuncAttributes* attr, const void* func);
template <class T>
inline cudaError_t cudaFuncGetAttributes(cudaFuncAttributes* attr, T* entry) {
    return cudaFuncGetAttributes(attr, reinterpret_cast<const void*>(entry));
}
// cudaFuncAttributeMaxDynamicSharedMemorySize: the most dynamic shared memory a launch of
// func may ask for, 0 .. max_dynamic_shared_bytes_optin (64 KiB) less the kernel's static
// __shared__ bytes; launches above it are refused with cudaErrorInvalidValue, as are
// launches above 48 KiB less the static bytes without it.
// cudaFuncAttributePreferredSharedMemoryCarveout: -1 .. 100 (percent), kept and reported,
// without effect. A value outside the range or another attribute: cudaErrorInvalidValue; null
// func: cudaErrorInvalidDeviceFunction.
cudaError_t cudaFuncSetAttribute(const void* func, cudaFuncAttribute attr, int value);
template <class T>
inline cudaError_t cudaFuncSetAttribute(T* entry, cudaFuncAttribute attr, int value) {
    return cudaFuncSetAttribute(reinterpret_cast<const void*>(entry), attr, value);
}

// Blocks of blockSize threads, each with dynamicSMemSize bytes of dynamic shared memory, that
// one multiprocessor of a device of compute capability 7.5 holds at once: the least of
// max_blocks_per_multiprocessor (16), the warps of max_threads_per_multiprocessor (1024
// threads) over the block's warps, and shared_bytes_per_multiprocessor (64 KiB) over the
// block's shared memory, static and dynamic (in units of 256 bytes), and, for a kernel with
// a register budget, 65536 registers over the block's. 0 for a block the kernel cannot
// launch (more threads than its maxThreadsPerBlock, more dynamic shared memory than its
// attribute). Null numBlocks or
// blockSize < 1: cudaErrorInvalidValue; null func: cudaErrorInvalidDeviceFunction.
cudaError_t cudaOccupancyMaxActiveBlocksPerMultiprocessor(int* numBlocks, const void* func, int blockSize,
                                                          std::size_t dynamicSMemSize);
template <class T>
inline cudaError_t cudaOccupancyMaxActiveBlocksPerMultiprocessor(int* numBlocks, T func, int blockSize,
                                                                 std::size_t dynamicSMemSize) {
    return cudaOccupancyMaxActiveBlocksPerMultiprocessor(numBlocks, reinterpret_cast<const void*>(func), blockSize,
                                                         dynamicSMemSize);
}

namespace quvcuda::host {
// cudaOccupancyMaxPotentialBlockSize for a kernel given by address.
cudaError_t max_potential_block_size(int* minGridSize, int* blockSize, const void* func, std::size_t dynamicSMemSize,
                                     int blockSizeLimit);
}  // namespace quvcuda::host

// The block size, a multiple of warpSize or the limit itself, at most blockSizeLimit (0: no
// limit beyond the kernel's maxThreadsPerBlock), that keeps the most threads resident on a multiprocessor by
// cudaOccupancyMaxActiveBlocksPerMultiprocessor, the largest such size on a tie; minGridSize
// is the grid that fills every multiprocessor (multiProcessorCount, the workers) with it.
// Both 0 when no block size fits. Null outputs: cudaErrorInvalidValue; null func:
// cudaErrorInvalidDeviceFunction.
template <class T>
inline cudaError_t cudaOccupancyMaxPotentialBlockSize(int* minGridSize, int* blockSize, T func,
                                                      std::size_t dynamicSMemSize = 0, int blockSizeLimit = 0) {
    return quvcuda::host::max_potential_block_size(minGridSize, blockSize, reinterpret_cast<const void*>(func),
                                                   dynamicSMemSize, blockSizeLimit);
}

namespace quvcuda::host {
// ---- What a GPU compiler knows of a kernel ----
// A GPU's runtime limits a kernel's blocks by what its compiler recorded: the bound of
// __launch_bounds__(maxThreadsPerBlock[, minBlocksPerMultiprocessor]), the bytes of its
// static __shared__ variables, the registers a thread uses. The host compiler records none
// of them, so the runtime learns them here:
//  * quvcc registers every kernel it translates that is not a template, defined in the .cu
//    file: its bound (as written in `__launch_bounds__(...)` in the definition) and the
//    static __shared__ bytes of its body and of the functions it calls that the file
//    defines; of a kernel template with a bound, each specialization's bound (not its static
//    bytes, nor its name). A plain C++ compile (without quvcc) registers nothing: __launch_bounds__
//    expands to nothing, and a program calls register_kernel itself to have the bounds.
//  * the register budget comes from set_register_budget, or from the environment, read once
//    when the first kernel is registered or asked about:
//      QUVCUDA_REGISTER_BUDGET=name:registers[,name:registers...]
//      QUVCUDA_REGISTER_REPORT=<file of ptxas -v output (nvcc -Xptxas -v)>
//    where a name is the kernel's mangled name (as ptxas reports it) or, for a kernel that
//    is registered, its unqualified name. The environment's budgets apply to registered
//    kernels only (the runtime knows no other kernel's name).
// With them, as on a GPU of compute capability 7.5: a kernel's maxThreadsPerBlock is the
// least of 1024, its bound and what its registers allow (65536 registers a block, allocated
// to each warp in units of 256: 144 registers allow 448 threads); a launch with more threads
// in a block is refused with cudaErrorLaunchOutOfResources (what the CUDA runtime returns for
// a block over a kernel's maxThreadsPerBlock); the static bytes count against the 48 KiB
// (or the opt-in) with the dynamic ones; cudaFuncGetAttributes and the occupancy calls use
// all three.
struct launch_bounds {
    int max_threads = 0;  // 0: no bound
    int min_blocks = 0;
};
// The arguments of __launch_bounds__ (a third, maxBlocksPerCluster, is accepted and ignored).
constexpr launch_bounds launch_bounds_of(int max_threads = 0, int min_blocks = 0, int = 0) {
    return launch_bounds{max_threads, min_blocks};
}
// Records what the compiler knows of `kernel` (its address, as converted to const void*);
// mangled and name may be null. Returns 0, so that it can initialize a variable at namespace
// scope (what quvcc emits). A bound above 1024 or below 0, or static bytes above 48 KiB,
// abort with a message: no GPU compiler accepts them.
int register_kernel(const void* kernel, const char* mangled, const char* name, launch_bounds bounds,
                    std::size_t static_shared_bytes);
template <class... KArgs>
inline int register_kernel(void (*kernel)(KArgs...), launch_bounds bounds, std::size_t static_shared_bytes = 0) {
    return register_kernel(reinterpret_cast<const void*>(kernel), nullptr, nullptr, bounds, static_shared_bytes);
}
// What quvcc puts at the start of a kernel template's body: naming `done` there instantiates
// it with each specialization of the kernel, and its initialization, at start-up, registers
// that specialization's bound (a constant expression of the template's parameters).
template <auto Kernel, int MaxThreads, int MinBlocks>
struct kernel_registration {
    static inline const int done = register_kernel(reinterpret_cast<const void*>(Kernel), nullptr, nullptr,
                                                   launch_bounds{MaxThreads, MinBlocks}, 0);
};
// The registers a thread of `kernel` uses, 1 .. 255 (0 forgets the budget); another value or
// a null kernel: cudaErrorInvalidValue. Process-wide, as the compiled code is.
cudaError_t set_register_budget(const void* kernel, int registers);
template <class... KArgs>
inline cudaError_t set_register_budget(void (*kernel)(KArgs...), int registers) {
    return set_register_budget(reinterpret_cast<const void*>(kernel), registers);
}
// The most threads a block of a kernel using `registers` registers a thread may have on a
// multiprocessor of compute capability 7.5 (1024 for 0).
int max_threads_for_registers(int registers);
}  // namespace quvcuda::host

namespace quvcuda::host {
// Live cudaMallocHost blocks, over all threads.
std::size_t pinned_allocations();
// True when [p, p + bytes) lies inside one live cudaMallocHost block (one past the end
// allowed for bytes = 0).
bool is_pinned_range(const void* p, std::size_t bytes);
// The most worker threads a launch uses: workers_per_processor (4) per processor, at least
// min_worker_limit (64), at most max_worker_limit (1024).
int max_threads();

// The pointer check of kernel arguments that quvcuda::launch makes (see
// quvcuda/detail/launch_checks.hpp), on by default, for every thread.
bool check_kernel_pointers();
void set_check_kernel_pointers(bool on);
// True when every non-null pointer of ptrs[0 .. n) points into a live device allocation or
// cudaMallocHost block (one past the end allowed), or the check is off; otherwise records
// cudaErrorIllegalAddress and is false. The error is that of a failed kernel: the thread's
// later synchronisations, copies and memsets report it too, until cudaGetLastError. A refusal
// prints one line naming the kernel (its address `kernel`, null for none), the argument's
// position (ptrs[i] is argument i + 1), its value and what memory it points to.
bool kernel_pointers_allowed(const void* const* ptrs, std::size_t n, const void* kernel = nullptr);
}  // namespace quvcuda::host

// ---- end of streams, events, memset, pinned host memory, device queries, pointer check ----

// ---- Symbols: __device__ and __constant__ variables (src/host/memory.cpp) ----
//
// A symbol is a variable of static storage declared __device__ or __constant__ (at namespace
// scope, or a static member), named by the variable itself, as CUDA's templates take it:
// cudaMemcpyToSymbol(table, host, bytes, offset, kind). Its size is sizeof the variable.
// Here the variable is host memory that kernels use directly; the first call naming it
// records its range as device memory, so that from then on the address cudaGetSymbolAddress
// gives is accepted as device memory by cudaMemcpy, cudaMemset, the kernel pointer check and
// the library's range checks (cudaFree refuses it with cudaErrorInvalidValue, and it counts
// in no live_allocations). The variable exists once for all devices, and its value survives
// cudaDeviceReset.
//
// Refusals: a range of bytes beyond the symbol (offset + count > sizeof): cudaErrorInvalidValue;
// to a symbol with cudaMemcpyHostToHost or cudaMemcpyDeviceToHost, from one with
// cudaMemcpyHostToHost or cudaMemcpyHostToDevice, or an unknown kind:
// cudaErrorInvalidMemcpyDirection; a variable overlapping a recorded symbol with other bounds
// (a member of one) or device memory: cudaErrorInvalidSymbol; the other side of the copy as
// cudaMemcpy checks it. The copies count as cudaMemcpy calls for fault injection; the Async
// forms refuse a stream that does not exist with cudaErrorInvalidResourceHandle first.
// Writing a const variable does not compile; neither does naming something that is no
// variable (a temporary). Strict memory mode does not close symbols to host code, and
// kernels may store to a __constant__ variable.
namespace quvcuda::host::detail {
cudaError_t symbol_copy(void* symbol, std::size_t size, void* other, std::size_t count, std::size_t offset,
                        cudaMemcpyKind kind, bool to_symbol, const cudaStream_t* stream);
cudaError_t symbol_address(void** devptr, void* symbol, std::size_t size);
cudaError_t symbol_size(std::size_t* out, void* symbol, std::size_t size);
template <class T>
inline void* symbol_of(T& symbol) {
    return const_cast<void*>(static_cast<const volatile void*>(&symbol));
}
}  // namespace quvcuda::host::detail

#define QUVCU_HOST_SYMBOL_REFERENCE(T) \
    static_assert(std::is_lvalue_reference_v<T>, "a symbol is a __device__ or __constant__ variable, not a value")

template <class T>
inline cudaError_t cudaMemcpyToSymbol(T&& symbol, const void* src, std::size_t count, std::size_t offset = 0,
                                      cudaMemcpyKind kind = cudaMemcpyHostToDevice) {
    QUVCU_HOST_SYMBOL_REFERENCE(T);
    static_assert(!std::is_const_v<std::remove_reference_t<T>>, "cudaMemcpyToSymbol writes the symbol: it cannot be const");
    return quvcuda::host::detail::symbol_copy(quvcuda::host::detail::symbol_of(symbol), sizeof(symbol),
                                              const_cast<void*>(src), count, offset, kind, true, nullptr);
}
template <class T>
inline cudaError_t cudaMemcpyToSymbolAsync(T&& symbol, const void* src, std::size_t count, std::size_t offset = 0,
                                           cudaMemcpyKind kind = cudaMemcpyHostToDevice, cudaStream_t stream = 0) {
    QUVCU_HOST_SYMBOL_REFERENCE(T);
    static_assert(!std::is_const_v<std::remove_reference_t<T>>, "cudaMemcpyToSymbolAsync writes the symbol: it cannot be const");
    return quvcuda::host::detail::symbol_copy(quvcuda::host::detail::symbol_of(symbol), sizeof(symbol),
                                              const_cast<void*>(src), count, offset, kind, true, &stream);
}
template <class T>
inline cudaError_t cudaMemcpyFromSymbol(void* dst, T&& symbol, std::size_t count, std::size_t offset = 0,
                                        cudaMemcpyKind kind = cudaMemcpyDeviceToHost) {
    QUVCU_HOST_SYMBOL_REFERENCE(T);
    return quvcuda::host::detail::symbol_copy(quvcuda::host::detail::symbol_of(symbol), sizeof(symbol), dst, count,
                                              offset, kind, false, nullptr);
}
template <class T>
inline cudaError_t cudaMemcpyFromSymbolAsync(void* dst, T&& symbol, std::size_t count, std::size_t offset = 0,
                                             cudaMemcpyKind kind = cudaMemcpyDeviceToHost, cudaStream_t stream = 0) {
    QUVCU_HOST_SYMBOL_REFERENCE(T);
    return quvcuda::host::detail::symbol_copy(quvcuda::host::detail::symbol_of(symbol), sizeof(symbol), dst, count,
                                              offset, kind, false, &stream);
}
// Null devPtr / size: cudaErrorInvalidValue.
template <class T, class U>
inline cudaError_t cudaGetSymbolAddress(U** devPtr, T&& symbol) {
    QUVCU_HOST_SYMBOL_REFERENCE(T);
    void* p = nullptr;
    const cudaError_t e = quvcuda::host::detail::symbol_address(devPtr != nullptr ? &p : nullptr,
                                                                quvcuda::host::detail::symbol_of(symbol), sizeof(symbol));
    if (e == cudaSuccess) *devPtr = static_cast<U*>(p);
    return e;
}
template <class T>
inline cudaError_t cudaGetSymbolSize(std::size_t* size, T&& symbol) {
    QUVCU_HOST_SYMBOL_REFERENCE(T);
    return quvcuda::host::detail::symbol_size(size, quvcuda::host::detail::symbol_of(symbol), sizeof(symbol));
}
#undef QUVCU_HOST_SYMBOL_REFERENCE
// ---- end of symbols ----

namespace quvcuda::host {

// Number of host threads that run the blocks of one grid. 0 restores the default (the
// OpenMP default: OMP_NUM_THREADS, else one per core); 1 gives a serial, deterministic run.
// Requests and the default are clamped to max_threads(); a launch uses at most one worker
// per block. In the child of a fork() made after a parallel launch has started the
// workers (they do not survive the fork), every launch runs serially on its calling thread:
// num_threads() is 1 there, whatever was set.
void set_num_threads(int n);
int num_threads();

// Number of virtual devices (default 1). Does not touch existing allocations or the current
// device of any thread: a thread left on a device that no longer exists gets
// cudaErrorInvalidDevice from cudaMalloc, cudaMemcpy, cudaFree, cudaDeviceSynchronize,
// launches, cudaMallocHost, cudaFreeHost and stream and event creation until it selects a
// valid device.
//
// Devices share one address space, as with unified addressing on a GPU: cudaMemcpy copies
// between allocations of different devices, and cudaFree releases an allocation of any
// device, whatever the current device. A copy that touches an allocation whose device no
// longer exists fails with cudaErrorInvalidDevice; freeing such an allocation still works.
void set_device_count(int n);

// The largest single allocation: max_allocation (quvcuda/host/limits.hpp, with the other
// limits and defaults of this runtime); for device memory (cudaMalloc, cudaMallocManaged,
// cudaMallocPitch) also the device's total memory, the machine's (cudaMemGetInfo).

// Live device allocations and bytes, over all devices and threads.
std::size_t live_allocations();
std::size_t live_bytes();

// True when [p, p + bytes) lies inside one live device allocation (one past the end allowed
// for bytes = 0). Library operations use it to refuse host or stale pointers.
bool is_device_range(const void* p, std::size_t bytes);

// Freed device memory. cudaFree (and cudaDeviceReset) keep the most recently freed blocks
// out of reuse for a while: the last freed_blocks_kept blocks (quvcuda/host/limits.hpp), as
// long as their resident bytes stay within freed_bytes_kept and the address space they hold
// within freed_span_kept (blocks of large_allocation_bytes and more give their pages back at
// once and count as nothing; strict-mode blocks too). While a block is held, its address range
// cannot belong to host memory or to a new allocation, so cudaMemcpy refuses any pointer
// into it with cudaErrorInvalidValue, whichever the copy kind (cudaMemcpyDefault included),
// and so does cudaFree (cudaErrorInvalidValue). Once a block leaves the quarantine
// its range is forgotten: a dangling pointer into it may then be taken for host memory by
// cudaMemcpyDefault, exactly as a pointer that never was device memory. The host side of
// any copy is refused the same way when it overlaps a live device allocation. Outside strict
// mode cudaMalloc reuses a held block of the same rounded size, the most recently freed
// first (device memory becoming device memory again, as on a GPU): a stale pointer into it
// then reaches the new allocation.

// Strict memory mode, a device memory checker for tests and CI: device allocations end at
// a guard page and device memory is closed to host code between launches, so overruns and
// host dereferences of device pointers fault (SIGSEGV) as they would on a GPU (cudaMemcpy
// and the library's own copies still work). Off by default; QUVCUDA_STRICT_MEMORY=1 (or
// true, on, yes: see environment_flag) in the environment switches it on at start-up.
// Switching applies to allocations made afterwards.
//
// In strict mode each allocation is a mapping of its own: an inaccessible page, the data
// pages, an inaccessible guard page. The requested bytes end exactly at the guard, so the
// start of a block of n bytes is aligned to the largest power of two dividing n (at most
// the page size): an array of any element type stays aligned for its type, but a block is
// 256-byte aligned only when its size is a multiple of 256. Reads and writes past the end
// fault at once; bytes before the start, down to the page boundary, are not caught. The data
// pages are inaccessible except while a kernel_scope exists on some thread (then every strict
// block is open) and while the runtime itself copies (only the pages concerned). Freed strict
// blocks stay inaccessible while they are held (see above), so a use after free faults too.
// Costs: a system call per allocation, free and copy, two per launch and live block, and at
// least one page per block.
//
// Memory nothing has written holds a pattern in strict mode, where a GPU leaves it undefined:
// every fresh allocation (cudaMalloc, cudaMallocPitch with its padding, cudaMallocManaged, a
// block reused after a free) and, at the start of each block, its dynamic shared memory and
// the static __shared__ variables marked with QUVCU_FRESH_SHARED (quvcuda/platform.hpp) are
// filled with all-ones bytes, fresh_byte: a NaN in float and double, -1 in every signed
// integer, the largest value in every unsigned one. A kernel that accumulates into a buffer
// nothing cleared then gives a NaN or a wrong count instead of the right answer by chance.
// Outside strict mode fresh memory holds whatever the host heap gives (often zeros).
//
// Outside strict mode, under AddressSanitizer, the bytes between the requested size and the
// rounded end of a block, and freed blocks while they are held, are poisoned.
void set_strict_memory(bool on);
bool strict_memory();
constexpr unsigned char fresh_byte = 0xFF;

// The initialisation check: a build configured with QUVCUDA_INITCHECK=ON and run under
// Valgrind's memcheck (docs/host-runtime.md, "Initialisation check"). The runtime marks as
// undefined what a GPU leaves undefined (fresh allocations of every kind, each block's
// dynamic shared memory and marked static __shared__ variables at its start) and as
// inaccessible the slack after an allocation's end and freed blocks; memcheck then reports
// the use of a value computed from bytes no copy, set or store has written.
// initcheck_build(): this library was built with the check; initcheck_running(): and the
// program runs under valgrind now.
bool initcheck_build();
bool initcheck_running();

// Boolean environment variables (QUVCUDA_STRICT_MEMORY, ...) take 1/0, true/false, on/off
// and yes/no, in any case. parse_flag: true, with *value set, for one of these; false for
// anything else (null included). environment_flag: the variable's value, `fallback` when it
// is unset, and `fallback` with one line on stderr naming the variable and its value when
// it is set to anything else.
bool parse_flag(const char* text, bool* value);
bool environment_flag(const char* name, bool fallback);

// The deferred stream mode (see the streams section above): asynchronous copies, sets and
// launches on streams other than 0 wait on their stream until a synchronisation orders them,
// so that a missing synchronisation shows as a stale or wrong result, as on a GPU. Off by
// default; QUVCUDA_DEFERRED_STREAMS=1 in the environment switches it on, =0 off, and when
// it says neither the mode follows strict_memory(). set_deferred_streams overrides both;
// switching it off first runs all queued work.
void set_deferred_streams(bool on);
bool deferred_streams();

// Marks the extent of a running grid: device memory is open to kernels while one exists.
// Every launch path holds one while device threads run. Scopes nest and may exist on
// several threads at once: strict blocks open when the first scope begins and close when the
// last one ends.
class kernel_scope {
public:
    kernel_scope();
    ~kernel_scope();
    kernel_scope(const kernel_scope&) = delete;
    kernel_scope& operator=(const kernel_scope&) = delete;
    // False when the strict blocks could not be opened (the system's count of mappings is
    // reached): a line says so, the launch is recorded as failed with
    // cudaErrorLaunchOutOfResources and must not run.
    bool opened() const { return opened_; }

private:
    bool counted_;
    bool opened_ = true;
};

// Fault injection, per host thread: make the n-th following call (n >= 1) of an operation
// fail (cudaMalloc with cudaErrorMemoryAllocation, cudaMemcpy with cudaErrorInvalidValue,
// a launch with cudaErrorLaunchFailure). n = 0 cancels.
//
// op::launch_sticky makes the n-th following launch (counted like op::launch) fail with
// cudaErrorIllegalAddress, the kernel not run, and leaves that error sticky on the calling
// thread's current device, as a kernel fault poisons a GPU's context: from then on
// cudaMalloc, cudaMemcpy, cudaFree (nothing is freed), cudaDeviceSynchronize, every launch,
// cudaMallocHost, cudaFreeHost (nothing is freed) and stream and event creation on that
// device, or touching its memory, fail with it, and cudaGetLastError and
// cudaPeekAtLastError return it without clearing it, on every thread whose current device
// it is, until cudaDeviceReset on that device. A sticky error belongs to the device, for the
// whole process (virtual devices are process-wide, like a GPU's context).
enum class op { malloc, memcpy, launch, launch_sticky };
void fail_nth(op o, long n);
// The same, failing with the given error instead (cudaSuccess: the usual one), so that tests
// can tell the runtime's error from a fixed text (op::malloc, op::memcpy, op::launch).
void fail_nth(op o, long n, cudaError_t error);
// Cancels this thread's armed faults. Sticky errors stay.
void clear_faults();
// Clears the sticky error of every device without freeing anything (for test isolation;
// a program recovers with cudaDeviceReset).
void clear_sticky_faults();
// Calls of an operation made on this thread so far (for sweeps over every failure point);
// op::launch_sticky counts launches, like op::launch.
long call_count(op o);

}  // namespace quvcuda::host
