// SPDX-License-Identifier: Apache-2.0
// __device__ and __constant__ variables and the symbol calls: copies to and from symbols,
// their addresses and sizes. The first tests hold on a GPU as well; the rest check the host
// runtime's refusals, fault injection, sticky devices and the strict memory mode.
#include "helpers.hpp"

#include <quvcuda/platform.hpp>

#include <cstring>
#include <vector>

namespace {

constexpr int kTable = 16;
__constant__ float c_table[kTable];
__device__ int d_counter;
struct pair_of_ints {
    int a, b;
};
__device__ pair_of_ints d_pair;

QUVCU_KERNEL void scale_by_table_kf(float* out, int n) {
    int i = static_cast<int>(blockIdx.x * blockDim.x + threadIdx.x);
    if (i < n) out[i] = c_table[i % kTable] * static_cast<float>(i);
}

QUVCU_KERNEL void count_kf() { atomicAdd(&d_counter, 1); }

QUVCU_KERNEL void store_through_kf(int* p, int v) { *p = v; }

std::vector<float> table_values(float base) {
    std::vector<float> t(kTable);
    for (int i = 0; i < kTable; ++i) t[i] = base + static_cast<float>(i);
    return t;
}

}  // namespace

// Partial copies land at their offsets and leave the rest of the symbol alone; kernels read
// what the host wrote.
TEST(Symbols, CopiesAtOffsetsReachKernels) {
    const std::vector<float> a = table_values(1.0f), b = table_values(100.0f);
    ASSERT_EQ(cudaMemcpyToSymbol(c_table, a.data(), sizeof(c_table)), cudaSuccess);
    // The second half from b, through the asynchronous form in stream 0.
    ASSERT_EQ(
        cudaMemcpyToSymbolAsync(c_table, b.data() + 8, 8 * sizeof(float), 8 * sizeof(float), cudaMemcpyHostToDevice, 0),
        cudaSuccess);
    std::vector<float> want(a.begin(), a.begin() + 8);
    want.insert(want.end(), b.begin() + 8, b.end());
    std::vector<float> got(kTable, -1.0f);
    ASSERT_EQ(cudaMemcpyFromSymbol(got.data(), c_table, sizeof(c_table)), cudaSuccess);
    EXPECT_EQ(got, want);
    float one = 0;
    ASSERT_EQ(cudaMemcpyFromSymbolAsync(&one, c_table, sizeof(float), 9 * sizeof(float), cudaMemcpyDeviceToHost, 0),
              cudaSuccess);
    ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
    EXPECT_EQ(one, b[9]);

    const int n = 40;
    qtest::device_vector<float> out(n);
    quvcuda::launch(scale_by_table_kf, 1, 64, out.ptr, n);
    ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
    std::vector<float> h(n);
    ASSERT_EQ(cudaMemcpy(h.data(), out.ptr, n * sizeof(float), cudaMemcpyDeviceToHost), cudaSuccess);
    for (int i = 0; i < n; ++i) EXPECT_EQ(h[i], want[i % kTable] * static_cast<float>(i)) << i;
}

// A kernel's stores to a __device__ variable are what the host reads back; a symbol copies to
// and from device memory with cudaMemcpyDeviceToDevice.
TEST(Symbols, KernelStoresAndDeviceToDeviceCopies) {
    const int zero = 0;
    ASSERT_EQ(cudaMemcpyToSymbol(d_counter, &zero, sizeof(int)), cudaSuccess);
    quvcuda::launch(count_kf, 3, 32);
    ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
    int got = 0;
    ASSERT_EQ(cudaMemcpyFromSymbol(&got, d_counter, sizeof(int)), cudaSuccess);
    EXPECT_EQ(got, 96);

    qtest::device_vector<int> d(1);
    ASSERT_EQ(cudaMemcpyFromSymbol(d.ptr, d_counter, sizeof(int), 0, cudaMemcpyDeviceToDevice), cudaSuccess);
    const int seven = 7;
    ASSERT_EQ(cudaMemcpy(d.ptr, &seven, sizeof(int), cudaMemcpyHostToDevice), cudaSuccess);
    ASSERT_EQ(cudaMemcpyToSymbol(d_counter, d.ptr, sizeof(int), 0, cudaMemcpyDeviceToDevice), cudaSuccess);
    ASSERT_EQ(cudaMemcpyFromSymbol(&got, d_counter, sizeof(int), 0, cudaMemcpyDefault), cudaSuccess);
    EXPECT_EQ(got, 7);
}

// The address of a symbol is device memory: kernels store through it, cudaMemcpy and
// cudaMemset take it.
TEST(Symbols, AddressAndSize) {
    std::size_t size = 0;
    ASSERT_EQ(cudaGetSymbolSize(&size, c_table), cudaSuccess);
    EXPECT_EQ(size, sizeof(float) * kTable);
    ASSERT_EQ(cudaGetSymbolSize(&size, d_pair), cudaSuccess);
    EXPECT_EQ(size, sizeof(pair_of_ints));

    int* p = nullptr;
    ASSERT_EQ(cudaGetSymbolAddress(reinterpret_cast<void**>(&p), d_pair), cudaSuccess);
    ASSERT_NE(p, nullptr);
    ASSERT_EQ(cudaMemset(p, 0, sizeof(pair_of_ints)), cudaSuccess);
    quvcuda::launch(store_through_kf, 1, 1, p + 1, 42);
    ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
    pair_of_ints got{-1, -1};
    ASSERT_EQ(cudaMemcpy(&got, p, sizeof got, cudaMemcpyDeviceToHost), cudaSuccess);
    EXPECT_EQ(got.a, 0);
    EXPECT_EQ(got.b, 42);
}

#if !QUVCUDA_BACKEND_CUDA

namespace host = quvcuda::host;

namespace {
int g_plain_global[4];
}

TEST(Symbols, RefusesRangesAndKinds) {
    float buf[kTable + 1] = {};
    qtest::device_vector<float> d(kTable);
    struct row {
        const char* what;
        std::size_t count, offset;
        cudaMemcpyKind kind;
        cudaError_t to, from;  // cudaMemcpyToSymbol, cudaMemcpyFromSymbol
    } rows[] = {
        {"whole", sizeof(c_table), 0, cudaMemcpyDefault, cudaSuccess, cudaSuccess},
        {"last byte", 1, sizeof(c_table) - 1, cudaMemcpyDefault, cudaSuccess, cudaSuccess},
        {"nothing at the end", 0, sizeof(c_table), cudaMemcpyDefault, cudaSuccess, cudaSuccess},
        {"one byte too many", sizeof(c_table) + 1, 0, cudaMemcpyDefault, cudaErrorInvalidValue, cudaErrorInvalidValue},
        {"past the end", 8, sizeof(c_table) - 4, cudaMemcpyDefault, cudaErrorInvalidValue, cudaErrorInvalidValue},
        {"offset beyond", 0, sizeof(c_table) + 1, cudaMemcpyDefault, cudaErrorInvalidValue, cudaErrorInvalidValue},
        {"offset wraps", 8, ~std::size_t(0) - 3, cudaMemcpyDefault, cudaErrorInvalidValue, cudaErrorInvalidValue},
        {"host to host", 4, 0, cudaMemcpyHostToHost, cudaErrorInvalidMemcpyDirection, cudaErrorInvalidMemcpyDirection},
        {"against the symbol", 4, 0, cudaMemcpyDeviceToHost, cudaErrorInvalidMemcpyDirection, cudaSuccess},
        {"toward the symbol", 4, 0, cudaMemcpyHostToDevice, cudaSuccess, cudaErrorInvalidMemcpyDirection},
        {"no such kind", 4, 0, static_cast<cudaMemcpyKind>(7), cudaErrorInvalidMemcpyDirection,
         cudaErrorInvalidMemcpyDirection},
        // The other side is a host array: not device memory.
        {"host as device", 4, 0, cudaMemcpyDeviceToDevice, cudaErrorInvalidValue, cudaErrorInvalidValue},
    };
    for (const row& r : rows) {
        EXPECT_EQ(cudaMemcpyToSymbol(c_table, buf, r.count, r.offset, r.kind), r.to) << r.what;
        EXPECT_EQ(cudaGetLastError(), r.to) << r.what;
        EXPECT_EQ(cudaMemcpyFromSymbol(buf, c_table, r.count, r.offset, r.kind), r.from) << r.what;
        EXPECT_EQ(cudaGetLastError(), r.from) << r.what;
    }
    // A device pointer as the host side, the symbol's own address as the host side.
    EXPECT_EQ(cudaMemcpyToSymbol(c_table, d.ptr, 4, 0, cudaMemcpyHostToDevice), cudaErrorInvalidValue);
    void* self = nullptr;
    ASSERT_EQ(cudaGetSymbolAddress(&self, d_counter), cudaSuccess);
    EXPECT_EQ(cudaMemcpyToSymbol(c_table, self, 4, 0, cudaMemcpyHostToDevice), cudaErrorInvalidValue);
    (void)cudaGetLastError();
}

TEST(Symbols, RefusesWhatIsNoSymbol) {
    void* p = nullptr;
    std::size_t size = 0;
    EXPECT_EQ(cudaGetSymbolAddress(static_cast<void**>(nullptr), d_pair), cudaErrorInvalidValue);
    EXPECT_EQ(cudaGetSymbolSize(nullptr, d_pair), cudaErrorInvalidValue);
    // A member of a recorded symbol: its range lies inside another symbol's.
    ASSERT_EQ(cudaGetSymbolSize(&size, d_pair), cudaSuccess);
    EXPECT_EQ(cudaGetSymbolAddress(&p, d_pair.a), cudaErrorInvalidSymbol);
    EXPECT_EQ(cudaGetSymbolSize(&size, d_pair.b), cudaErrorInvalidSymbol);
    int v = 1;
    EXPECT_EQ(cudaMemcpyToSymbol(d_pair.b, &v, sizeof v), cudaErrorInvalidSymbol);
    // Device memory is no symbol.
    qtest::device_vector<int> d(4);
    EXPECT_EQ(cudaGetSymbolSize(&size, *d.ptr), cudaErrorInvalidSymbol);
    EXPECT_EQ(cudaGetLastError(), cudaErrorInvalidSymbol);
    // A symbol is not an allocation: cudaFree refuses it and the counts leave it out.
    const std::size_t live = host::live_allocations();
    ASSERT_EQ(cudaGetSymbolAddress(&p, c_table), cudaSuccess);
    EXPECT_EQ(cudaFree(p), cudaErrorInvalidValue);
    (void)cudaGetLastError();
    EXPECT_EQ(host::live_allocations(), live);
    EXPECT_TRUE(host::is_device_range(p, sizeof(c_table)));
    EXPECT_FALSE(host::is_device_range(p, sizeof(c_table) + 1));
}

// The kernel pointer check takes a recorded symbol's range as device memory and any other
// global as host memory.
TEST(Symbols, KernelPointerCheckKnowsSymbols) {
    int* p = nullptr;
    ASSERT_EQ(cudaGetSymbolAddress(reinterpret_cast<void**>(&p), d_counter), cudaSuccess);
    quvcuda::launch(store_through_kf, 1, 1, p, 5);
    EXPECT_EQ(cudaDeviceSynchronize(), cudaSuccess);
    EXPECT_EQ(d_counter, 5);
    quvcuda::launch(store_through_kf, 1, 1, g_plain_global, 5);
    EXPECT_EQ(cudaDeviceSynchronize(), cudaErrorIllegalAddress);
    EXPECT_EQ(cudaGetLastError(), cudaErrorIllegalAddress);
    EXPECT_EQ(g_plain_global[0], 0);
}

TEST(Symbols, AsyncFormsRefuseDeadStreams) {
    cudaStream_t s = nullptr;
    ASSERT_EQ(cudaStreamCreate(&s), cudaSuccess);
    int v = 3, got = 0;
    EXPECT_EQ(cudaMemcpyToSymbolAsync(d_counter, &v, sizeof v, 0, cudaMemcpyHostToDevice, s), cudaSuccess);
    EXPECT_EQ(cudaMemcpyFromSymbolAsync(&got, d_counter, sizeof v, 0, cudaMemcpyDeviceToHost, s), cudaSuccess);
    EXPECT_EQ(got, 3);
    ASSERT_EQ(cudaStreamDestroy(s), cudaSuccess);
    v = 4;
    EXPECT_EQ(cudaMemcpyToSymbolAsync(d_counter, &v, sizeof v, 0, cudaMemcpyHostToDevice, s),
              cudaErrorInvalidResourceHandle);
    EXPECT_EQ(cudaMemcpyFromSymbolAsync(&got, d_counter, sizeof v, 0, cudaMemcpyDeviceToHost, s),
              cudaErrorInvalidResourceHandle);
    (void)cudaGetLastError();
    EXPECT_EQ(d_counter, 3);
}

// Symbol copies are cudaMemcpy calls to fault injection; a poisoned device refuses every
// symbol call until cudaDeviceReset, after which the symbol keeps its value.
TEST(Symbols, FaultInjectionAndStickyDevices) {
    const int a = 11, b = 22;
    ASSERT_EQ(cudaMemcpyToSymbol(d_counter, &a, sizeof a), cudaSuccess);
    host::fail_nth(host::op::memcpy, 1);
    EXPECT_EQ(cudaMemcpyToSymbol(d_counter, &b, sizeof b), cudaErrorInvalidValue);
    EXPECT_EQ(cudaGetLastError(), cudaErrorInvalidValue);
    EXPECT_EQ(d_counter, a);
    host::fail_nth(host::op::memcpy, 2);
    int got = 0;
    EXPECT_EQ(cudaMemcpyFromSymbol(&got, d_counter, sizeof got), cudaSuccess);
    EXPECT_EQ(cudaMemcpyFromSymbolAsync(&got, d_counter, sizeof got, 0, cudaMemcpyDeviceToHost, 0),
              cudaErrorInvalidValue);
    (void)cudaGetLastError();
    host::clear_faults();

    host::fail_nth(host::op::launch_sticky, 1);
    quvcuda::launch(count_kf, 1, 1);
    host::clear_faults();
    void* p = nullptr;
    std::size_t size = 0;
    EXPECT_EQ(cudaMemcpyToSymbol(d_counter, &b, sizeof b), cudaErrorIllegalAddress);
    EXPECT_EQ(cudaMemcpyFromSymbol(&got, d_counter, sizeof got), cudaErrorIllegalAddress);
    EXPECT_EQ(cudaGetSymbolAddress(&p, d_counter), cudaErrorIllegalAddress);
    EXPECT_EQ(cudaGetSymbolSize(&size, d_counter), cudaErrorIllegalAddress);
    EXPECT_EQ(d_counter, a);
    ASSERT_EQ(cudaDeviceReset(), cudaSuccess);
    EXPECT_EQ(cudaMemcpyFromSymbol(&got, d_counter, sizeof got), cudaSuccess);
    EXPECT_EQ(got, a);
}

// Symbols are not closed to the runtime's copies, nor to kernels, in strict memory mode.
TEST(Symbols, WorkInStrictMemoryMode) {
    const bool was = host::strict_memory();
    host::set_strict_memory(true);
    const std::vector<float> t = table_values(-3.0f);
    EXPECT_EQ(cudaMemcpyToSymbol(c_table, t.data(), sizeof(c_table)), cudaSuccess);
    qtest::device_vector<float> out(kTable);
    quvcuda::launch(scale_by_table_kf, 1, kTable, out.ptr, kTable);
    EXPECT_EQ(cudaDeviceSynchronize(), cudaSuccess);
    std::vector<float> h(kTable);
    EXPECT_EQ(cudaMemcpy(h.data(), out.ptr, sizeof(c_table), cudaMemcpyDeviceToHost), cudaSuccess);
    for (int i = 0; i < kTable; ++i) EXPECT_EQ(h[i], t[i] * static_cast<float>(i));
    host::set_strict_memory(was);
}

#endif  // !QUVCUDA_BACKEND_CUDA
