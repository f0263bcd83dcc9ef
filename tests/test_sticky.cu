// SPDX-License-Identifier: Apache-2.0
// Sticky device faults: the host runtime's model (an illegal address that poisons the device
// until cudaDeviceReset) and a sweep over every device-touching library operation with the
// fault at each of its launch points and before it starts.
#include "helpers.hpp"
#include "registry_sweeps.hpp"

#include <quvcuda/quvcuarray.hpp>
#include <quvcuda/quvcuarray_dops.hpp>
#include <quvcuda/quvcurarray.hpp>
#include <quvcuda/quvcu_cudafunctions.hpp>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace host = quvcuda::host;
using namespace quvcuda;

namespace {

const std::string sticky_text = "an illegal memory access was encountered";

std::atomic<int> g_runs{0};
QUVCU_KERNEL void count_kf() { g_runs.fetch_add(1); }

void poison() {
    host::fail_nth(host::op::launch_sticky, 1);
    quvcuda::launch(count_kf, 1, 1);
    host::clear_faults();
}

}  // namespace

TEST(StickyFault, PoisonsTheDeviceUntilReset) {
    EXPECT_STREQ(cudaGetErrorString(cudaErrorIllegalAddress), sticky_text.c_str());
    EXPECT_STREQ(cudaGetErrorName(cudaErrorIllegalAddress), "cudaErrorIllegalAddress");
    host::set_device_count(2);
    int* d = nullptr;
    ASSERT_EQ(cudaMalloc(&d, 16), cudaSuccess);
    const std::size_t live = host::live_allocations();
    const int runs0 = g_runs.load();
    const long calls0 = host::call_count(host::op::launch_sticky);
    const long launches0 = host::call_count(host::op::launch);
    host::fail_nth(host::op::launch_sticky, 2);
    quvcuda::launch(count_kf, 1, 1);
    EXPECT_EQ(cudaGetLastError(), cudaSuccess);
    quvcuda::launch(count_kf, 1, 1);  // poisons the device and does not run
    EXPECT_EQ(host::call_count(host::op::launch_sticky), calls0 + 2);
    EXPECT_EQ(host::call_count(host::op::launch) - launches0, 2);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(cudaGetLastError(), cudaErrorIllegalAddress);  // never cleared
        EXPECT_EQ(cudaPeekAtLastError(), cudaErrorIllegalAddress);
    }
    int v = 0, w = 0;
    void* p = nullptr;
    EXPECT_EQ(cudaMalloc(&p, 8), cudaErrorIllegalAddress);
    EXPECT_EQ(cudaMemcpy(&v, d, sizeof v, cudaMemcpyDeviceToHost), cudaErrorIllegalAddress);
    EXPECT_EQ(cudaMemcpy(&v, &w, sizeof v, cudaMemcpyHostToHost), cudaErrorIllegalAddress);
    EXPECT_EQ(cudaDeviceSynchronize(), cudaErrorIllegalAddress);
    quvcuda::launch(count_kf, 4, 8);
    EXPECT_EQ(cudaFree(d), cudaErrorIllegalAddress);
    EXPECT_EQ(host::live_allocations(), live);  // nothing was freed
    EXPECT_EQ(g_runs.load(), runs0 + 1);        // only the first launch ran

    // The error belongs to the device: another thread sees it there, not on device 1.
    cudaError_t there = cudaSuccess, elsewhere = cudaErrorLaunchFailure;
    std::thread t([&] {
        there = cudaGetLastError();
        cudaSetDevice(1);
        void* q = nullptr;
        elsewhere = cudaMalloc(&q, 8);
        cudaFree(q);
    });
    t.join();
    EXPECT_EQ(there, cudaErrorIllegalAddress);
    EXPECT_EQ(elsewhere, cudaSuccess);

    EXPECT_EQ(cudaDeviceReset(), cudaSuccess);
    EXPECT_EQ(cudaGetLastError(), cudaSuccess);
    EXPECT_FALSE(host::is_device_range(d, 16));  // destroyed by the reset
    EXPECT_EQ(host::live_allocations(), live - 1);
    qtest::device_vector<int> fresh(std::vector<int>{5});
    quvcuda::launch(count_kf, 1, 1);
    EXPECT_EQ(cudaGetLastError(), cudaSuccess);
    EXPECT_EQ(g_runs.load(), runs0 + 2);
    EXPECT_EQ(fresh.download()[0], 5);
    host::set_device_count(1);
}

// Page-locked memory, streams and events belong to the device as well: making or freeing
// them fails on a poisoned device (and on one that no longer exists), and the reset frees
// what was made before the fault.
TEST(StickyFault, PinnedStreamAndEventCallsFailOnAPoisonedDevice) {
    void* before = nullptr;
    ASSERT_EQ(cudaMallocHost(&before, 64), cudaSuccess);
    const std::size_t pinned = host::pinned_allocations();
    const auto calls_fail_with = [&](cudaError_t want) {
        void* p = nullptr;
        cudaStream_t s = nullptr;
        cudaEvent_t e = nullptr;
        EXPECT_EQ(cudaMallocHost(&p, 64), want);
        EXPECT_EQ(cudaFreeHost(before), want);
        EXPECT_EQ(cudaStreamCreate(&s), want);
        EXPECT_EQ(cudaStreamCreateWithFlags(&s, cudaStreamNonBlocking), want);
        EXPECT_EQ(cudaEventCreate(&e), want);
        EXPECT_EQ(cudaEventCreateWithFlags(&e, cudaEventDisableTiming), want);
        EXPECT_EQ(p, nullptr);
        EXPECT_EQ(s, nullptr);
        EXPECT_EQ(e, nullptr);
        EXPECT_EQ(host::pinned_allocations(), pinned);  // nothing made, nothing freed
    };
    poison();
    calls_fail_with(cudaErrorIllegalAddress);
    host::set_device_count(2);
    ASSERT_EQ(cudaSetDevice(1), cudaSuccess);
    host::set_device_count(1);
    calls_fail_with(cudaErrorInvalidDevice);
    ASSERT_EQ(cudaSetDevice(0), cudaSuccess);
    EXPECT_EQ(cudaDeviceReset(), cudaSuccess);
    EXPECT_EQ(host::pinned_allocations(), pinned - 1);  // the reset freed the earlier block
    EXPECT_EQ(cudaGetLastError(), cudaSuccess);
}

// cuda_errortrap cannot clear a sticky error: each call prints the line and returns 1.
TEST(StickyFault, ErrorTrapReportsItEveryTime) {
    poison();
    for (int i = 0; i < 3; ++i) {
        int r = 0;
        EXPECT_EQ(qtest::capture_stdout([&] { r = cuda_errortrap("trap"); }), "trap :" + sticky_text + "\n");
        EXPECT_EQ(r, 1);
    }
    EXPECT_EQ(cudaDeviceReset(), cudaSuccess);
    int r = 1;
    EXPECT_EQ(qtest::capture_stdout([&] { r = cuda_errortrap("trap"); }), "");
    EXPECT_EQ(r, 0);
}

// ---- The sweep ----

// Every device-touching operation (tests/device_ops.hpp) with the device poisoned before it
// starts and at each of its launches: the failure is reported as documented, the device
// stays poisoned until the reset, and nothing is left allocated after it.
class StickySweep : public ::testing::TestWithParam<const qtest::dops::entry*> {};

TEST_P(StickySweep, EveryLaunchPointReportsTheFault) {
    const qtest::dops::entry& e = *GetParam();
    qtest::registry_checks routed(e);
    qtest::dops::instance in = e.make({5000, 16, 64});
    std::string out;
    int points = qtest::sticky_sweep(
        [&] { in.prepare(); },
        [&] {
            int status = 0;
            out = qtest::capture_stdout([&] { status = in.run(); });
            return status;
        },
        [&](int status, long k) {
            SCOPED_TRACE(::testing::Message() << "sticky fault at launch " << k);
            in.failed({status, &out, -1}, {true, host::op::launch_sticky, k});
        },
        [&] { in.cleanup(); });
    qtest::expect_points(points, e.sticky, "sticky");
}

INSTANTIATE_TEST_SUITE_P(Registry, StickySweep, ::testing::ValuesIn(qtest::registry_entries()), qtest::entry_name());
