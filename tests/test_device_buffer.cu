// SPDX-License-Identifier: Apache-2.0
// device_buffer<T>: ownership through moves (one block, freed once, by whoever holds it
// last), copies between host ranges and the buffer, a mirrored array's elements through
// device_send / device_pull, and the failures: refused copies, and allocation and copy
// faults injected into the runtime.
#include "helpers.hpp"

#include <quvcuda/device_buffer.hpp>

#include <array>
#include <numeric>
#include <vector>

using namespace quvcuda;

namespace {

#if !QUVCUDA_BACKEND_CUDA
std::size_t live() { return host::live_allocations(); }
#endif

TEST(DeviceBuffer, MovesKeepOneOwner) {
#if !QUVCUDA_BACKEND_CUDA
    const std::size_t before = live();
#endif
    device_buffer<int> a(100);
    int* const block = a.data();
    ASSERT_NE(block, nullptr);
    EXPECT_EQ(a.size(), 100u);
    EXPECT_EQ(a.bytes(), 400u);

    device_buffer<int> b(std::move(a));  // construction: the block changes hands
    EXPECT_EQ(b.data(), block);
    EXPECT_EQ(b.size(), 100u);
    EXPECT_TRUE(a.empty());
    EXPECT_EQ(a.data(), nullptr);

    device_buffer<int> c(7);  // assignment over a buffer with a block: that block is freed
    c = std::move(b);
    EXPECT_EQ(c.data(), block);
    EXPECT_TRUE(b.empty());
#if !QUVCUDA_BACKEND_CUDA
    EXPECT_EQ(live(), before + 1);
#endif
    device_buffer<int>& same = c;
    c = std::move(same);  // self-move: harmless
    EXPECT_EQ(c.data(), block);
    swap(a, c);
    EXPECT_EQ(a.data(), block);
    EXPECT_TRUE(c.empty());

    device_buffer<int> none(0);  // no elements: no allocation
    EXPECT_EQ(none.data(), nullptr);
    int* taken = a.release();  // the caller owns it now
    EXPECT_EQ(taken, block);
    EXPECT_TRUE(a.empty());
#if !QUVCUDA_BACKEND_CUDA
    EXPECT_EQ(live(), before + 1);
#endif
    EXPECT_EQ(cudaFree(taken), cudaSuccess);
    {
        device_buffer<double> scoped(10);
#if !QUVCUDA_BACKEND_CUDA
        EXPECT_EQ(live(), before + 1);
#endif
    }
#if !QUVCUDA_BACKEND_CUDA
    EXPECT_EQ(live(), before);  // the destructor freed it
#endif
}

TEST(DeviceBuffer, CopiesHostRangesBothWays) {
    device_buffer<float> buf(8);
    std::vector<float> in(8);
    std::iota(in.begin(), in.end(), 0.5f);
    ASSERT_EQ(buf.copy_from(in), cudaSuccess);
    std::array<float, 8> out{};
    ASSERT_EQ(buf.copy_to(out), cudaSuccess);
    EXPECT_TRUE(std::equal(in.begin(), in.end(), out.begin()));

    // A part: the first n elements; then more than the buffer holds or a null host side is
    // refused and copies nothing.
    const float three[3] = {-1, -2, -3};
    ASSERT_EQ(buf.copy_from(three, 3), cudaSuccess);
    std::vector<float> back(9, 42.0f);
    const struct {
        cudaError_t got, want;
    } refused[] = {
        {buf.copy_from(back), cudaErrorInvalidValue},
        {buf.copy_to(back), cudaErrorInvalidValue},
        {buf.copy_from(nullptr, 1), cudaErrorInvalidValue},
        {buf.copy_to(nullptr, 1), cudaErrorInvalidValue},
        {buf.copy_from(nullptr, 0), cudaSuccess},
        {device_buffer<float>().copy_to(back.data(), 0), cudaSuccess},
    };
    for (const auto& r : refused) EXPECT_EQ(r.got, r.want);
    EXPECT_EQ(back, std::vector<float>(9, 42.0f));
    ASSERT_EQ(buf.copy_to(back.data(), 8), cudaSuccess);
    EXPECT_EQ(back, (std::vector<float>{-1, -2, -3, 3.5f, 4.5f, 5.5f, 6.5f, 7.5f, 42.0f}));
}

// A kernel takes the buffer's data(); the same buffer is reduced by the buffer operations.
__global__ void square(float* v, int n) {
    int i = blockIdx.x * blockDim.x + threadIdx.x;
    if (i < n) v[i] = v[i] * v[i];
}

TEST(DeviceBuffer, MirroredArrayTravelsThroughIt) {
    const struct {
        int length;
        std::size_t before;  // the buffer's size before the send
    } cases[] = {{5, 0}, {5, 5}, {5, 9}, {0, 3}, {300, 1}};
    for (const auto& c : cases) {
        cuarray<float> a;
        a.resize(c.length);
        for (int i = 0; i < c.length; ++i) a.data[i] = static_cast<float>(i);
        device_buffer<float> buf(c.before);
        ASSERT_EQ(device_send(a, buf), 1) << c.length;
        ASSERT_EQ(buf.size(), static_cast<std::size_t>(c.length));
        if (c.length > 0) {
            launch(square, (c.length + 127) / 128, 128, buf.data(), c.length);
            ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
        }
        cuarray<float> back;
        back.resize(2);
        ASSERT_EQ(device_pull(back, buf), 1);
        ASSERT_EQ(back.length, c.length);
        for (int i = 0; i < c.length; ++i) EXPECT_EQ(back.data[i], static_cast<float>(i * i)) << i;
    }
    cuarray<float> bad;
    bad.length = 3;  // elements it does not have
    device_buffer<float> buf(2);
    EXPECT_EQ(device_send(bad, buf), -1);
    EXPECT_EQ(buf.size(), 2u);
    bad.length = 0;
}

#if !QUVCUDA_BACKEND_CUDA
namespace qh = quvcuda::host;

TEST(DeviceBuffer, FailuresLeaveNothingBehind) {
    const std::size_t before = live();
    // The allocation fails: the constructor throws with the runtime's error, nothing is held.
    qh::fail_nth(qh::op::malloc, 1);
    try {
        device_buffer<double> b(16);
        ADD_FAILURE() << "the allocation did not fail";
    } catch (const device_buffer_error& e) {
        EXPECT_EQ(e.error(), cudaErrorMemoryAllocation);
        EXPECT_STREQ(e.what(), "quvcuda::device_buffer: cudaMalloc of 128 bytes failed: out of memory");
    }
    (void)cudaGetLastError();
    EXPECT_EQ(live(), before);

    cuarray<int> a;
    a.resize(4);
    for (int i = 0; i < 4; ++i) a.data[i] = i + 1;
    device_buffer<int> buf(2);
    int* const old = buf.data();
    const struct {
        qh::op op;
        int want;
        std::size_t size_after;
    } sends[] = {
        {qh::op::malloc, -2, 2},  // the new block: the buffer keeps its old one
        {qh::op::memcpy, -3, 4},  // the copy: the new size, elements undefined
    };
    for (const auto& s : sends) {
        device_buffer<int> b(2);
        qh::fail_nth(s.op, 1);
        EXPECT_EQ(device_send(a, b), s.want);
        EXPECT_EQ(b.size(), s.size_after);
        (void)cudaGetLastError();
    }
    EXPECT_EQ(buf.data(), old);

    // A failed pull leaves the host array as it was.
    ASSERT_EQ(device_send(a, buf), 1);
    cuarray<int> back;
    back.resize(1);
    back.data[0] = 99;
    qh::fail_nth(qh::op::memcpy, 1);
    EXPECT_EQ(device_pull(back, buf), -3);
    (void)cudaGetLastError();
    ASSERT_EQ(back.length, 1);
    EXPECT_EQ(back.data[0], 99);
    qh::clear_faults();
}
#endif

}  // namespace
