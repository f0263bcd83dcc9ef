// SPDX-License-Identifier: Apache-2.0
// The ragged array: host tables, device copy, push and pull, device switching, messages,
// and every failure point of the operations that touch the device.
#include "helpers.hpp"

#include <quvcuda/quvcurarray.hpp>

#include <new>

using namespace quvcuda;

// The sanitizers of clang link operator new into the program statically, so it cannot be
// replaced there.
#if defined(__has_feature)
#if __has_feature(thread_sanitizer) || __has_feature(address_sanitizer)
#define QTEST_REPLACE_NOTHROW_NEW 0
#endif
#endif
#ifndef QTEST_REPLACE_NOTHROW_NEW
#define QTEST_REPLACE_NOTHROW_NEW 1
#endif

namespace {
// The n-th following non-throwing array new of this thread returns null (0: none fails).
thread_local long fail_nothrow_new = 0;
}  // namespace

#if QTEST_REPLACE_NOTHROW_NEW
// The library's host allocations of curarray (non-throwing array new), with a failure on
// request; the block itself comes from the usual allocator, so array delete releases it.
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept {
    if (fail_nothrow_new > 0 && --fail_nothrow_new == 0) return nullptr;
    try {
        return ::operator new[](n);
    } catch (...) {
        return nullptr;
    }
}
#endif

namespace {

std::vector<int> sub(const curarray<int>& a, int i) {
    return a.hostarrays[i] ? std::vector<int>(a.hostarrays[i], a.hostarrays[i] + a.lengths[i]) : std::vector<int>{};
}

void set_sub(curarray<int>& a, int i, std::vector<int> v) {
    curarray_resize_array(&a, i, static_cast<int>(v.size()));
    std::copy(v.begin(), v.end(), a.hostarrays[i]);
}

// Device tables as a kernel sees them.
struct device_tables {
    std::vector<int> lengths;
    std::vector<int*> addresses;
};
device_tables read_device(const curarray<int>& a) {
    detail::curarray_image<int> img{};
    EXPECT_EQ(cudaMemcpy(&img, a.devptr, sizeof img, cudaMemcpyDeviceToHost), cudaSuccess);
    device_tables t{std::vector<int>(a.narrays), std::vector<int*>(a.narrays)};
    if (a.narrays) {
        EXPECT_EQ(cudaMemcpy(t.lengths.data(), img.lengths, sizeof(int) * a.narrays, cudaMemcpyDeviceToHost), cudaSuccess);
        EXPECT_EQ(cudaMemcpy(t.addresses.data(), img.devarrays, sizeof(int*) * a.narrays, cudaMemcpyDeviceToHost),
                  cudaSuccess);
    }
    EXPECT_EQ(img.narrays, a.narrays);
    EXPECT_EQ(img.hostarrays, nullptr);
    return t;
}

QUVCU_KERNEL void add_index_kf(curarray<int>* dev, int base) {
    int i0 = static_cast<int>(blockIdx.x * blockDim.x + threadIdx.x);
    for (int i = i0; i < dev->narrays; i += static_cast<int>(blockDim.x * gridDim.x))
        for (int j = 0; j < dev->lengths[i]; ++j) dev->devarrays[i][j] += base + j;
}

}  // namespace

TEST(Curarray, HostTablesAndResize) {
    curarray<int> a;
    curarray_host_new(&a, 0, 3);
    ASSERT_EQ(a.narrays, 3);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(a.lengths[i], 0);
        EXPECT_EQ(a.hostarrays[i], nullptr);
        EXPECT_EQ(a.devarrays[i], nullptr);
    }
    curarray_resize_array(&a, 0, 5);
    EXPECT_EQ(sub(a, 0), (std::vector<int>{0, 0, 0, 0, 0}));
    set_sub(a, 1, {7, 8, 9});
    curarray_resize_array(&a, 1, 2);
    EXPECT_EQ(sub(a, 1), (std::vector<int>{7, 8}));
    curarray_resize_array(&a, 1, 4);
    EXPECT_EQ(sub(a, 1), (std::vector<int>{7, 8, 0, 0}));
    curarray_resize_array(&a, 0, 0);
    EXPECT_EQ(a.hostarrays[0], nullptr);
    EXPECT_EQ(a.lengths[0], 0);
    set_sub(a, 2, {1});
    curarray_resize_array(&a, 2, -3);  // negative: released like 0
    EXPECT_EQ(a.hostarrays[2], nullptr);
    for (int bad : {3, 100, -1}) curarray_resize_array(&a, bad, 4);
    EXPECT_EQ(sub(a, 1), (std::vector<int>{7, 8, 0, 0}));
    curarray_host_new(&a, 0, -2);  // releases the old tables; negative count is 0
    EXPECT_EQ(a.narrays, 0);
    curarray<int> moved(std::move(a));
    EXPECT_EQ(a.narrays, 0);
}

TEST(Curarray, PushPullRoundTripThroughAKernel) {
    curarray<int> a;
    curarray_host_new(&a, 0, 4);
    set_sub(a, 0, {1, 2, 3});
    set_sub(a, 2, {10});
    set_sub(a, 3, {5, 5});
    ASSERT_EQ(curarray_device_new(&a), 1);
    ASSERT_NE(a.devptr, nullptr);
    EXPECT_EQ(a.device, 0);
    device_tables t = read_device(a);
    EXPECT_EQ(t.lengths, (std::vector<int>{3, 0, 1, 2}));
    EXPECT_EQ(t.addresses[1], nullptr);  // empty sub-arrays have no device block
    launch(add_index_kf, 2, 2, a.devptr, 100);
    EXPECT_EQ(curarray_pull(&a), 1);
    EXPECT_EQ(sub(a, 0), (std::vector<int>{101, 103, 105}));
    EXPECT_EQ(sub(a, 1), std::vector<int>{});
    EXPECT_EQ(sub(a, 2), (std::vector<int>{110}));
    EXPECT_EQ(sub(a, 3), (std::vector<int>{105, 106}));
    // Resize one entry: only it gets a new device block.
    curarray_resize_array(&a, 3, 4);
    set_sub(a, 1, {1});
    EXPECT_EQ(curarray_push(&a), 1);
    device_tables u = read_device(a);
    EXPECT_EQ(u.lengths, (std::vector<int>{3, 1, 1, 4}));
    EXPECT_EQ(u.addresses[0], t.addresses[0]);
    EXPECT_EQ(u.addresses[2], t.addresses[2]);
    EXPECT_NE(u.addresses[3], t.addresses[3]);
    EXPECT_NE(u.addresses[1], nullptr);
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(a.devarrays[i], u.addresses[i]);
    }
    curarray_resize_array(&a, 0, 0);
    EXPECT_EQ(curarray_push(&a), 1);
    EXPECT_EQ(read_device(a).addresses[0], nullptr);
    launch(add_index_kf, 1, 1, a.devptr, 0);
    EXPECT_EQ(curarray_pull(&a), 1);
    EXPECT_EQ(sub(a, 3), (std::vector<int>{105, 107, 2, 3}));
    EXPECT_EQ(curarray_device_delete(&a), 1);
    EXPECT_EQ(a.device, -1);
    EXPECT_EQ(a.devptr, nullptr);
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(a.devarrays[i], nullptr);
    }
    EXPECT_EQ(curarray_device_delete(&a), 0);  // nothing left to delete
}

TEST(Curarray, WithoutADeviceCopyPushAndPullChangeNothing) {
    curarray<int> a;
    curarray_host_new(&a, 0, 2);
    set_sub(a, 0, {4, 5});
    EXPECT_EQ(curarray_push(&a), -1);
    EXPECT_EQ(curarray_pull(&a), -1);
    EXPECT_EQ(sub(a, 0), (std::vector<int>{4, 5}));
    EXPECT_EQ(a.devarrays[0], nullptr);
    EXPECT_EQ(curarray_push<int>(nullptr), -1);
    EXPECT_EQ(curarray_pull<int>(nullptr), -1);
    EXPECT_EQ(curarray_device_new<int>(nullptr), -1);
}

#if !QUVCUDA_BACKEND_CUDA  // uses the host runtime's registry and fault injection
// The strict memory mode aligns a block only as far as its size allows: the device copy of
// any number of sub-arrays must still put the structure where kernels may read it.
TEST(Curarray, DeviceCopyIsAlignedInStrictMemoryMode) {
    const bool was = host::strict_memory();
    host::set_strict_memory(true);
    for (int n : {1, 2, 3, 5}) {
        curarray<int> a;
        curarray_host_new(&a, 0, n);
        set_sub(a, n - 1, {4, 5});
        ASSERT_EQ(curarray_device_new(&a), 1);
        EXPECT_EQ(reinterpret_cast<std::uintptr_t>(a.devptr) % alignof(curarray<int>), 0u) << n << " sub-arrays";
        launch(add_index_kf, 1, 1, a.devptr, 1);
        EXPECT_EQ(curarray_pull(&a), 1);
        EXPECT_EQ(sub(a, n - 1), (std::vector<int>{5, 7}));
    }
    host::set_strict_memory(was);
}

TEST(Curarray, OperationsRunOnTheArraysDeviceAndRestoreTheCallers) {
    host::set_device_count(2);
    ASSERT_EQ(cudaSetDevice(1), cudaSuccess);
    {
        curarray<int> a;
        curarray_host_new(&a, 1, 3);
        set_sub(a, 0, {1, 2});
        ASSERT_EQ(curarray_device_new(&a), 1);
        EXPECT_EQ(a.device, 1);  // bound to the device current at creation
        ASSERT_EQ(cudaSetDevice(0), cudaSuccess);
        auto current = [] {
            int d = -1;
            cudaGetDevice(&d);
            return d;
        };
        EXPECT_EQ(curarray_push(&a), 1);
        EXPECT_EQ(current(), 0);
        EXPECT_EQ(curarray_pull(&a), 1);
        EXPECT_EQ(current(), 0);
        EXPECT_EQ(curarray_device_delete(&a), 1);
        EXPECT_EQ(current(), 0);
        ASSERT_EQ(curarray_device_new(&a), 1);  // binds again, to device 0 now
        EXPECT_EQ(a.device, 0);
    }
    cudaSetDevice(0);
    host::set_device_count(1);
}

// Every way an array lets go of its device copy, with every kind of runtime call armed to
// fail: none makes a call that can fail (no device read), and nothing stays allocated.
TEST(Curarray, ReleasingNeverDependsOnADeviceRead) {
    using release = void (*)(curarray<int>&);
    struct row {
        const char* name;
        release run;
    } rows[] = {
        {"host_new again", [](curarray<int>& a) { curarray_host_new(&a, 0, 2); }},
        {"move assignment", [](curarray<int>& a) { a = curarray<int>(); }},
        {"destructor", [](curarray<int>& a) { a.~curarray<int>(); new (&a) curarray<int>(); }},
        {"device_delete", [](curarray<int>& a) { EXPECT_EQ(curarray_device_delete(&a), 1); }},
        {"release_host", [](curarray<int>& a) { a.release_host(); }},
    };
    for (const row& r : rows) {
        std::size_t live0 = host::live_allocations();
        curarray<int> a;
        curarray_host_new(&a, 0, 2);
        curarray_resize_array(&a, 0, 3);
        ASSERT_EQ(curarray_device_new(&a), 1);
        const host::op ops[] = {host::op::malloc, host::op::memcpy, host::op::launch};
        long calls0[3];
        for (int k = 0; k < 3; ++k) {
            calls0[k] = host::call_count(ops[k]);
            host::fail_nth(ops[k], 1);
        }
        r.run(a);
        host::clear_faults();
        for (int k = 0; k < 3; ++k) {
            EXPECT_EQ(host::call_count(ops[k]), calls0[k]) << r.name << ": a call that can fail";
        }
        EXPECT_EQ(a.devptr, nullptr) << r.name;
        EXPECT_EQ(host::live_allocations(), live0) << r.name;
    }
}

TEST(Curarray, DeviceNewOverAnExistingCopyReleasesItWhateverFails) {
    std::size_t live0 = host::live_allocations();
    curarray<int> a;
    curarray_host_new(&a, 0, 2);
    set_sub(a, 1, {1, 2});
    ASSERT_EQ(curarray_device_new(&a), 1);
    host::fail_nth(host::op::memcpy, 1);  // the first copy of the rebuild
    EXPECT_EQ(curarray_device_new(&a), -3);
    EXPECT_EQ(a.devptr, nullptr);
    EXPECT_EQ(a.devarrays[1], nullptr);
    EXPECT_EQ(host::live_allocations(), live0);
    EXPECT_EQ(sub(a, 1), (std::vector<int>{1, 2}));
}

TEST(Curarray, PushFailsWheneverARuntimeStepFails) {
    curarray<int> a;
    curarray_host_new(&a, 0, 2);
    set_sub(a, 0, {1, 2});
    ASSERT_EQ(curarray_device_new(&a), 1);
    set_sub(a, 1, {3});
    // Count the copies of this push, then make the last one (the structure) fail.
    const device_tables before = read_device(a);
    long copies = 0;
    {
        curarray<int> probe;
        curarray_host_new(&probe, 0, 2);
        set_sub(probe, 0, {1, 2});
        ASSERT_EQ(curarray_device_new(&probe), 1);
        set_sub(probe, 1, {3});
        long c0 = host::call_count(host::op::memcpy);
        ASSERT_EQ(curarray_push(&probe), 1);
        copies = host::call_count(host::op::memcpy) - c0;
    }
    host::fail_nth(host::op::memcpy, copies);
    std::string out = qtest::capture_stdout([&] { EXPECT_EQ(curarray_push(&a), -6); });
    EXPECT_EQ(out, "curarray_push cuda error: :invalid argument\n");
    const device_tables after = read_device(a);  // rolled back
    EXPECT_EQ(after.lengths, before.lengths);
    EXPECT_EQ(after.addresses, before.addresses);
    EXPECT_EQ(a.devarrays[1], nullptr);
    EXPECT_EQ(curarray_push(&a), 1);  // and a later push completes it
    EXPECT_EQ(read_device(a).lengths, (std::vector<int>{2, 1}));

    // The array's device no longer exists.
    host::set_device_count(2);
    ASSERT_EQ(cudaSetDevice(1), cudaSuccess);
    std::size_t live0 = host::live_allocations();
    {
        curarray<int> b;
        curarray_host_new(&b, 1, 1);
        set_sub(b, 0, {5});
        ASSERT_EQ(curarray_device_new(&b), 1);
        ASSERT_EQ(cudaSetDevice(0), cudaSuccess);
        host::set_device_count(1);
        out = qtest::capture_stdout([&] { EXPECT_EQ(curarray_push(&b), -7); });
        EXPECT_EQ(out, "curarray_push cuda error: :invalid device ordinal\n");
        out = qtest::capture_stdout([&] { EXPECT_EQ(curarray_pull(&b), -7); });
        EXPECT_EQ(out, "dbg1 :invalid device ordinal\n");
        EXPECT_EQ(sub(b, 0), std::vector<int>{5});
        int current = -1;
        cudaGetDevice(&current);
        EXPECT_EQ(current, 0);
    }
    (void)cudaGetLastError();
    EXPECT_EQ(host::live_allocations(), live0);  // released all the same
    host::set_device_count(1);
}

TEST(Curarray, PullKeepsHostDataTheDeviceNeverReceived) {
    // Sub-array 1 is new on the host; its push fails at its new block or at its contents.
    struct row {
        host::op op;
        long nth;
        int status;
    } rows[] = {
        {host::op::malloc, 1, -4},  // the block of sub-array 1
        {host::op::memcpy, 4, -5},  // after the two table reads and sub-array 0: its contents
    };
    for (const row& r : rows) {
        std::size_t live0 = host::live_allocations();
        {
            curarray<int> a;
            curarray_host_new(&a, 0, 3);
            set_sub(a, 0, {1, 2});
            ASSERT_EQ(curarray_device_new(&a), 1);
            set_sub(a, 1, {7, 8, 9});
            host::fail_nth(r.op, r.nth);
            qtest::capture_stdout([&] { EXPECT_EQ(curarray_push(&a), r.status); });
            host::clear_faults();
            EXPECT_EQ(read_device(a).lengths, (std::vector<int>{2, 0, 0})) << r.status;
            EXPECT_EQ(a.devarrays[1], nullptr) << r.status;
            EXPECT_EQ(host::live_allocations(), live0 + 2) << r.status;  // the copy and sub-array 0
            set_sub(a, 2, {4});  // resized on the host, never pushed
            qtest::capture_stdout([&] { EXPECT_EQ(curarray_pull(&a), 1); });
            EXPECT_EQ(sub(a, 0), (std::vector<int>{1, 2}));
            EXPECT_EQ(sub(a, 1), (std::vector<int>{7, 8, 9})) << r.status;
            EXPECT_EQ(sub(a, 2), std::vector<int>{4});
            EXPECT_EQ(curarray_push(&a), 1);  // the next push delivers them
            launch(add_index_kf, 1, 1, a.devptr, 0);
            EXPECT_EQ(curarray_pull(&a), 1);
            EXPECT_EQ(sub(a, 1), (std::vector<int>{7, 9, 11}));
            EXPECT_EQ(sub(a, 2), std::vector<int>{4});
        }
        EXPECT_EQ(host::live_allocations(), live0);
    }
}

// A pull whose new host block cannot be made leaves the sub-array with the device's length
// and no host block; once memory is back, a pull or a resize to that length gives it one.
TEST(Curarray, ASubArrayWhoseHostBlockCouldNotBeMadeRecovers) {
    if (!QTEST_REPLACE_NOTHROW_NEW) GTEST_SKIP() << "operator new cannot be replaced in this build";
    struct row {
        const char* how;
        std::vector<int> then;  // the sub-array after the recovery
    } rows[] = {{"pull", {1, 2}}, {"resize", {0, 0}}};
    for (const row& r : rows) {
        curarray<int> a;
        curarray_host_new(&a, 0, 2);
        set_sub(a, 0, {1, 2});
        ASSERT_EQ(curarray_device_new(&a), 1);
        curarray_resize_array(&a, 0, 0);  // the device keeps {1, 2}
        fail_nothrow_new = 3;             // after the two temporaries: the new host block
        EXPECT_EQ(curarray_pull(&a), -4);
        fail_nothrow_new = 0;
        EXPECT_EQ(a.lengths[0], 2);
        EXPECT_EQ(a.hostarrays[0], nullptr);
        if (std::string(r.how) == "pull") {
            EXPECT_EQ(curarray_pull(&a), 1);
        } else {
            curarray_resize_array(&a, 0, 2);
        }
        ASSERT_NE(a.hostarrays[0], nullptr) << r.how;
        EXPECT_EQ(sub(a, 0), r.then) << r.how;
        EXPECT_EQ(curarray_push(&a), 1) << r.how;
    }
}

TEST(Curarray, MessagesGoThroughTheErrorTrap) {
    curarray<int> a;
    curarray_host_new(&a, 0, 2);
    set_sub(a, 0, {1, 2, 3});
    set_sub(a, 1, {4});
    ASSERT_EQ(curarray_device_new(&a), 1);
    struct row {
        bool pending;   // an error pending before the call
        host::op op;
        long nth;       // 0: no injected failure
        bool push;
        std::string printed;
    } rows[] = {
        {false, host::op::memcpy, 0, false, ""},
        {true, host::op::memcpy, 0, false, "dbg1 :invalid device ordinal\n"},
        {false, host::op::memcpy, 1, false, "dbg3 :invalid argument\n"},  // the device tables
        {false, host::op::memcpy, 2, false, "dbg3 :invalid argument\n"},
        {false, host::op::memcpy, 3, false, "0 dbg 3 :invalid argument\n"},
        {false, host::op::memcpy, 4, false, "1 dbg 1 :invalid argument\n"},
        {false, host::op::memcpy, 0, true, ""},
        {false, host::op::memcpy, 1, true, "curarray_push cuda error: :invalid argument\n"},
        {true, host::op::memcpy, 0, true, "curarray_push cuda error: :invalid device ordinal\n"},
    };
    for (const row& r : rows) {
        if (r.pending) cudaSetDevice(99);
        if (r.nth) host::fail_nth(r.op, r.nth);
        std::string out = qtest::capture_stdout([&] { r.push ? curarray_push(&a) : curarray_pull(&a); });
        host::clear_faults();
        EXPECT_EQ(out, r.printed) << (r.push ? "push" : "pull") << " failing call " << r.nth;
    }
}

#endif
TEST(Curarray, SelfTestPrintsItsElevenLines) {
    EXPECT_EQ(qtest::capture_stdout([] { test_quvcurarray1(); }),
              "test_quvcurarray1:\n"
              "array[0], size 5\narray[1], size 5\narray[2], size 5\narray[3], size 5\narray[4], size 5\n"
              "array[0], size 0\narray[1], size 1\narray[2], size 2\narray[3], size 3\narray[4], size 4\n");
}

#if !QUVCUDA_BACKEND_CUDA  // uses the host runtime's registry and fault injection
TEST(Curarray, SelfTestSurvivesAFailedDeviceCopy) {
    host::fail_nth(host::op::malloc, 1);
    std::string out = qtest::capture_stdout([] { test_quvcurarray1(); });
    EXPECT_EQ(out.substr(0, out.find('\n', 20) + 1), "test_quvcurarray1:\ndebug error trap 1: out of memory\n");
}
#endif
