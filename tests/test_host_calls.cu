// SPDX-License-Identifier: Apache-2.0
// Runtime calls beyond the library's own: cudaMemset, streams and the asynchronous calls,
// events, page-locked host memory, memory and device queries, and the worker bound of the
// host runtime. The first tests hold on a GPU as well; the rest check the host runtime's
// refusals, fault injection and limits.
#include "helpers.hpp"

#include <quvcuda/platform.hpp>

#include <algorithm>
#include <cstring>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

namespace {

QUVCU_KERNEL void add_kf(int* v, int n, int k) {
    int i = static_cast<int>(blockIdx.x * blockDim.x + threadIdx.x);
    if (i < n) v[i] += k;
}

std::vector<unsigned char> bytes_of(const void* d, std::size_t n) {
    std::vector<unsigned char> h(n);
    EXPECT_EQ(cudaMemcpy(h.data(), d, n, cudaMemcpyDeviceToHost), cudaSuccess);
    return h;
}

}  // namespace

TEST(HostCalls, MemsetSetsBytesOfTheRangeOnly) {
    unsigned char* d = nullptr;
    ASSERT_EQ(cudaMalloc(&d, 64), cudaSuccess);
    ASSERT_EQ(cudaMemset(d, 0, 64), cudaSuccess);
    ASSERT_EQ(cudaMemset(d + 10, 0x1A5, 20), cudaSuccess);  // the value is taken as a byte
    std::vector<unsigned char> want(64, 0);
    for (int i = 10; i < 30; ++i) want[i] = 0xA5;
    EXPECT_EQ(bytes_of(d, 64), want);
    EXPECT_EQ(cudaMemset(d, 7, 0), cudaSuccess);
    EXPECT_EQ(cudaFree(d), cudaSuccess);
}

// Copies, sets and kernels queued in one stream (and in the default stream) take effect in
// the order they were issued.
TEST(HostCalls, WorkInAStreamRunsInOrder) {
    const int n = 300;
    cudaStream_t s = nullptr;
    ASSERT_EQ(cudaStreamCreate(&s), cudaSuccess);
    int* d = nullptr;
    ASSERT_EQ(cudaMalloc(&d, n * sizeof(int)), cudaSuccess);
    int* pinned = nullptr;
    ASSERT_EQ(cudaMallocHost(&pinned, n * sizeof(int)), cudaSuccess);
    for (cudaStream_t stream : {s, static_cast<cudaStream_t>(nullptr)}) {
        for (int i = 0; i < n; ++i) pinned[i] = i;
        ASSERT_EQ(cudaMemcpyAsync(d, pinned, n * sizeof(int), cudaMemcpyHostToDevice, stream), cudaSuccess);
        ASSERT_EQ(cudaMemsetAsync(d, 0, 100 * sizeof(int), stream), cudaSuccess);
        quvcuda::launch(add_kf, 3, 128, d, n, 5);
        ASSERT_EQ(cudaMemcpyAsync(pinned, d, n * sizeof(int), cudaMemcpyDeviceToHost, stream), cudaSuccess);
        ASSERT_EQ(cudaStreamSynchronize(stream), cudaSuccess);
        for (int i = 0; i < n; ++i) {
            ASSERT_EQ(pinned[i], (i < 100 ? 0 : i) + 5) << i;
        }
    }
    EXPECT_EQ(cudaGetLastError(), cudaSuccess);
    EXPECT_EQ(cudaFreeHost(pinned), cudaSuccess);
    EXPECT_EQ(cudaFree(d), cudaSuccess);
    EXPECT_EQ(cudaStreamDestroy(s), cudaSuccess);
}

TEST(HostCalls, EventsTimeRecordedWorkAndRefuseWhatCannotBeTimed) {
    cudaEvent_t start = nullptr, end = nullptr, untimed = nullptr, never = nullptr;
    ASSERT_EQ(cudaEventCreate(&start), cudaSuccess);
    ASSERT_EQ(cudaEventCreate(&end), cudaSuccess);
    ASSERT_EQ(cudaEventCreateWithFlags(&untimed, cudaEventDisableTiming), cudaSuccess);
    ASSERT_EQ(cudaEventCreate(&never), cudaSuccess);
    int* d = nullptr;
    ASSERT_EQ(cudaMalloc(&d, 1 << 20), cudaSuccess);
    ASSERT_EQ(cudaEventRecord(start), cudaSuccess);
    ASSERT_EQ(cudaMemset(d, 1, 1 << 20), cudaSuccess);
    ASSERT_EQ(cudaEventRecord(end, 0), cudaSuccess);
    ASSERT_EQ(cudaEventRecord(untimed), cudaSuccess);
    ASSERT_EQ(cudaEventSynchronize(end), cudaSuccess);
    EXPECT_EQ(cudaEventQuery(end), cudaSuccess);
    float ms = -1.0f;
    ASSERT_EQ(cudaEventElapsedTime(&ms, start, end), cudaSuccess);
    EXPECT_GE(ms, 0.0f);
    EXPECT_LT(ms, 60000.0f);
    EXPECT_EQ(cudaEventElapsedTime(&ms, start, never), cudaErrorInvalidResourceHandle);
    EXPECT_EQ(cudaEventElapsedTime(&ms, untimed, end), cudaErrorInvalidResourceHandle);
    EXPECT_EQ(cudaGetLastError(), cudaErrorInvalidResourceHandle);
    for (cudaEvent_t e : {start, end, untimed, never}) {
        EXPECT_EQ(cudaEventDestroy(e), cudaSuccess);
    }
    EXPECT_EQ(cudaFree(d), cudaSuccess);
}

#if !QUVCUDA_BACKEND_CUDA

namespace host = quvcuda::host;

TEST(HostCalls, MemsetRefusesRangesOutsideOneDeviceAllocation) {
    char* d = nullptr;
    ASSERT_EQ(cudaMalloc(&d, 32), cudaSuccess);
    char* pinned = nullptr;
    ASSERT_EQ(cudaMallocHost(&pinned, 32), cudaSuccess);
    std::memset(pinned, 0, 32);
    char host_bytes[32] = {};
    struct row {
        void* p;
        std::size_t n;
        cudaError_t want;
    } rows[] = {
        {d, 32, cudaSuccess},
        {d + 31, 1, cudaSuccess},
        {d + 32, 0, cudaSuccess},
        {nullptr, 0, cudaSuccess},
        {d + 1, 32, cudaErrorInvalidValue},  // runs past the end
        {nullptr, 4, cudaErrorInvalidValue},
        {host_bytes, 4, cudaErrorInvalidValue},
        {pinned, 4, cudaErrorInvalidValue},  // host memory, if page-locked
    };
    for (const row& r : rows) {
        EXPECT_EQ(cudaMemset(r.p, 0x11, r.n), r.want) << r.n << " bytes";
        EXPECT_EQ(cudaGetLastError(), r.want);
    }
    EXPECT_EQ(host_bytes[0], 0);
    EXPECT_EQ(pinned[0], 0);
    EXPECT_EQ(cudaFreeHost(pinned), cudaSuccess);
    EXPECT_EQ(cudaFree(d), cudaSuccess);
}

// cudaMemset reaches device memory the runtime otherwise keeps closed to host code.
TEST(HostCalls, MemsetWorksInStrictMemoryMode) {
    const bool was = host::strict_memory();
    host::set_strict_memory(true);
    {
        qtest::device_vector<int> v(100);
        ASSERT_EQ(cudaMemset(v.ptr, 0xFF, 100 * sizeof(int)), cudaSuccess);
        EXPECT_EQ(v.download(), std::vector<int>(100, -1));
    }
    host::set_strict_memory(was);
}

TEST(HostCalls, StreamAndEventHandlesAreChecked) {
    cudaStream_t s = nullptr;
    cudaEvent_t e = nullptr;
    ASSERT_EQ(cudaStreamCreateWithFlags(&s, cudaStreamNonBlocking), cudaSuccess);
    ASSERT_EQ(cudaEventCreateWithFlags(&e, cudaEventBlockingSync | cudaEventDisableTiming), cudaSuccess);
    ASSERT_EQ(cudaStreamDestroy(s), cudaSuccess);
    ASSERT_EQ(cudaEventDestroy(e), cudaSuccess);
    cudaStream_t made_up = reinterpret_cast<cudaStream_t>(0x40);
    int* d = nullptr;
    ASSERT_EQ(cudaMalloc(&d, 16), cudaSuccess);
    int h[4] = {};
    float ms = 0;
    cudaEvent_t live = nullptr;
    ASSERT_EQ(cudaEventCreate(&live), cudaSuccess);
    struct row {
        const char* call;
        std::function<cudaError_t()> f;
        cudaError_t want;
    } rows[] = {
        {"destroy a destroyed stream", [&] { return cudaStreamDestroy(s); }, cudaErrorInvalidResourceHandle},
        {"destroy stream 0", [&] { return cudaStreamDestroy(nullptr); }, cudaErrorInvalidResourceHandle},
        {"synchronize a made-up stream", [&] { return cudaStreamSynchronize(made_up); },
         cudaErrorInvalidResourceHandle},
        {"query a destroyed stream", [&] { return cudaStreamQuery(s); }, cudaErrorInvalidResourceHandle},
        {"synchronize stream 0", [&] { return cudaStreamSynchronize(nullptr); }, cudaSuccess},
        {"memset in a destroyed stream", [&] { return cudaMemsetAsync(d, 0, 16, s); },
         cudaErrorInvalidResourceHandle},
        {"copy in a destroyed stream", [&] { return cudaMemcpyAsync(h, d, 16, cudaMemcpyDeviceToHost, s); },
         cudaErrorInvalidResourceHandle},
        {"copy past the end, async", [&] { return cudaMemcpyAsync(h, d, 17, cudaMemcpyDeviceToHost); },
         cudaErrorInvalidValue},
        {"record a destroyed event", [&] { return cudaEventRecord(e); }, cudaErrorInvalidResourceHandle},
        {"record into a destroyed stream", [&] { return cudaEventRecord(live, s); }, cudaErrorInvalidResourceHandle},
        {"synchronize a destroyed event", [&] { return cudaEventSynchronize(e); }, cudaErrorInvalidResourceHandle},
        {"query a destroyed event", [&] { return cudaEventQuery(e); }, cudaErrorInvalidResourceHandle},
        {"time a destroyed event", [&] { return cudaEventElapsedTime(&ms, e, live); }, cudaErrorInvalidResourceHandle},
        {"destroy a destroyed event", [&] { return cudaEventDestroy(e); }, cudaErrorInvalidResourceHandle},
        {"synchronize a never-recorded event", [&] { return cudaEventSynchronize(live); }, cudaSuccess},
        {"time into null", [&] { return cudaEventElapsedTime(nullptr, live, live); }, cudaErrorInvalidValue},
        {"create into null stream", [&] { return cudaStreamCreate(nullptr); }, cudaErrorInvalidValue},
        {"unknown stream flags", [&] { cudaStream_t x; return cudaStreamCreateWithFlags(&x, 4); },
         cudaErrorInvalidValue},
        {"create into null event", [&] { return cudaEventCreate(nullptr); }, cudaErrorInvalidValue},
        {"unknown event flags", [&] { cudaEvent_t x; return cudaEventCreateWithFlags(&x, 8); }, cudaErrorInvalidValue},
    };
    for (const row& r : rows) {
        EXPECT_EQ(r.f(), r.want) << r.call;
        EXPECT_EQ(cudaGetLastError(), r.want) << r.call;
    }
    // Handles are never handed out again.
    cudaStream_t s2 = nullptr;
    ASSERT_EQ(cudaStreamCreate(&s2), cudaSuccess);
    EXPECT_NE(s2, s);
    EXPECT_EQ(cudaStreamDestroy(s2), cudaSuccess);
    EXPECT_EQ(cudaEventDestroy(live), cudaSuccess);
    EXPECT_EQ(cudaFree(d), cudaSuccess);
}

TEST(HostCalls, PinnedBlocksAreRecordedApartFromDeviceMemory) {
    const std::size_t pinned0 = host::pinned_allocations(), live0 = host::live_allocations();
    char* p = nullptr;
    ASSERT_EQ(cudaMallocHost(&p, 100), cudaSuccess);
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(p) % 256, 0u);
    EXPECT_EQ(host::pinned_allocations(), pinned0 + 1);
    EXPECT_EQ(host::live_allocations(), live0);
    EXPECT_TRUE(host::is_pinned_range(p, 100));
    EXPECT_TRUE(host::is_pinned_range(p + 100, 0));
    EXPECT_FALSE(host::is_pinned_range(p + 1, 100));
    EXPECT_FALSE(host::is_device_range(p, 1));
    std::memset(p, 3, 100);  // ordinary host memory
    char* d = nullptr;
    ASSERT_EQ(cudaMalloc(&d, 100), cudaSuccess);
    EXPECT_EQ(cudaMemcpy(d, p, 100, cudaMemcpyDefault), cudaSuccess);
    EXPECT_EQ(bytes_of(d, 100), std::vector<unsigned char>(100, 3));
    EXPECT_EQ(cudaFree(p), cudaErrorInvalidValue);
    EXPECT_EQ(cudaFreeHost(d), cudaErrorInvalidValue);
    EXPECT_EQ(cudaFreeHost(p + 8), cudaErrorInvalidValue);
    EXPECT_EQ(cudaFreeHost(p), cudaSuccess);
    EXPECT_EQ(cudaFreeHost(p), cudaErrorInvalidValue);  // twice
    EXPECT_EQ(cudaFreeHost(nullptr), cudaSuccess);
    EXPECT_EQ(host::pinned_allocations(), pinned0);
    void* z = reinterpret_cast<void*>(0x1);
    EXPECT_EQ(cudaMallocHost(&z, 0), cudaSuccess);
    EXPECT_EQ(z, nullptr);
    EXPECT_EQ(cudaMallocHost(static_cast<void**>(nullptr), 8), cudaErrorInvalidValue);
    EXPECT_EQ(cudaMallocHost(&z, host::max_allocation + 1), cudaErrorMemoryAllocation);
    EXPECT_EQ(cudaFree(d), cudaSuccess);
    (void)cudaGetLastError();
}

TEST(HostCalls, MemGetInfoDescribesADeviceBoundedByTheMachine) {
    std::size_t free0 = 0, total = 0;
    ASSERT_EQ(cudaMemGetInfo(&free0, &total), cudaSuccess);
    const std::size_t phys = static_cast<std::size_t>(sysconf(_SC_PHYS_PAGES)) * static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
    EXPECT_GT(total, 0u);
    EXPECT_LE(total, phys);
    EXPECT_LE(free0, total);
    cudaDeviceProp p{};
    ASSERT_EQ(cudaGetDeviceProperties(&p, 0), cudaSuccess);
    EXPECT_EQ(p.totalGlobalMem, total);
    // A program that sizes its buffer from a share of the free memory gets it (it touches
    // no page of it here), and the free figure drops by what the runtime holds live, up to
    // what other processes do meanwhile. The sanitizers, and valgrind under the initialisation
    // check, shadow every byte, and the strict memory mode writes its pattern into every page
    // of a fresh block: a small share there.
    const bool shadowed = qtest::sanitized || host::initcheck_running() || host::strict_memory();
    const std::size_t share = shadowed ? std::min<std::size_t>(free0 / 5 * 4, std::size_t(1) << 30) : free0 / 5 * 4;
    void* big = nullptr;
    ASSERT_EQ(cudaMalloc(&big, share), cudaSuccess) << share << " of " << free0 << " bytes";
    void* pinned = nullptr;
    ASSERT_EQ(cudaMallocHost(&pinned, 1000), cudaSuccess);  // not device memory
    std::size_t free1 = 0;
    ASSERT_EQ(cudaMemGetInfo(&free1, &total), cudaSuccess);
    const std::size_t slack = std::size_t(1) << 30;
    EXPECT_LE(free1, free0 - share + slack);
    EXPECT_LE(free1, total);
    // No allocation of device memory is larger than the device (the machine) has, however
    // far below the runtime's own bound it is.
    ASSERT_LT(total + 1, host::max_allocation);
    void* too_big = nullptr;
    EXPECT_EQ(cudaMalloc(&too_big, total + 1), cudaErrorMemoryAllocation);
    EXPECT_EQ(cudaMallocManaged(&too_big, total + 1), cudaErrorMemoryAllocation);
    EXPECT_EQ(too_big, nullptr);
    EXPECT_EQ(cudaGetLastError(), cudaErrorMemoryAllocation);
    EXPECT_EQ(cudaMemGetInfo(nullptr, &total), cudaErrorInvalidValue);
    EXPECT_EQ(cudaMemGetInfo(&free1, nullptr), cudaErrorInvalidValue);
    EXPECT_EQ(cudaGetLastError(), cudaErrorInvalidValue);
    EXPECT_EQ(cudaFreeHost(pinned), cudaSuccess);
    EXPECT_EQ(cudaFree(big), cudaSuccess);
}

TEST(HostCalls, DevicePropertiesDescribeTheHostDevice) {
    host::set_num_threads(3);
    host::set_device_count(2);
    for (int device : {0, 1}) {
        cudaDeviceProp p{};
        ASSERT_EQ(cudaGetDeviceProperties(&p, device), cudaSuccess);
        EXPECT_STREQ(p.name, "quvcuda host device");
        EXPECT_EQ(p.sharedMemPerBlock, host::max_dynamic_shared_bytes);
        EXPECT_EQ(p.sharedMemPerBlockOptin, host::max_dynamic_shared_bytes_optin);
        EXPECT_EQ(p.warpSize, 32);
        EXPECT_EQ(p.maxThreadsPerBlock, 1024);
        EXPECT_EQ(std::vector<int>(p.maxThreadsDim, p.maxThreadsDim + 3), (std::vector<int>{1024, 1024, 64}));
        EXPECT_EQ(std::vector<int>(p.maxGridSize, p.maxGridSize + 3), (std::vector<int>{2147483647, 65535, 65535}));
        EXPECT_EQ(p.multiProcessorCount, 3);
        EXPECT_EQ(p.major, 7);
        EXPECT_EQ(p.minor, 5);
        // Sizing figures are consistent with the launch limits: a block the device takes
        // fits on one multiprocessor, as do its shared memory and registers.
        EXPECT_GE(p.maxThreadsPerMultiProcessor, p.maxThreadsPerBlock);
        EXPECT_GE(p.sharedMemPerMultiprocessor, p.sharedMemPerBlockOptin);
        EXPECT_GE(p.sharedMemPerBlockOptin, p.sharedMemPerBlock);
        EXPECT_GE(p.regsPerMultiprocessor, p.regsPerBlock);
        EXPECT_GT(p.maxBlocksPerMultiProcessor, 0);
        EXPECT_GT(p.l2CacheSize, 0);
        EXPECT_GT(p.totalConstMem, 0u);
        EXPECT_EQ(p.unifiedAddressing, 1);
        EXPECT_EQ(p.managedMemory, 1);
        EXPECT_EQ(p.texturePitchAlignment, 512u);
    }
    cudaDeviceProp p{};
    EXPECT_EQ(cudaGetDeviceProperties(&p, 2), cudaErrorInvalidDevice);
    EXPECT_EQ(cudaGetDeviceProperties(&p, -1), cudaErrorInvalidDevice);
    EXPECT_EQ(cudaGetDeviceProperties(nullptr, 0), cudaErrorInvalidValue);
    EXPECT_EQ(p.name[0], '\0');  // untouched by the refused calls
    host::set_device_count(1);
    host::set_num_threads(0);
    (void)cudaGetLastError();
}

TEST(HostCalls, DeviceAttributesMatchTheProperties) {
    host::set_num_threads(5);
    cudaDeviceProp p{};
    ASSERT_EQ(cudaGetDeviceProperties(&p, 0), cudaSuccess);
    const struct {
        cudaDeviceAttr attr;
        int number;  // the runtime's
        long long want;
    } rows[] = {
        {cudaDevAttrMaxThreadsPerBlock, 1, p.maxThreadsPerBlock},
        {cudaDevAttrMaxBlockDimX, 2, 1024},
        {cudaDevAttrMaxBlockDimZ, 4, 64},
        {cudaDevAttrMaxGridDimX, 5, 2147483647},
        {cudaDevAttrMaxGridDimY, 6, 65535},
        {cudaDevAttrMaxSharedMemoryPerBlock, 8, 48 * 1024},
        {cudaDevAttrTotalConstantMemory, 9, static_cast<long long>(p.totalConstMem)},
        {cudaDevAttrWarpSize, 10, 32},
        {cudaDevAttrMaxRegistersPerBlock, 12, p.regsPerBlock},
        {cudaDevAttrMultiProcessorCount, 16, 5},
        {cudaDevAttrComputeMode, 20, cudaComputeModeDefault},
        {cudaDevAttrConcurrentKernels, 31, p.concurrentKernels},
        {cudaDevAttrGlobalMemoryBusWidth, 37, p.memoryBusWidth},
        {cudaDevAttrL2CacheSize, 38, p.l2CacheSize},
        {cudaDevAttrMaxThreadsPerMultiProcessor, 39, p.maxThreadsPerMultiProcessor},
        {cudaDevAttrUnifiedAddressing, 41, 1},
        {cudaDevAttrComputeCapabilityMajor, 75, 7},
        {cudaDevAttrComputeCapabilityMinor, 76, 5},
        {cudaDevAttrMaxSharedMemoryPerMultiprocessor, 81, static_cast<long long>(p.sharedMemPerMultiprocessor)},
        {cudaDevAttrMaxRegistersPerMultiprocessor, 82, p.regsPerMultiprocessor},
        {cudaDevAttrManagedMemory, 83, 1},
        {cudaDevAttrTexturePitchAlignment, 51, 512},
        {cudaDevAttrCooperativeLaunch, 95, 0},
        {cudaDevAttrMaxSharedMemoryPerBlockOptin, 97, 64 * 1024},
        {cudaDevAttrMaxBlocksPerMultiprocessor, 106, p.maxBlocksPerMultiProcessor},
    };
    for (const auto& r : rows) {
        EXPECT_EQ(static_cast<int>(r.attr), r.number);
        int v = -1;
        ASSERT_EQ(cudaDeviceGetAttribute(&v, r.attr, 0), cudaSuccess) << r.number;
        EXPECT_EQ(v, r.want) << "attribute " << r.number;
    }
    int khz = 0;
    ASSERT_EQ(cudaDeviceGetAttribute(&khz, cudaDevAttrClockRate, 0), cudaSuccess);
    EXPECT_GT(khz, 0);
    int v = -1;
    EXPECT_EQ(cudaDeviceGetAttribute(&v, static_cast<cudaDeviceAttr>(21), 0), cudaErrorInvalidValue);  // textures
    EXPECT_EQ(cudaDeviceGetAttribute(nullptr, cudaDevAttrWarpSize, 0), cudaErrorInvalidValue);
    EXPECT_EQ(cudaDeviceGetAttribute(&v, cudaDevAttrWarpSize, 1), cudaErrorInvalidDevice);
    EXPECT_EQ(cudaDeviceGetAttribute(&v, cudaDevAttrWarpSize, -1), cudaErrorInvalidDevice);
    EXPECT_EQ(v, -1);
    EXPECT_EQ(cudaGetLastError(), cudaErrorInvalidDevice);
    host::set_num_threads(0);
}

// Each call that can fail on a device fails when fault injection picks it, counted as the
// kind of call it is.
TEST(HostCalls, FaultInjectionReachesEveryNewCallThatCanFail) {
    int* d = nullptr;
    ASSERT_EQ(cudaMalloc(&d, 16), cudaSuccess);
    int h[4] = {1, 2, 3, 4};
    cudaStream_t s = nullptr;
    ASSERT_EQ(cudaStreamCreate(&s), cudaSuccess);
    cudaStream_t made = nullptr;
    cudaEvent_t event = nullptr;
    void* pinned = nullptr;
    struct row {
        const char* call;
        host::op kind;
        std::function<cudaError_t()> f;
        cudaError_t want;
    } rows[] = {
        {"cudaMemset", host::op::memcpy, [&] { return cudaMemset(d, 0, 16); }, cudaErrorInvalidValue},
        {"cudaMemsetAsync", host::op::memcpy, [&] { return cudaMemsetAsync(d, 0, 16, s); }, cudaErrorInvalidValue},
        {"cudaMemcpyAsync", host::op::memcpy,
         [&] { return cudaMemcpyAsync(d, h, 16, cudaMemcpyHostToDevice, s); }, cudaErrorInvalidValue},
        {"cudaStreamCreate", host::op::malloc, [&] { return cudaStreamCreate(&made); }, cudaErrorMemoryAllocation},
        {"cudaEventCreate", host::op::malloc, [&] { return cudaEventCreate(&event); }, cudaErrorMemoryAllocation},
        {"cudaMallocHost", host::op::malloc, [&] { return cudaMallocHost(&pinned, 64); }, cudaErrorMemoryAllocation},
    };
    const std::size_t pinned0 = host::pinned_allocations();
    for (const row& r : rows) {
        ASSERT_EQ(cudaMemset(d, 0x22, 16), cudaSuccess);
        const long calls0 = host::call_count(r.kind);
        host::fail_nth(r.kind, 1);
        EXPECT_EQ(r.f(), r.want) << r.call;
        EXPECT_EQ(cudaGetLastError(), r.want) << r.call;
        EXPECT_EQ(host::call_count(r.kind), calls0 + 1) << r.call;
        host::clear_faults();
        EXPECT_EQ(bytes_of(d, 16), std::vector<unsigned char>(16, 0x22)) << r.call << " touched the device";
    }
    EXPECT_EQ(made, nullptr);
    EXPECT_EQ(event, nullptr);
    EXPECT_EQ(pinned, nullptr);
    EXPECT_EQ(host::pinned_allocations(), pinned0);
    EXPECT_EQ(cudaStreamDestroy(s), cudaSuccess);
    EXPECT_EQ(cudaFree(d), cudaSuccess);
}

TEST(HostCalls, NewErrorCodesHaveNamesAndTexts) {
    struct row {
        cudaError_t code;
        int number;
        const char* name;
        const char* text;
    } rows[] = {
        {cudaErrorInvalidResourceHandle, 400, "cudaErrorInvalidResourceHandle", "invalid resource handle"},
        {cudaErrorNotReady, 600, "cudaErrorNotReady", "device not ready"},
        {cudaErrorIllegalAddress, 700, "cudaErrorIllegalAddress", "an illegal memory access was encountered"},
    };
    for (const row& r : rows) {
        EXPECT_EQ(static_cast<int>(r.code), r.number);
        EXPECT_STREQ(cudaGetErrorName(r.code), r.name);
        EXPECT_STREQ(cudaGetErrorString(r.code), r.text);
    }
}

namespace {
QUVCU_KERNEL void worker_kf(int* hits, unsigned long long* worker, int n) {
    int i = static_cast<int>(blockIdx.x * blockDim.x + threadIdx.x);
    if (i < n) hits[i] += 1;
    if (threadIdx.x == 0) worker[blockIdx.x] = std::hash<std::thread::id>{}(std::this_thread::get_id());
}
}  // namespace

// An absurd worker count is clamped to max_threads(), and a launch uses at most one worker
// per block: the grid runs, every thread once.
TEST(HostCalls, WorkerCountIsBounded) {
    host::set_num_threads(100000);
    EXPECT_EQ(host::num_threads(), host::max_threads());
    EXPECT_GE(host::max_threads(), 64);
    EXPECT_LE(host::max_threads(), 1024);
    for (int blocks : {3, host::max_threads() + 5}) {
        const int nt = 7, n = blocks * nt;
        qtest::device_vector<int> hits(std::vector<int>(n, 0));
        qtest::device_vector<unsigned long long> worker(blocks);
        quvcuda::launch(worker_kf, blocks, nt, hits.ptr, worker.ptr, n);
        EXPECT_EQ(cudaGetLastError(), cudaSuccess);
        EXPECT_EQ(hits.download(), std::vector<int>(n, 1)) << blocks << " blocks";
        auto ids = worker.download();
        EXPECT_LE(std::set<unsigned long long>(ids.begin(), ids.end()).size(),
                  static_cast<std::size_t>(std::min(blocks, host::max_threads())));
    }
    host::set_num_threads(-3);  // the default again
    EXPECT_GE(host::num_threads(), 1);
    EXPECT_LE(host::num_threads(), host::max_threads());
    host::set_num_threads(0);
}

#endif
