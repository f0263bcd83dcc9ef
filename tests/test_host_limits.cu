// SPDX-License-Identifier: Apache-2.0
// Host runtime at its edges: launches from device code, fiber stack sizes, kernels that
// swallow the runtime's abort, the stack every device thread gets. Each case ends in a
// documented error, and the next correct launch works.
#include "helpers.hpp"

#include <quvcuda/host/launch.hpp>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <algorithm>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

using qtest::device_vector;
namespace host = quvcuda::host;

namespace {

cudaError_t finish() {
    const cudaError_t sync = cudaDeviceSynchronize();
    const cudaError_t last = cudaGetLastError();
    return sync != cudaSuccess ? sync : last;
}

// ---- Launches from inside a running kernel ----

__global__ void leaf_kf(int* out) { atomicAdd(out + 1, 1); }

// Every thread launches; each records what its launch gave and counts itself.
__global__ void launching_kf(int* out) {
    (void)cudaGetLastError();
    quvcuda::launch(leaf_kf, 1, 1, out);
    if (cudaGetLastError() == cudaErrorNotSupported) atomicAdd(out + 2, 1);
    atomicAdd(out, 1);
}
__global__ void launching_barrier_kf(int* out) {
    __syncthreads();
    launching_kf(out);
    __syncthreads();
}

TEST(HostLimits, AKernelThatLaunchesIsRefusedAndGoesOn) {
#if QUVCUDA_RACECHECK
    GTEST_SKIP() << "under the race check, runtime calls from device threads (cudaGetLastError) share the OS "
                    "thread's error state and are reported as races";
#endif
    const struct {
        const char* name;
        void (*kernel)(int*);
        int blocks, threads, workers;
    } cases[] = {{"one thread", launching_kf, 1, 1, 0},
                 {"direct threads, parallel blocks", launching_kf, 4, 32, 0},
                 {"barrier, parallel blocks", launching_barrier_kf, 4, 32, 0},
                 {"barrier, serial grid", launching_barrier_kf, 3, 8, 1}};
    for (const auto& c : cases) {
        host::set_num_threads(c.workers);
        device_vector<int> out(std::vector<int>{0, 0, 0});
        ::testing::internal::CaptureStderr();
        quvcuda::launch(c.kernel, c.blocks, c.threads, out.ptr);
        const cudaError_t e = finish();
        const std::string err = ::testing::internal::GetCapturedStderr();
        const int n = c.blocks * c.threads;
        EXPECT_EQ(e, cudaSuccess) << c.name << ": the outer launch is not failed";
        EXPECT_EQ(out.download(), (std::vector<int>{n, 0, n})) << c.name;
        EXPECT_NE(err.find("kernels cannot launch kernels (cudaErrorNotSupported)"), std::string::npos) << c.name << ": " << err;
        quvcuda::launch(leaf_kf, 2, 2, out.ptr);
        EXPECT_EQ(finish(), cudaSuccess) << c.name;
        EXPECT_EQ(out.download()[1], 4) << c.name << ": the next launch runs";
    }
    host::set_num_threads(0);
}

// ---- Fiber stack sizes ----

TEST(HostLimits, FiberStackSizesThatCannotBeMappedAreRefused) {
    const std::size_t before = host::fiber_stack_size();
    const struct {
        std::size_t bytes;
        bool taken;
    } cases[] = {{~std::size_t(0), false},
                 {~std::size_t(0) - 1, false},
                 {~std::size_t(0) - 4095, false},
                 {host::max_fiber_stack_size + 1, false},
                 {host::max_fiber_stack_size, true},
                 {1, true},
                 {0, true}};
    for (const auto& c : cases) {
        EXPECT_EQ(host::set_fiber_stack_size(c.bytes), c.taken) << c.bytes;
        if (!c.taken) {
            EXPECT_EQ(host::fiber_stack_size(), before) << c.bytes << ": the size is kept";
        }
        host::set_fiber_stack_size(0);
    }
    device_vector<int> out(std::vector<int>{0, 0, 0});
    EXPECT_FALSE(host::set_fiber_stack_size(~std::size_t(0) - 1));
    quvcuda::launch(leaf_kf, 2, 64, out.ptr);
    EXPECT_EQ(finish(), cudaSuccess);
    EXPECT_EQ(out.download()[1], 128);
}

// ---- Kernels that swallow the runtime's abort ----

// Threads 0 and 1 wait at different barriers, which fails the block; the kernel catches
// the abort and waits again (or goes on to the end).
__global__ void swallow_kf(int* out, int again) {
    try {
        if (threadIdx.x == 1) {
            __syncthreads();
        } else {
            __syncthreads();
        }
    } catch (...) {
        atomicAdd(out, 1);
    }
    if (again != 0) {
        try {
            __syncthreads();
        } catch (...) {
            atomicAdd(out + 1, 1);
        }
        for (int k = 0; k < again; ++k) {
            try {
                (void)__ballot_sync(0xffffffffu, 1);
            } catch (...) {
            }
        }
    }
}

__global__ void sum_barrier_kf(int* out) {
    __shared__ int s[64];
    s[threadIdx.x] = static_cast<int>(threadIdx.x);
    __syncthreads();
    if (threadIdx.x == 0) {
        int t = 0;
        for (unsigned k = 0; k < blockDim.x; ++k) t += s[k];
        out[2 + blockIdx.x] = t;
    }
}

TEST(HostLimits, AKernelThatSwallowsTheAbortLeavesTheNextLaunchWhole) {
    const struct {
        const char* name;
        int again, workers;
    } cases[] = {{"catches and ends", 0, 1}, {"catches and waits again", 1, 1}, {"catches, waits, votes", 3, 1},
                 {"catches and waits again, parallel", 1, 0}};
    for (const auto& c : cases) {
        host::set_num_threads(c.workers);
        device_vector<int> out(std::vector<int>(6, 0));
        ::testing::internal::CaptureStderr();
        quvcuda::launch(swallow_kf, 2, 4, out.ptr, c.again);
        const cudaError_t e = finish();
        const std::string err = ::testing::internal::GetCapturedStderr();
        EXPECT_EQ(e, cudaErrorLaunchFailure) << c.name;
        EXPECT_NE(err.find("waits at __syncthreads"), std::string::npos) << c.name << ": " << err;
        ::testing::internal::CaptureStderr();
        quvcuda::launch(sum_barrier_kf, 4, 64, out.ptr);
        const cudaError_t next = finish();
        const std::string err2 = ::testing::internal::GetCapturedStderr();
        EXPECT_EQ(next, cudaSuccess) << c.name << ": " << err2;
        const std::vector<int> got = out.download();
        EXPECT_EQ(std::vector<int>(got.begin() + 2, got.end()), std::vector<int>(4, 64 * 63 / 2)) << c.name;
    }
    host::set_num_threads(0);
}

// ---- One stack for every device thread ----

// Thread 3 needs about 100 KiB of stack (the frame is used at its lowest bytes, as the
// guard page is met first: frames grow page by page); the others little.
__attribute__((noinline)) __device__ int deep_frame(int k) {
    volatile char frame[100 * 1024];
    frame[k] = 1;
    return frame[k];
}
__global__ void deep_kf(int* out, int barrier) {
    if (barrier != 0) __syncthreads();
    if (threadIdx.x == 3) atomicAdd(out, deep_frame(static_cast<int>(blockIdx.x)));
}

// With or without a barrier, serial or parallel: the thread gets the stack the size asks
// for, or overflows it with the line.
TEST(HostLimits, EveryDeviceThreadGetsTheFiberStackSize) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const std::size_t roomy = 256 * 1024 + (qtest::sanitized ? 256 * 1024 : 0);
    const struct {
        int barrier, workers, blocks;
    } cases[] = {{0, 1, 1}, {1, 1, 1}, {0, 0, 4}, {1, 0, 4}};
    for (const auto& c : cases) {
        const std::string name = std::string(c.barrier ? "barrier" : "no barrier") + (c.workers == 1 ? ", serial" : ", parallel");
        host::set_num_threads(c.workers);
        host::set_fiber_stack_size(roomy);
        device_vector<int> out(std::vector<int>{0});
        quvcuda::launch(deep_kf, c.blocks, 8, out.ptr, c.barrier);
        EXPECT_EQ(finish(), cudaSuccess) << name;
        EXPECT_EQ(out.download()[0], c.blocks) << name;
        EXPECT_DEATH(
            {
                host::set_fiber_stack_size(64 * 1024);
                quvcuda::launch(deep_kf, c.blocks, 8, out.ptr, c.barrier);
                (void)cudaDeviceSynchronize();
            },
            "device thread \\(3,0,0\\) of block \\([0-3],0,0\\) overflowed its fiber stack of 65536 bytes")
            << name;
    }
    host::set_fiber_stack_size(0);
    host::set_num_threads(0);
}

// ---- The process's fiber stacks ----

__global__ void count_barrier_kf(int* out) {
    __syncthreads();
    atomicAdd(out, 1);
}

// A bound on the fiber stacks of the whole process: blocks that would pass it fail with a
// line naming it, from any host thread; pools go with their threads; later launches work.
TEST(HostLimits, FiberStacksStayWithinTheProcesssBound) {
    host::set_num_threads(2);
    device_vector<int> out(std::vector<int>{0});
    quvcuda::launch(count_barrier_kf, 2, 64, out.ptr);  // this thread's pools, made up front
    ASSERT_EQ(finish(), cudaSuccess);
    const std::size_t held = host::live_fiber_stacks();
    const struct {
        const char* name;
        std::size_t bound;
        int host_threads, threads_per_block;
        bool all_fail;
    } cases[] = {{"a block larger than the bound", held + 32, 1, 128, true},
                 {"4 host threads, room for about one", held + 140, 4, 128, false},
                 {"8 host threads, room for none", held, 8, 64, true}};
    for (const auto& c : cases) {
        // The workers the OpenMP runtime keeps for later teams may hold stacks of the case
        // before: no block makes more while the count is above the bound.
        const std::size_t before = host::live_fiber_stacks();
        host::set_max_fiber_stacks(c.bound);
        std::atomic<int> failed{0}, passed{0};
        std::atomic<bool> bound_named{true};
        std::vector<std::thread> threads;
        ::testing::internal::CaptureStderr();
        for (int t = 0; t < c.host_threads; ++t)
            threads.emplace_back([&] {
                quvcuda::launch(count_barrier_kf, 2, c.threads_per_block, out.ptr);
                const cudaError_t e = finish();
                (e == cudaSuccess ? passed : failed)++;
                if (e != cudaSuccess && e != cudaErrorLaunchFailure) bound_named = false;
            });
        for (std::thread& t : threads) t.join();
        const std::string err = ::testing::internal::GetCapturedStderr();
        EXPECT_TRUE(bound_named.load()) << c.name;
        EXPECT_EQ(err.find("quvcuda::host::max_fiber_stacks") != std::string::npos, failed > 0) << c.name << ": " << err;
        EXPECT_EQ(failed + passed, c.host_threads) << c.name;
        if (c.all_fail) {
            EXPECT_EQ(passed.load(), 0) << c.name;
        } else {
            EXPECT_GE(failed.load(), 1) << c.name;
        }
        // Whatever the OpenMP runtime does with the ended threads' workers (ends them, or
        // keeps them for later teams), the stacks stay within the bound.
        EXPECT_LE(host::live_fiber_stacks(), std::max(c.bound, before)) << c.name;
        host::set_max_fiber_stacks(0);
        quvcuda::launch(count_barrier_kf, 2, 64, out.ptr);
        EXPECT_EQ(finish(), cudaSuccess) << c.name;
    }
    host::set_max_fiber_stacks(held + 16);
    ::testing::internal::CaptureStderr();
    quvcuda::launch(count_barrier_kf, 1, 1024, out.ptr);
    EXPECT_EQ(finish(), cudaErrorLaunchFailure);
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("fiber stacks, its most (" + std::to_string(held + 16) + ", quvcuda::host::max_fiber_stacks)"),
              std::string::npos)
        << err;
    host::set_max_fiber_stacks(0);
    host::set_num_threads(0);
}

// ---- fork() ----

__global__ void index_kf(int* out) { out[blockIdx.x * blockDim.x + threadIdx.x] = static_cast<int>(blockIdx.x); }

// After parallel launches, a child of fork() runs its launches (parallel ones too) serially
// and gets their results; the parent goes on in parallel.
TEST(HostLimits, AForkedChildLaunches) {
#if QUVCUDA_RACECHECK
    GTEST_SKIP() << "under the race check, ThreadSanitizer does not carry the parent's fibers' order into a forked child";
#endif
    const struct {
        const char* name;
        int workers, blocks;
        bool barrier;
    } cases[] = {{"8 blocks", 4, 8, false}, {"8 blocks with a barrier", 4, 8, true}, {"default workers", 0, 16, false}};
    for (const auto& c : cases) {
        host::set_num_threads(c.workers);
        const int n = c.blocks * 32;
        device_vector<int> out(static_cast<std::size_t>(n));
        quvcuda::launch(index_kf, c.blocks, 32, out.ptr);
        ASSERT_EQ(finish(), cudaSuccess) << c.name;
        std::fflush(nullptr);
        const pid_t pid = fork();
        ASSERT_NE(pid, -1);
        if (pid == 0) {
            alarm(30);  // a hang ends the child
            if (c.barrier) quvcuda::launch(count_barrier_kf, c.blocks, 32, out.ptr);
            quvcuda::launch(index_kf, c.blocks, 32, out.ptr);
            const bool ok = finish() == cudaSuccess && out.download()[n - 1] == c.blocks - 1 && host::num_threads() == 1;
            std::_Exit(ok ? 0 : 1);
        }
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << c.name << ": status " << status;
        quvcuda::launch(index_kf, c.blocks, 32, out.ptr);
        EXPECT_EQ(finish(), cudaSuccess) << c.name;
    }
    host::set_num_threads(0);
}

// ---- Boolean environment variables ----

TEST(HostLimits, BooleanEnvironmentVariablesTakeTheUsualSpellingsOnly) {
    const struct {
        const char* text;
        int value;  // -1: refused
    } cases[] = {{"1", 1},      {"0", 0},     {"true", 1},  {"FALSE", 0}, {"On", 1},  {"off", 0},
                 {"YES", 1},    {"no", 0},    {"", -1},     {"2", -1},    {"y", -1},  {"enable", -1},
                 {" 1", -1},    {"true ", -1}, {"01", -1},  {"nope", -1}};
    for (const auto& c : cases) {
        bool v = c.value != 1;
        EXPECT_EQ(host::parse_flag(c.text, &v), c.value >= 0) << '"' << c.text << '"';
        if (c.value >= 0) {
            EXPECT_EQ(v, c.value == 1) << '"' << c.text << '"';
        }
        setenv("QUVCUDA_TEST_FLAG", c.text, 1);
        for (bool fallback : {false, true}) {
            ::testing::internal::CaptureStderr();
            const bool got = host::environment_flag("QUVCUDA_TEST_FLAG", fallback);
            const std::string err = ::testing::internal::GetCapturedStderr();
            EXPECT_EQ(got, c.value >= 0 ? c.value == 1 : fallback) << '"' << c.text << '"';
            if (c.value >= 0) {
                EXPECT_EQ(err, "") << '"' << c.text << '"';
            } else {
                EXPECT_EQ(err, std::string("quvcuda host runtime: QUVCUDA_TEST_FLAG=\"") + c.text +
                                   "\" is not a boolean (1/0, true/false, on/off, yes/no, in any case): taken as " +
                                   (fallback ? "on" : "off") + "\n");
            }
        }
    }
    unsetenv("QUVCUDA_TEST_FLAG");
    EXPECT_TRUE(host::environment_flag("QUVCUDA_TEST_FLAG", true));
    EXPECT_FALSE(host::parse_flag(nullptr, nullptr));
}

}  // namespace
