// SPDX-License-Identifier: Apache-2.0
// The mirrored array: host operations, device copies and every status code.
#include "helpers.hpp"

#include <quvcuda/quvcuarray.hpp>

#include <functional>
#include <numeric>

using namespace quvcuda;

namespace {

std::vector<float> host_values(const cuarray<float>& a) {
    return a.data ? std::vector<float>(a.data, a.data + (a.length > 0 ? a.length : 0)) : std::vector<float>{};
}

cuarray<float> make(std::vector<float> v) {
    cuarray<float> a;
    a.resize(static_cast<int>(v.size()));
    std::copy(v.begin(), v.end(), a.data);
    return a;
}

// What a kernel sees through a handle: the length, the element block address and the values.
struct device_view {
    int length;
    const float* data;
    std::vector<float> values;
};

QUVCU_KERNEL void view_kf(cuarray<float>* dev, int* length, const float** data, float* values, int cap) {
    *length = dev->length;
    *data = dev->data;
    for (int i = 0; i < dev->length && i < cap; ++i) values[i] = dev->data[i];
}

// Doubles every element of a device copy, in place.
QUVCU_KERNEL void twice_kf(cuarray<float>* dev) {
    int i0 = static_cast<int>(blockIdx.x * blockDim.x + threadIdx.x);
    for (int i = i0; i < dev->length; i += static_cast<int>(blockDim.x * gridDim.x)) dev->data[i] *= 2;
}

device_view view(cuarray<float>* handle) {
    qtest::device_vector<int> len(1);
    qtest::device_vector<const float*> data(1);
    qtest::device_vector<float> values(16);
    launch(view_kf, 1, 1, handle, len.ptr, data.ptr, values.ptr, 16);
    EXPECT_EQ(cudaGetLastError(), cudaSuccess);
    device_view v{len.download()[0], data.download()[0], {}};
    auto all = values.download();
    v.values.assign(all.begin(), all.begin() + std::min(v.length > 0 ? v.length : 0, 16));
    return v;
}

}  // namespace

TEST(Cuarray, ResizeKeepsLeadingElementsAndZeroesNewOnes) {
    struct row {
        std::vector<float> before;
        int n;
        std::vector<float> after;
    } rows[] = {
        {{}, 5, {0, 0, 0, 0, 0}}, {{1, 2, 3}, 5, {1, 2, 3, 0, 0}}, {{1, 2, 3}, 2, {1, 2}},
        {{1, 2, 3}, 0, {}}, {{1, 2, 3}, -4, {}},  // a negative size is treated as 0
    };
    for (const row& r : rows) {
        cuarray<float> a;
        if (!r.before.empty()) a = make(r.before);
        a.resize(r.n);
        EXPECT_EQ(a.length, static_cast<int>(r.after.size()));
        EXPECT_EQ(host_values(a), r.after);
    }
}

TEST(Cuarray, CopiesAreDeepAndMovesHandOver) {
    cuarray<float> a = make({1, 2, 3});
    cuarray<float> b(a);
    EXPECT_NE(b.data, a.data);
    b.data[0] = 9;
    EXPECT_EQ(host_values(a), (std::vector<float>{1, 2, 3}));
    cuarray<float> c;
    c = b;
    EXPECT_EQ(host_values(c), (std::vector<float>{9, 2, 3}));
    c = c;  // self-assignment keeps the block
    EXPECT_EQ(host_values(c), (std::vector<float>{9, 2, 3}));
    float* block = c.data;
    cuarray<float> d(std::move(c));
    EXPECT_EQ(d.data, block);
    EXPECT_EQ(c.data, nullptr);
    EXPECT_EQ(c.length, 0);
    cuarray<float> e;
    e = std::move(d);
    EXPECT_EQ(e.data, block);
    cuarray<float> empty, copy(empty);
    EXPECT_EQ(copy.data, nullptr);
}

TEST(Cuarray, EmptyAndNegativeLengthArraysSendAnEmptyDeviceCopy) {
#if !QUVCUDA_BACKEND_CUDA
    std::size_t live0 = host::live_allocations();
#endif
    cuarray<float> empty, negative;
    negative.length = -3;
    for (cuarray<float>* a : {&empty, &negative}) {
        cuarray<float>* handle = nullptr;
        EXPECT_EQ(a->_device_send_overwrite(&handle), 1);
        ASSERT_NE(handle, nullptr);
#if !QUVCUDA_BACKEND_CUDA
        EXPECT_EQ(host::live_allocations(), live0 + 1);  // the structure only
#endif
        device_view v = view(handle);
        EXPECT_EQ(v.length, 0);
        EXPECT_EQ(v.data, nullptr);
        a->device_free(&handle);
        EXPECT_EQ(handle, nullptr);
    }
    negative.length = 0;
}

TEST(Cuarray, SendBuildsACopyThatKernelsRead) {
    cuarray<float> a = make({1.5f, 2.5f, 3.5f});
    cuarray<float>* handle = nullptr;
    EXPECT_EQ(a.device_send(&handle), 1);
    device_view v = view(handle);
    EXPECT_EQ(v.length, 3);
    EXPECT_EQ(v.values, (std::vector<float>{1.5f, 2.5f, 3.5f}));
    // Same non-zero length: only the elements move; the device block stays where it was.
    a.data[1] = 7;
    cuarray<float>* same = handle;
    EXPECT_EQ(a.device_send(&handle), 1);
    EXPECT_EQ(handle, same);
    device_view w = view(handle);
    EXPECT_EQ(w.data, v.data);
    EXPECT_EQ(w.values, (std::vector<float>{1.5f, 7, 3.5f}));
    // Another length: the copy is rebuilt.
    a.resize(4);
    EXPECT_EQ(a.device_send(&handle), 1);
    device_view x = view(handle);
    EXPECT_EQ(x.length, 4);
    EXPECT_EQ(x.values, (std::vector<float>{1.5f, 7, 3.5f, 0}));
    a.device_free(&handle);
    EXPECT_EQ(handle, nullptr);
    a.device_free(&handle);  // a null handle does nothing
    a.device_free(nullptr);
}

TEST(Cuarray, NullHandlePointersAreRefused) {
#if !QUVCUDA_BACKEND_CUDA
    std::size_t live0 = host::live_allocations();
#endif
    cuarray<float> a = make({1, 2});
    EXPECT_EQ(a.device_send(nullptr), -1);
    EXPECT_EQ(a._device_send_overwrite(nullptr), -1);
    EXPECT_EQ(a.device_pull(nullptr), -1);
    cuarray<float>* handle = nullptr;
    EXPECT_EQ(a.device_pull(&handle), -1);  // no device copy to read
    EXPECT_EQ(host_values(a), (std::vector<float>{1, 2}));
#if !QUVCUDA_BACKEND_CUDA
    EXPECT_EQ(host::live_allocations(), live0);
#endif
}

TEST(Cuarray, PullBringsBackWhatAKernelWrote) {
    cuarray<float> a = make({1, 2, 3, 4, 5});
    cuarray<float>* handle = nullptr;
    ASSERT_EQ(a.device_send(&handle), 1);
    launch(twice_kf, 2, 2, handle);
    EXPECT_EQ(a.device_pull(&handle), 1);
    EXPECT_EQ(host_values(a), (std::vector<float>{2, 4, 6, 8, 10}));
    EXPECT_EQ(view(handle).values, (std::vector<float>{2, 4, 6, 8, 10}));  // device copy unchanged
    // Another host length: the host array takes the device's.
    cuarray<float> other = make({9});
    EXPECT_EQ(other.device_pull(&handle), 1);
    EXPECT_EQ(host_values(other), (std::vector<float>{2, 4, 6, 8, 10}));
    cuarray<float> empty;
    EXPECT_EQ(empty.device_pull(&handle), 1);
    EXPECT_EQ(empty.length, 5);
    a.device_free(&handle);
    // An empty device copy empties the host array.
    cuarray<float> none;
    ASSERT_EQ(none.device_send(&handle), 1);
    EXPECT_EQ(a.device_pull(&handle), 1);
    EXPECT_EQ(a.length, 0);
    EXPECT_EQ(a.data, nullptr);
    none.device_free(&handle);
}

TEST(Cuarray, ZeroLengthWithABlockTakesTheNonEmptyPath) {
    cuarray<float> a;
    a.resize(0);  // length 0, non-null block
    ASSERT_NE(a.data, nullptr);
    cuarray<float>* handle = nullptr;
    EXPECT_EQ(a._device_send_overwrite(&handle), 1);
    EXPECT_EQ(view(handle).length, 0);
    // device_send of length 0 always rebuilds.
    EXPECT_EQ(a.device_send(&handle), 1);
    a.device_free(&handle);
#if !QUVCUDA_BACKEND_CUDA
    host::fail_nth(host::op::malloc, 2);  // the zero-byte element block is refused
    EXPECT_EQ(a._device_send_overwrite(&handle), -2);
    EXPECT_EQ(handle, nullptr);
#endif
}

#if !QUVCUDA_BACKEND_CUDA  // uses the host runtime's registry and fault injection
TEST(Cuarray, StatusCodesOfOverwriteAndWhatTheyLeaveBehind) {
    struct row {
        bool empty;
        host::op op;
        long nth;
        int status;
        bool handle_kept;
    } rows[] = {
        {false, host::op::malloc, 1, -1, false},  // device structure
        {false, host::op::malloc, 2, -2, false},  // element block (released structure)
        {false, host::op::memcpy, 1, -1, false},  // structure image not written
        {false, host::op::memcpy, 2, -3, true},   // elements not copied
        {true, host::op::malloc, 1, -4, false},
        {true, host::op::memcpy, 1, -4, false},
    };
    for (const row& r : rows) {
        std::size_t live0 = host::live_allocations();
        cuarray<float> a;
        if (!r.empty) a = make({1, 2});
        cuarray<float>* handle = nullptr;
        host::fail_nth(r.op, r.nth);
        EXPECT_EQ(a._device_send_overwrite(&handle), r.status);
        host::clear_faults();
        EXPECT_EQ(handle != nullptr, r.handle_kept) << r.status;
        EXPECT_EQ(host::live_allocations(), live0 + (r.handle_kept ? 2 : 0)) << r.status;
        a.device_free(&handle);
        EXPECT_EQ(host::live_allocations(), live0);
    }
}

TEST(Cuarray, FailedReadsLeaveTheDeviceCopyAlone) {
    cuarray<float> a = make({1, 2, 3});
    cuarray<float>* handle = nullptr;
    ASSERT_EQ(a.device_send(&handle), 1);
    cuarray<float>* before = handle;
    host::fail_nth(host::op::memcpy, 1);  // reading the structure
    EXPECT_EQ(a.device_send(&handle), -1);
    EXPECT_EQ(handle, before);
    host::fail_nth(host::op::memcpy, 2);  // copying the elements
    EXPECT_EQ(a.device_send(&handle), -1);
    host::fail_nth(host::op::memcpy, 1);
    a.device_free(&handle);  // cannot read it: keeps the handle, releases nothing
    EXPECT_EQ(handle, before);
    host::fail_nth(host::op::memcpy, 1);
    EXPECT_EQ(a._device_send_overwrite(&handle), -1);
    EXPECT_EQ(handle, before);
    EXPECT_NE(cudaGetLastError(), cudaSuccess);  // the injected failures are reported
    EXPECT_EQ(view(handle).values, (std::vector<float>{1, 2, 3}));
    a.device_free(&handle);
    EXPECT_EQ(handle, nullptr);
}

#endif
TEST(Cuarray, SelfTestPrintsItsThreeLines) {
    EXPECT_EQ(qtest::capture_stdout([] { test_cuarray(); }), "q1.length=100\nerror: res=1\nsum of array: 4950\n");
}

#if !QUVCUDA_BACKEND_CUDA  // uses the host runtime's registry and fault injection
TEST(Cuarray, SelfTestSumReportsInsteadOfLaunchingOnNothing) {
    cuarray<float> a = make({1, 2, 3});
    float sum = -1;
    host::fail_nth(host::op::malloc, 1);  // the device result
    std::string out = qtest::capture_stdout([&] { sum = test_cuarray_sum(&a); });
    EXPECT_EQ(out, "error: res=1\ntest_cuarray_sum Error: out of memory\n");
    EXPECT_EQ(sum, 0);
    host::fail_nth(host::op::malloc, 2);  // the device structure
    out = qtest::capture_stdout([&] { sum = test_cuarray_sum(&a); });
    EXPECT_EQ(out, "error: res=-1\ntest_cuarray_sum Error: out of memory\n");
    host::fail_nth(host::op::launch, 1);
    out = qtest::capture_stdout([&] { sum = test_cuarray_sum(&a); });
    EXPECT_EQ(out, "error: res=1\ntest_cuarray_sum Error: unspecified launch failure\n");
}

#endif
