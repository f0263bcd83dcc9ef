// SPDX-License-Identifier: Apache-2.0
// assert and __trap() in kernels: the launch fails, the device stays poisoned until
// cudaDeviceReset, and the next launch after the reset works. The first tests hold on a GPU
// as well; the rest check what the host runtime prints, and assert outside kernels.
#undef NDEBUG  // these tests are about assert: it must mean something in every build type
#include <cassert>

#include "helpers.hpp"

#include <quvcuda/platform.hpp>

#include <string>

namespace {

// An assert that holds for threads below `good` and fails for the rest, on kAssertLine.
[[maybe_unused]] constexpr int kAssertLine = __LINE__ + 3;
QUVCU_KERNEL void check_below_kf(int* out, int good) {
    const int i = static_cast<int>(blockIdx.x * blockDim.x + threadIdx.x);
    assert(i < good);
    out[i] = i + 1;
}

QUVCU_KERNEL void trap_at_kf(int* out, int at) {
    const int i = static_cast<int>(blockIdx.x * blockDim.x + threadIdx.x);
    if (i == at) __trap();
    out[i] = i + 1;
}

QUVCU_KERNEL void write_kf(int* out) { out[threadIdx.x] = 7; }

// After a kernel poisoned the device: every call reports `want` until cudaDeviceReset, and a
// launch after the reset runs.
void expect_poisoned_until_reset(cudaError_t want) {
    EXPECT_EQ(cudaDeviceSynchronize(), want);
    EXPECT_EQ(cudaGetLastError(), want);
    EXPECT_EQ(cudaGetLastError(), want);  // not cleared
    int* d = nullptr;
    EXPECT_EQ(cudaMalloc(&d, 16), want);
    ASSERT_EQ(cudaDeviceReset(), cudaSuccess);
    EXPECT_EQ(cudaGetLastError(), cudaSuccess);
    qtest::device_vector<int> v(4);
    ASSERT_NE(v.ptr, nullptr);
    quvcuda::launch(write_kf, 1, 4, v.ptr);
    EXPECT_EQ(cudaDeviceSynchronize(), cudaSuccess);
    EXPECT_EQ(v.download(), std::vector<int>(4, 7));
}

}  // namespace

TEST(DeviceAssert, PassingAssertsCostNothing) {
    qtest::device_vector<int> v(64);
    quvcuda::launch(check_below_kf, 2, 32, v.ptr, 64);
    ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
    EXPECT_EQ(v.download()[63], 64);
}

TEST(DeviceAssert, AFailedAssertPoisonsTheDevice) {
    {
        qtest::device_vector<int> v(64);
        quvcuda::launch(check_below_kf, 2, 32, v.ptr, 40);
        expect_poisoned_until_reset(cudaErrorAssert);
        v.ptr = nullptr;  // gone with the reset
    }
    EXPECT_STREQ(cudaGetErrorString(cudaErrorAssert), "device-side assert triggered");
}

TEST(DeviceTrap, ATrapPoisonsTheDevice) {
    qtest::device_vector<int> v(64);
    quvcuda::launch(trap_at_kf, 2, 32, v.ptr, 33);
    expect_poisoned_until_reset(cudaErrorLaunchFailure);
    v.ptr = nullptr;
    EXPECT_STREQ(cudaGetErrorString(cudaErrorLaunchFailure), "unspecified launch failure");
}

#if !QUVCUDA_BACKEND_CUDA

namespace host = quvcuda::host;

namespace {

// Runs f and returns what it printed to standard error.
template <class F>
std::string capture_stderr(F&& f) {
    std::fflush(stderr);
    ::testing::internal::CaptureStderr();
    f();
    std::fflush(stderr);
    return ::testing::internal::GetCapturedStderr();
}

std::size_t count_of(const std::string& text, const std::string& part) {
    std::size_t n = 0;
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
}

// The same after a barrier: the block's threads run on fibers.
QUVCU_KERNEL void check_after_barrier_kf(int* out, int good) {
    const int i = static_cast<int>(blockIdx.x * blockDim.x + threadIdx.x);
    __syncthreads();
    assert(i < good);
    out[i] = i + 1;
}

// A kernel compiled where NDEBUG was defined: its assert does nothing.
#define NDEBUG
#include <cassert>
QUVCU_KERNEL void unchecked_kf(int* out) {
    assert(threadIdx.x > 1000);
    out[threadIdx.x] = 3;
}
#undef NDEBUG
#include <cassert>

}  // namespace

// Each failing thread prints its line, with its block and thread, in the order of a serial
// run; the threads that pass do their work, in the failing block too. Every shape of block
// is run: threads run directly, and on fibers after a barrier.
TEST(DeviceAssert, EachFailingThreadPrintsItsLine) {
    host::set_num_threads(1);
    struct row {
        const char* what;
        int blocks, threads, good;
        std::size_t lines;
    } rows[] = {
        {"one thread of one block", 1, 8, 7, 1},
        {"the second block's last three", 2, 32, 61, 3},
        {"a whole block", 3, 16, 16, 16},
    };
    for (const bool barrier : {false, true}) {
        for (const row& r : rows) {
            const int n = r.blocks * r.threads;
            qtest::device_vector<int> v(static_cast<std::size_t>(n));
            ASSERT_EQ(cudaMemset(v.ptr, 0, n * sizeof(int)), cudaSuccess);
            const std::string err = capture_stderr([&] {
                if (barrier) quvcuda::launch(check_after_barrier_kf, r.blocks, r.threads, v.ptr, r.good);
                else quvcuda::launch(check_below_kf, r.blocks, r.threads, v.ptr, r.good);
            });
            EXPECT_EQ(count_of(err, "Assertion `i < good` failed."), r.lines) << r.what << "\n" << err;
            const std::string where = "block: [" + std::to_string(r.good / r.threads) + ",0,0], thread: [" +
                                      std::to_string(r.good % r.threads) + ",0,0] Assertion `i < good` failed.\n";
            // The line of the first failing thread: file, line, the function as the compiler
            // names it, then the thread.
            const std::size_t at = err.find(where);
            ASSERT_NE(at, std::string::npos) << r.what << "\n" << err;
            const std::size_t begin = err.rfind('\n', at) == std::string::npos ? 0 : err.rfind('\n', at) + 1;
            const std::string line = err.substr(begin, at + where.size() - begin);
            if (!barrier) {
                EXPECT_NE(line.find("test_host_trap.cu:" + std::to_string(kAssertLine) + ": "), std::string::npos)
                    << line;
                EXPECT_NE(line.find("check_below_kf(int"), std::string::npos) << line;
                EXPECT_EQ(line.substr(line.size() - where.size() - 2, 2), ": ") << line;
            }
            EXPECT_EQ(err.find("kernel launch failed"), std::string::npos) << err;
            EXPECT_EQ(cudaDeviceSynchronize(), cudaErrorAssert);
            host::clear_sticky_faults();
            (void)cudaGetLastError();
            const std::vector<int> h = v.download();
            // The grid stops after the failing block.
            for (int i = 0; i < n; ++i) EXPECT_EQ(h[i], i < r.good ? i + 1 : 0) << r.what << " " << i;
        }
    }
    host::set_num_threads(0);
}

// Blocks that run in parallel: a failing thread in each prints once; the launch reports
// cudaErrorAssert once, sticky.
TEST(DeviceAssert, ParallelBlocksReportOnce) {
    host::set_num_threads(4);
    qtest::device_vector<int> v(8 * 64);
    const std::string err = capture_stderr([&] { quvcuda::launch(check_below_kf, 8, 64, v.ptr, 8 * 64 - 1); });
    EXPECT_EQ(count_of(err, "Assertion `i < good` failed."), 1u) << err;
    EXPECT_NE(err.find("block: [7,0,0], thread: [63,0,0]"), std::string::npos) << err;
    EXPECT_EQ(cudaGetLastError(), cudaErrorAssert);
    EXPECT_EQ(cudaStreamSynchronize(0), cudaErrorAssert);
    host::clear_sticky_faults();
    (void)cudaGetLastError();
    host::set_num_threads(0);
}

TEST(DeviceAssert, NdebugAtTheIncludeMakesItNothing) {
    qtest::device_vector<int> v(4);
    quvcuda::launch(unchecked_kf, 1, 4, v.ptr);
    EXPECT_EQ(cudaDeviceSynchronize(), cudaSuccess);
    EXPECT_EQ(v.download(), std::vector<int>(4, 3));
}

TEST(DeviceAssert, OutsideKernelsItIsTheCLibrarys) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(assert(1 + 1 == 3), "Assertion `1 \\+ 1 == 3' failed");
    EXPECT_DEATH(__trap(), "__trap\\(\\) called outside a kernel");
}

// A trap ends its block there (the threads after it do not run) and tells the launch's
// report which thread it was.
TEST(DeviceTrap, ReportsTheTrappingThread) {
    host::set_num_threads(1);
    qtest::device_vector<int> v(64);
    ASSERT_EQ(cudaMemset(v.ptr, 0, 64 * sizeof(int)), cudaSuccess);
    const std::string err = capture_stderr([&] { quvcuda::launch(trap_at_kf, 2, 32, v.ptr, 5); });
    EXPECT_NE(err.find("block (0,0,0): thread (5,0,0) called __trap()"), std::string::npos) << err;
    EXPECT_EQ(cudaDeviceSynchronize(), cudaErrorLaunchFailure);
    // Sticky: a later launch is refused with it, even once the thread's last error is read.
    EXPECT_EQ(cudaGetLastError(), cudaErrorLaunchFailure);
    quvcuda::launch(write_kf, 1, 4, v.ptr);
    EXPECT_EQ(cudaGetLastError(), cudaErrorLaunchFailure);
    host::clear_sticky_faults();
    (void)cudaGetLastError();
    const std::vector<int> h = v.download();
    for (int i = 0; i < 64; ++i) EXPECT_EQ(h[i], i < 5 ? i + 1 : 0) << i;
    host::set_num_threads(0);
}

#endif  // !QUVCUDA_BACKEND_CUDA
