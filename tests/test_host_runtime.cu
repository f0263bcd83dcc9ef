// SPDX-License-Identifier: Apache-2.0
// The host runtime: registry, checked copies and frees, per-thread state, launch rules and
// fault injection.
#include "helpers.hpp"

#include <quvcuda/platform.hpp>

#include <atomic>
#include <cstdlib>
#include <set>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

namespace host = quvcuda::host;

TEST(HostRuntime, AllocationsAreRecordedAndReleased) {
    std::size_t n0 = host::live_allocations(), b0 = host::live_bytes();
    void *a = nullptr, *b = nullptr;
    ASSERT_EQ(cudaMalloc(&a, 100), cudaSuccess);
    ASSERT_EQ(cudaMalloc(&b, 28), cudaSuccess);
    EXPECT_NE(a, nullptr);
    if (!host::strict_memory()) {  // strict blocks end at a guard page instead
        EXPECT_EQ(reinterpret_cast<std::uintptr_t>(a) % 256, 0u);
    }
    EXPECT_EQ(host::live_allocations(), n0 + 2);
    EXPECT_EQ(host::live_bytes(), b0 + 128);
    EXPECT_EQ(cudaFree(a), cudaSuccess);
    EXPECT_EQ(cudaFree(b), cudaSuccess);
    EXPECT_EQ(host::live_allocations(), n0);
    EXPECT_EQ(host::live_bytes(), b0);
}

TEST(HostRuntime, ZeroByteNullAndOversizedAllocations) {
    void* p = reinterpret_cast<void*>(0x1);
    EXPECT_EQ(cudaMalloc(&p, 0), cudaSuccess);
    EXPECT_EQ(p, nullptr);
    EXPECT_EQ(cudaFree(nullptr), cudaSuccess);
    EXPECT_EQ(cudaGetLastError(), cudaSuccess);
    EXPECT_EQ(cudaMalloc(static_cast<void**>(nullptr), 8), cudaErrorInvalidValue);
    EXPECT_EQ(cudaMalloc(&p, host::max_allocation + 1), cudaErrorMemoryAllocation);
    EXPECT_EQ(cudaGetLastError(), cudaErrorMemoryAllocation);
}

TEST(HostRuntime, FreeOfUnknownOrFreedAddressIsAnError) {
    int on_stack = 0;
    EXPECT_EQ(cudaFree(&on_stack), cudaErrorInvalidValue);
    EXPECT_EQ(cudaGetLastError(), cudaErrorInvalidValue);
    char* p = nullptr;
    ASSERT_EQ(cudaMalloc(&p, 64), cudaSuccess);
    EXPECT_EQ(cudaFree(p + 8), cudaErrorInvalidValue);  // interior address
    EXPECT_EQ(cudaFree(p), cudaSuccess);
    EXPECT_EQ(cudaFree(p), cudaErrorInvalidValue);  // twice
    (void)cudaGetLastError();
}

TEST(HostRuntime, CopiesAreCheckedAgainstTheDeviceAllocation) {
    char* d = nullptr;
    ASSERT_EQ(cudaMalloc(&d, 16), cudaSuccess);
    char h[32] = "0123456789abcdefghijklmnopqrstu";
    char out[32] = {};
    struct row {
        void* dst;
        const void* src;
        std::size_t n;
        cudaMemcpyKind kind;
        cudaError_t want;
    } rows[] = {
        {d, h, 16, cudaMemcpyHostToDevice, cudaSuccess},
        {d + 4, h, 12, cudaMemcpyHostToDevice, cudaSuccess},
        {d + 4, h, 13, cudaMemcpyHostToDevice, cudaErrorInvalidValue},  // runs past the end
        {d, h, 17, cudaMemcpyHostToDevice, cudaErrorInvalidValue},
        {h, d, 4, cudaMemcpyHostToDevice, cudaErrorInvalidValue},  // destination not device memory
        {out, h, 4, cudaMemcpyDeviceToHost, cudaErrorInvalidValue},  // source not device memory
        {nullptr, d, 4, cudaMemcpyDeviceToHost, cudaErrorInvalidValue},
        {out, nullptr, 4, cudaMemcpyHostToHost, cudaErrorInvalidValue},
        {out, d, 0, cudaMemcpyDeviceToHost, cudaSuccess},  // empty copies always succeed
        {out, d, 16, static_cast<cudaMemcpyKind>(7), cudaErrorInvalidMemcpyDirection},
        {d + 8, d, 8, cudaMemcpyDeviceToDevice, cudaSuccess},
        {out, h, 32, cudaMemcpyHostToHost, cudaSuccess},
        {out, d, 16, cudaMemcpyDefault, cudaSuccess},
        {d, out, 17, cudaMemcpyDefault, cudaErrorInvalidValue},
    };
    for (const row& r : rows) {
        EXPECT_EQ(cudaMemcpy(r.dst, r.src, r.n, r.kind), r.want) << "copy of " << r.n << " bytes, kind " << r.kind;
        EXPECT_EQ(cudaGetLastError(), r.want);
    }
    ASSERT_EQ(cudaMemcpy(d, h, 16, cudaMemcpyHostToDevice), cudaSuccess);
    ASSERT_EQ(cudaMemcpy(out, d, 16, cudaMemcpyDeviceToHost), cudaSuccess);
    EXPECT_EQ(std::string(out, 16), std::string(h, 16));
    EXPECT_EQ(cudaFree(d), cudaSuccess);
    char* gone = d;
    EXPECT_EQ(cudaMemcpy(out, gone, 4, cudaMemcpyDeviceToHost), cudaErrorInvalidValue);  // freed block
    (void)cudaGetLastError();
}

TEST(HostRuntime, LastErrorIsResetByGetAndKeptByPeek) {
    EXPECT_EQ(cudaGetLastError(), cudaSuccess);
    EXPECT_EQ(cudaSetDevice(-1), cudaErrorInvalidDevice);
    EXPECT_EQ(cudaPeekAtLastError(), cudaErrorInvalidDevice);
    EXPECT_EQ(cudaPeekAtLastError(), cudaErrorInvalidDevice);
    EXPECT_EQ(cudaGetLastError(), cudaErrorInvalidDevice);
    EXPECT_EQ(cudaGetLastError(), cudaSuccess);
    // A successful call does not clear a pending error.
    EXPECT_EQ(cudaSetDevice(5), cudaErrorInvalidDevice);
    EXPECT_EQ(cudaSetDevice(0), cudaSuccess);
    EXPECT_EQ(cudaGetLastError(), cudaErrorInvalidDevice);
}

TEST(HostRuntime, ErrorCodesNamesAndTextsAreTheRuntimes) {
    // The numbers, names and texts programs test for and print.
    const struct {
        cudaError_t code;
        int number;
        const char* name;
        const char* text;
    } rows[] = {
        {cudaSuccess, 0, "cudaSuccess", "no error"},
        {cudaErrorInvalidValue, 1, "cudaErrorInvalidValue", "invalid argument"},
        {cudaErrorMemoryAllocation, 2, "cudaErrorMemoryAllocation", "out of memory"},
        {cudaErrorInvalidConfiguration, 9, "cudaErrorInvalidConfiguration", "invalid configuration argument"},
        {cudaErrorInvalidDevicePointer, 17, "cudaErrorInvalidDevicePointer", "invalid device pointer"},
        {cudaErrorInvalidDeviceFunction, 98, "cudaErrorInvalidDeviceFunction", "invalid device function"},
        {cudaErrorNoDevice, 100, "cudaErrorNoDevice", "no CUDA-capable device is detected"},
        {cudaErrorInvalidDevice, 101, "cudaErrorInvalidDevice", "invalid device ordinal"},
        {cudaErrorNoKernelImageForDevice, 209, "cudaErrorNoKernelImageForDevice",
         "no kernel image is available for execution on the device"},
        {cudaErrorInvalidResourceHandle, 400, "cudaErrorInvalidResourceHandle", "invalid resource handle"},
        {cudaErrorNotReady, 600, "cudaErrorNotReady", "device not ready"},
        {cudaErrorIllegalAddress, 700, "cudaErrorIllegalAddress", "an illegal memory access was encountered"},
        {cudaErrorLaunchOutOfResources, 701, "cudaErrorLaunchOutOfResources", "too many resources requested for launch"},
        {cudaErrorAssert, 710, "cudaErrorAssert", "device-side assert triggered"},
        {cudaErrorLaunchFailure, 719, "cudaErrorLaunchFailure", "unspecified launch failure"},
        {cudaErrorNotSupported, 801, "cudaErrorNotSupported", "operation not supported"},
        {cudaErrorUnknown, 999, "cudaErrorUnknown", "unknown error"},
    };
    for (const auto& r : rows) {
        EXPECT_EQ(static_cast<int>(r.code), r.number) << r.name;
        EXPECT_STREQ(cudaGetErrorName(r.code), r.name);
        EXPECT_STREQ(cudaGetErrorString(r.code), r.text) << r.name;
        EXPECT_EQ(cudaGetErrorString(r.code), cudaGetErrorString(r.code));  // the same lasting text
    }
    // Every number from 0 to 1000 has a distinct name and text, or none ("unrecognized error
    // code" for both); an unknown code is a valid cudaError_t value with the fixed underlying type.
    static_assert(std::is_same_v<std::underlying_type_t<cudaError_t>, int>, "cudaError_t holds any int");
    std::set<std::string> names, texts;
    for (int n = -2; n <= 1000; ++n) {
        const cudaError_t c = static_cast<cudaError_t>(n);
        const std::string name = cudaGetErrorName(c), text = cudaGetErrorString(c);
        if (name == "unrecognized error code") {
            EXPECT_EQ(text, "unrecognized error code") << n;
            continue;
        }
        EXPECT_EQ(name.rfind("cuda", 0), 0u) << n;
        EXPECT_TRUE(names.insert(name).second) << name;
        EXPECT_TRUE(texts.insert(text).second) << text;
    }
    EXPECT_STREQ(cudaGetErrorString(static_cast<cudaError_t>(12345)), "unrecognized error code");
    EXPECT_STREQ(cudaGetErrorName(static_cast<cudaError_t>(12345)), "unrecognized error code");
}

TEST(HostRuntime, VirtualDevices) {
    int n = 0, d = -1;
    EXPECT_EQ(cudaGetDeviceCount(&n), cudaSuccess);
    EXPECT_EQ(n, 1);
    EXPECT_EQ(cudaGetDevice(&d), cudaSuccess);
    EXPECT_EQ(d, 0);
    EXPECT_EQ(cudaSetDevice(1), cudaErrorInvalidDevice);
    host::set_device_count(3);
    EXPECT_EQ(cudaSetDevice(2), cudaSuccess);
    EXPECT_EQ(cudaGetDevice(&d), cudaSuccess);
    EXPECT_EQ(d, 2);
    EXPECT_EQ(cudaSetDevice(3), cudaErrorInvalidDevice);
    EXPECT_EQ(cudaGetDevice(&d), cudaSuccess);
    EXPECT_EQ(d, 2);  // a refused switch keeps the current device
    EXPECT_EQ(cudaSetDevice(0), cudaSuccess);
    host::set_device_count(1);
    EXPECT_EQ(cudaGetDevice(nullptr), cudaErrorInvalidValue);
    (void)cudaGetLastError();
}

TEST(HostRuntime, ErrorsAndCurrentDeviceArePerHostThread) {
    host::set_device_count(2);
    ASSERT_EQ(cudaSetDevice(1), cudaSuccess);
    EXPECT_EQ(cudaSetDevice(7), cudaErrorInvalidDevice);  // pending here only
    int other_device = -1;
    cudaError_t other_error = cudaErrorLaunchFailure;
    std::thread t([&] {
        other_error = cudaGetLastError();
        EXPECT_EQ(cudaGetDevice(&other_device), cudaSuccess);
        EXPECT_EQ(cudaFree(&other_device), cudaErrorInvalidValue);  // pending there only
    });
    t.join();
    EXPECT_EQ(other_error, cudaSuccess);
    EXPECT_EQ(other_device, 0);
    EXPECT_EQ(cudaGetLastError(), cudaErrorInvalidDevice);
    int d = -1;
    cudaGetDevice(&d);
    EXPECT_EQ(d, 1);
    cudaSetDevice(0);
    host::set_device_count(1);
}

// The per-thread state a block runs on is still there for launches from the destructors
// that run as a thread ends (thread_local objects made before its first launch) and as the
// process ends (static objects, atexit handlers): the host calls of such destructors run.
namespace {
QUVCU_KERNEL void reverse_in_block_kf(int* x) {
    __shared__ int s[64];
    s[threadIdx.x] = x[threadIdx.x];
    __syncthreads();
    x[threadIdx.x] = s[blockDim.x - 1 - threadIdx.x];
}
// Reverses 64 values with a one-block barrier kernel, on the calling thread.
bool reversed_on_device() {
    std::vector<int> h(64);
    for (int i = 0; i < 64; ++i) h[static_cast<std::size_t>(i)] = i;
    int* d = nullptr;
    if (cudaMalloc(&d, h.size() * sizeof(int)) != cudaSuccess) return false;
    cudaMemcpy(d, h.data(), h.size() * sizeof(int), cudaMemcpyHostToDevice);
    quvcuda::launch(reverse_in_block_kf, 1, 64, d);
    const cudaError_t e = cudaGetLastError();
    cudaMemcpy(h.data(), d, h.size() * sizeof(int), cudaMemcpyDeviceToHost);
    cudaFree(d);
    bool ok = e == cudaSuccess;
    for (int i = 0; i < 64; ++i) ok = ok && h[static_cast<std::size_t>(i)] == 63 - i;
    return ok;
}
struct launches_when_destroyed {
    bool* ok = nullptr;
    ~launches_when_destroyed() { *ok = reversed_on_device(); }
};
}  // namespace

TEST(HostRuntime, LaunchesFromDestructorsAtThreadAndProcessExitRun) {
    bool ok = false;
    std::thread t([&ok] {
        thread_local launches_when_destroyed late;  // made before the thread's first launch
        late.ok = &ok;
        EXPECT_TRUE(reversed_on_device());
    });
    t.join();
    EXPECT_TRUE(ok);
    EXPECT_EXIT(
        {
            (void)reversed_on_device();
            std::atexit([] { std::_Exit(reversed_on_device() ? 7 : 8); });
            std::exit(0);
        },
        ::testing::ExitedWithCode(7), "");
}

namespace {
QUVCU_KERNEL void count_kf(int* hits, unsigned* dims, int n) {
    unsigned i0 = blockIdx.x * blockDim.x + threadIdx.x;
    if (static_cast<int>(i0) < n) hits[i0] += 1;
    if (i0 == 0) {
        dims[0] = blockDim.x;
        dims[1] = gridDim.x;
    }
}
QUVCU_KERNEL void byvalue_kf(int k, int* out) {
    unsigned i0 = blockIdx.x * blockDim.x + threadIdx.x;
    k += static_cast<int>(i0);  // each thread owns its copy of k
    out[i0] = k;
}
// Thread 0 of block 0 marks that the grid ran (one writer: no race for the race check).
QUVCU_KERNEL void mark_kf(int* flag) {
    if ((blockIdx.x | threadIdx.x) == 0) *flag = 1;
}
}  // namespace

TEST(HostRuntime, LaunchRunsEveryThreadOfEveryBlockOnce) {
    for (int threads : {1, 0}) {  // serial, then the default pool
        host::set_num_threads(threads);
        const int nb = 37, nt = 129, n = nb * nt;
        qtest::device_vector<int> hits(std::vector<int>(n, 0));
        qtest::device_vector<unsigned> dims(std::vector<unsigned>(2, 0));
        quvcuda::launch(count_kf, nb, nt, hits.ptr, dims.ptr, n);
        EXPECT_EQ(cudaDeviceSynchronize(), cudaSuccess);
        EXPECT_EQ(cudaGetLastError(), cudaSuccess);
        EXPECT_EQ(hits.download(), std::vector<int>(n, 1));
        EXPECT_EQ(dims.download(), (std::vector<unsigned>{129, 37}));
    }
    host::set_num_threads(0);
    EXPECT_GE(host::num_threads(), 1);
}

TEST(HostRuntime, KernelArgumentsArePassedByValueToEachThread) {
    qtest::device_vector<int> out(8);
    quvcuda::launch(byvalue_kf, 2, 4, 100, out.ptr);
    EXPECT_EQ(out.download(), (std::vector<int>{100, 101, 102, 103, 104, 105, 106, 107}));
}

TEST(HostRuntime, InvalidGridsAreRefusedAndDoNotRun) {
    struct grid {
        long long blocks, threads;
    } grids[] = {{0, 1}, {1, 0}, {1, 1025}, {-1, 32}, {4, -5}, {2147483648LL, 1}};
    qtest::device_vector<int> flag(std::vector<int>{0});
    for (const grid& g : grids) {
        if (g.blocks <= 2147483647LL) {
            quvcuda::launch(mark_kf, static_cast<int>(g.blocks), static_cast<int>(g.threads), flag.ptr);
        } else {
            host::launch_grid(g.blocks, g.threads, [](void*, unsigned) { FAIL() << "ran"; }, nullptr);
        }
        EXPECT_EQ(cudaDeviceSynchronize(), cudaSuccess);
        EXPECT_EQ(cudaGetLastError(), cudaErrorInvalidConfiguration) << g.blocks << " x " << g.threads;
    }
    EXPECT_EQ(flag.download()[0], 0);
    quvcuda::launch(mark_kf, 1, 1024, flag.ptr);  // the largest block is fine
    EXPECT_EQ(cudaGetLastError(), cudaSuccess);
    EXPECT_EQ(flag.download()[0], 1);
}

TEST(HostRuntime, FaultInjectionFailsTheNthFollowingCall) {
    void* p[3] = {};
    host::fail_nth(host::op::malloc, 2);
    long calls0 = host::call_count(host::op::malloc);
    EXPECT_EQ(cudaMalloc(&p[0], 8), cudaSuccess);
    EXPECT_EQ(cudaMalloc(&p[1], 8), cudaErrorMemoryAllocation);
    EXPECT_EQ(cudaGetLastError(), cudaErrorMemoryAllocation);
    EXPECT_EQ(cudaMalloc(&p[2], 8), cudaSuccess);
    EXPECT_EQ(host::call_count(host::op::malloc), calls0 + 3);
    int v = 5, w = 0;
    host::fail_nth(host::op::memcpy, 1);
    EXPECT_EQ(cudaMemcpy(p[0], &v, sizeof v, cudaMemcpyHostToDevice), cudaErrorInvalidValue);
    EXPECT_EQ(cudaMemcpy(p[0], &v, sizeof v, cudaMemcpyHostToDevice), cudaSuccess);
    EXPECT_EQ(cudaMemcpy(&w, p[0], sizeof w, cudaMemcpyDeviceToHost), cudaSuccess);
    EXPECT_EQ(w, 5);
    host::fail_nth(host::op::launch, 1);
    quvcuda::launch(mark_kf, 1, 1, static_cast<int*>(p[0]));
    EXPECT_EQ(cudaGetLastError(), cudaErrorLaunchFailure);
    EXPECT_EQ(cudaMemcpy(&w, p[0], sizeof w, cudaMemcpyDeviceToHost), cudaSuccess);
    EXPECT_EQ(w, 5);  // the failed launch did not run
    host::fail_nth(host::op::malloc, 1);
    host::fail_nth(host::op::malloc, 0);  // cancelled
    void* q = nullptr;
    EXPECT_EQ(cudaMalloc(&q, 8), cudaSuccess);
    for (void* x : {p[0], p[2], q}) {
        EXPECT_EQ(cudaFree(x), cudaSuccess);
    }
    (void)cudaGetLastError();
}
