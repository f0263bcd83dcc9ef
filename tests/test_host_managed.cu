// SPDX-License-Identifier: Apache-2.0
// Managed memory and its hints, pitched allocations, 2D copies and sets. The first tests
// hold on a GPU as well; the rest check the host runtime's refusals, fault injection,
// sticky devices and the strict memory mode.
#include "helpers.hpp"

#include <quvcuda/platform.hpp>

#include <cstring>
#include <vector>

namespace {

QUVCU_KERNEL void add_kf(int* v, int n, int k) {
    int i = static_cast<int>(blockIdx.x * blockDim.x + threadIdx.x);
    if (i < n) v[i] += k;
}

// Row r, byte c of a pattern no two bytes of a small matrix share.
unsigned char pattern(std::size_t r, std::size_t c) { return static_cast<unsigned char>(r * 37 + c * 3 + 1); }

}  // namespace

// Host code and kernels both reach managed memory; copies take it as either side.
TEST(Managed, HostAndKernelsShareIt) {
    const int n = 100;
    int* m = nullptr;
    ASSERT_EQ(cudaMallocManaged(&m, n * sizeof(int)), cudaSuccess);
    for (int i = 0; i < n; ++i) m[i] = i;
    const cudaMemLocation here{cudaMemLocationTypeDevice, 0};
    EXPECT_EQ(cudaMemPrefetchAsync(m, n * sizeof(int), here, 0, 0), cudaSuccess);
    EXPECT_EQ(cudaMemAdvise(m, n * sizeof(int), cudaMemAdviseSetReadMostly, here), cudaSuccess);
    quvcuda::launch(add_kf, 1, 128, m, n, 5);
    ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
    for (int i = 0; i < n; ++i) EXPECT_EQ(m[i], i + 5) << i;
    std::vector<int> h(n);
    ASSERT_EQ(cudaMemcpy(h.data(), m, n * sizeof(int), cudaMemcpyDeviceToHost), cudaSuccess);
    EXPECT_EQ(h[n - 1], n - 1 + 5);
    ASSERT_EQ(cudaMemcpy(h.data(), m, n * sizeof(int), cudaMemcpyDefault), cudaSuccess);
    EXPECT_EQ(h[0], 5);
    EXPECT_EQ(cudaFree(m), cudaSuccess);
}

// Pitched rows hold whole rows; a 2D copy moves width bytes per row and leaves the padding
// of each row alone; a 2D set sets width bytes per row.
TEST(Pitched, TwoDimensionalCopiesAndSets) {
    int align = 0;
    ASSERT_EQ(cudaDeviceGetAttribute(&align, cudaDevAttrTexturePitchAlignment, 0), cudaSuccess);
    for (std::size_t width : {std::size_t(1), std::size_t(37), std::size_t(512), std::size_t(700)}) {
        const std::size_t height = 5;
        unsigned char* d = nullptr;
        std::size_t pitch = 0;
        ASSERT_EQ(cudaMallocPitch(reinterpret_cast<void**>(&d), &pitch, width, height), cudaSuccess);
        EXPECT_GE(pitch, width);
        EXPECT_EQ(pitch % static_cast<std::size_t>(align), 0u) << width;
        // Host rows with padding of their own, another pitch back.
        const std::size_t hp = width + 3, bp = width + 9;
        std::vector<unsigned char> src(hp * height, 0xEE), back(bp * height, 0x55);
        for (std::size_t r = 0; r < height; ++r)
            for (std::size_t c = 0; c < width; ++c) src[r * hp + c] = pattern(r, c);
        ASSERT_EQ(cudaMemset2D(d, pitch, 0x77, pitch, height), cudaSuccess);  // padding known
        ASSERT_EQ(cudaMemcpy2D(d, pitch, src.data(), hp, width, height, cudaMemcpyHostToDevice), cudaSuccess);
        ASSERT_EQ(cudaMemcpy2DAsync(back.data(), bp, d, pitch, width, height, cudaMemcpyDeviceToHost, 0), cudaSuccess);
        ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
        for (std::size_t r = 0; r < height; ++r)
            for (std::size_t c = 0; c < bp; ++c)
                ASSERT_EQ(back[r * bp + c], c < width ? pattern(r, c) : 0x55) << width << " row " << r << " byte " << c;
        // The device rows: data, then the set's padding.
        std::vector<unsigned char> whole(pitch * height);
        ASSERT_EQ(cudaMemcpy(whole.data(), d, whole.size(), cudaMemcpyDeviceToHost), cudaSuccess);
        EXPECT_EQ(whole[pitch - 1], width == pitch ? pattern(0, width - 1) : 0x77);
        // A set of the first two bytes of each row, as at most width bytes.
        const std::size_t w = width < 2 ? width : 2;
        ASSERT_EQ(cudaMemset2DAsync(d, pitch, 0x1A9, w, height, 0), cudaSuccess);
        ASSERT_EQ(cudaMemcpy(whole.data(), d, whole.size(), cudaMemcpyDeviceToHost), cudaSuccess);
        for (std::size_t r = 0; r < height; ++r) {
            EXPECT_EQ(whole[r * pitch], 0xA9);
            if (width > 2) {
                EXPECT_EQ(whole[r * pitch + 2], pattern(r, 2));
            }
        }
        EXPECT_EQ(cudaFree(d), cudaSuccess);
    }
}

#if !QUVCUDA_BACKEND_CUDA

namespace host = quvcuda::host;

TEST(Pitched, PitchIsTheWidthRoundedToTheAlignment) {
    struct row {
        std::size_t width, height, pitch;
    } rows[] = {{1, 3, 512}, {512, 3, 512}, {513, 2, 1024}, {1500, 1, 1536}, {0, 4, 0}, {100, 0, 512}};
    for (const row& r : rows) {
        void* d = reinterpret_cast<void*>(1);
        std::size_t pitch = 1;
        ASSERT_EQ(cudaMallocPitch(&d, &pitch, r.width, r.height), cudaSuccess) << r.width;
        EXPECT_EQ(pitch, r.pitch) << r.width;
        EXPECT_EQ(d == nullptr, r.pitch * r.height == 0) << r.width;
        EXPECT_TRUE(d == nullptr || host::is_device_range(d, r.pitch * r.height));
        EXPECT_FALSE(d != nullptr && host::is_device_range(d, r.pitch * r.height + 1));
        EXPECT_EQ(cudaFree(d), cudaSuccess);
    }
    void* d = nullptr;
    std::size_t pitch = 0;
    EXPECT_EQ(cudaMallocPitch(nullptr, &pitch, 4, 4), cudaErrorInvalidValue);
    EXPECT_EQ(cudaMallocPitch(&d, nullptr, 4, 4), cudaErrorInvalidValue);
    EXPECT_EQ(cudaMallocPitch(&d, &pitch, host::max_pitch_bytes + 1, 1), cudaErrorMemoryAllocation);
    EXPECT_EQ(cudaMallocPitch(&d, &pitch, 4096, ~std::size_t(0) / 1024), cudaErrorMemoryAllocation);
    host::fail_nth(host::op::malloc, 1);
    EXPECT_EQ(cudaMallocPitch(&d, &pitch, 4, 4), cudaErrorMemoryAllocation);
    EXPECT_EQ(d, nullptr);
    EXPECT_EQ(pitch, 0u);
    (void)cudaGetLastError();
}

TEST(Pitched, Copy2DRefusals) {
    const std::size_t pitch = 64, height = 4;
    qtest::device_vector<unsigned char> d(pitch * height);
    std::vector<unsigned char> h(pitch * height + 64);
    struct row {
        const char* what;
        std::size_t dpitch, spitch, width, height;
        cudaMemcpyKind kind;
        cudaError_t want;
    } rows[] = {
        {"all rows", pitch, pitch, pitch, height, cudaMemcpyHostToDevice, cudaSuccess},
        {"narrow rows", pitch, 16, 16, height, cudaMemcpyHostToDevice, cudaSuccess},
        {"no rows", pitch, pitch, pitch, 0, cudaMemcpyHostToDevice, cudaSuccess},
        {"no width, bad pitch", 1, 1, 0, height, cudaMemcpyHostToDevice, cudaSuccess},
        {"width above dpitch", 32, pitch, 33, 2, cudaMemcpyHostToDevice, cudaErrorInvalidPitchValue},
        {"width above spitch", pitch, 32, 33, 2, cudaMemcpyHostToDevice, cudaErrorInvalidPitchValue},
        {"pitch above the limit", host::max_pitch_bytes + 1, pitch, 4, 1, cudaMemcpyHostToDevice,
         cudaErrorInvalidPitchValue},
        // The last row's width ends past the allocation, though the rows before fit.
        {"one row too many", pitch, pitch, pitch, height + 1, cudaMemcpyHostToDevice, cudaErrorInvalidValue},
        {"last row too wide", pitch + 1, pitch + 1, pitch, height, cudaMemcpyHostToDevice, cudaErrorInvalidValue},
        {"span overflows", ~std::size_t(0) / 2, pitch, 4, 3, cudaMemcpyHostToDevice, cudaErrorInvalidPitchValue},
        {"host taken as device", pitch, pitch, pitch, height, cudaMemcpyDeviceToDevice, cudaErrorInvalidValue},
        {"no such kind", pitch, pitch, pitch, height, static_cast<cudaMemcpyKind>(7), cudaErrorInvalidMemcpyDirection},
    };
    for (const row& r : rows) {
        EXPECT_EQ(cudaMemcpy2D(d.ptr, r.dpitch, h.data(), r.spitch, r.width, r.height, r.kind), r.want) << r.what;
        EXPECT_EQ(cudaGetLastError(), r.want) << r.what;
    }
    // A device side that starts inside and reaches into the next allocation's range.
    EXPECT_EQ(cudaMemcpy2D(h.data(), pitch, d.ptr + 8, pitch, pitch - 8, height, cudaMemcpyDeviceToHost), cudaSuccess);
    EXPECT_EQ(cudaMemcpy2D(h.data(), pitch, d.ptr + 9, pitch, pitch - 8, height, cudaMemcpyDeviceToHost),
              cudaErrorInvalidValue);
    EXPECT_EQ(cudaMemcpy2D(nullptr, pitch, h.data(), pitch, 4, 1, cudaMemcpyHostToDevice), cudaErrorInvalidValue);
    cudaStream_t s = nullptr;
    ASSERT_EQ(cudaStreamCreate(&s), cudaSuccess);
    ASSERT_EQ(cudaStreamDestroy(s), cudaSuccess);
    EXPECT_EQ(cudaMemcpy2DAsync(d.ptr, pitch, h.data(), pitch, 4, 1, cudaMemcpyHostToDevice, s),
              cudaErrorInvalidResourceHandle);
    EXPECT_EQ(cudaMemset2DAsync(d.ptr, pitch, 0, 4, 1, s), cudaErrorInvalidResourceHandle);
    (void)cudaGetLastError();
}

TEST(Pitched, Set2DRefusals) {
    const std::size_t pitch = 64, height = 4;
    qtest::device_vector<unsigned char> d(pitch * height);
    unsigned char host_bytes[pitch * height] = {};
    struct row {
        const char* what;
        void* p;
        std::size_t pitch, width, height;
        cudaError_t want;
    } rows[] = {
        {"all", d.ptr, pitch, pitch, height, cudaSuccess},
        {"nothing", nullptr, pitch, 0, height, cudaSuccess},
        {"width above pitch", d.ptr, 16, 17, 2, cudaErrorInvalidValue},
        {"past the end", d.ptr + 1, pitch, pitch, height, cudaErrorInvalidValue},
        {"host memory", host_bytes, pitch, 4, 2, cudaErrorInvalidValue},
        {"null", nullptr, pitch, 4, 2, cudaErrorInvalidValue},
    };
    for (const row& r : rows) {
        EXPECT_EQ(cudaMemset2D(r.p, r.pitch, 0x3C, r.width, r.height), r.want) << r.what;
        EXPECT_EQ(cudaGetLastError(), r.want) << r.what;
    }
    EXPECT_EQ(host_bytes[0], 0);
}

// Copies and sets, 2D or not, count for fault injection and refuse a poisoned device.
TEST(Pitched, FaultInjectionAndStickyDevices) {
    const std::size_t pitch = 32;
    qtest::device_vector<unsigned char> d(pitch * 2);
    unsigned char h[pitch * 2] = {};
    host::fail_nth(host::op::memcpy, 2);
    EXPECT_EQ(cudaMemset2D(d.ptr, pitch, 1, pitch, 2), cudaSuccess);
    EXPECT_EQ(cudaMemcpy2D(h, pitch, d.ptr, pitch, pitch, 2, cudaMemcpyDeviceToHost), cudaErrorInvalidValue);
    EXPECT_EQ(h[0], 0);
    host::fail_nth(host::op::memcpy, 1);
    EXPECT_EQ(cudaMemset2D(d.ptr, pitch, 2, pitch, 2), cudaErrorInvalidValue);
    EXPECT_EQ(cudaMemcpy2D(h, pitch, d.ptr, pitch, pitch, 2, cudaMemcpyDeviceToHost), cudaSuccess);
    EXPECT_EQ(h[0], 1);
    (void)cudaGetLastError();

    void* p = nullptr;
    std::size_t got_pitch = 0;
    host::fail_nth(host::op::launch_sticky, 1);
    quvcuda::launch(add_kf, 1, 1, static_cast<int*>(nullptr), 0, 0);
    host::clear_faults();
    EXPECT_EQ(cudaMemcpy2D(h, pitch, d.ptr, pitch, pitch, 2, cudaMemcpyDeviceToHost), cudaErrorIllegalAddress);
    EXPECT_EQ(cudaMemset2D(d.ptr, pitch, 3, pitch, 2), cudaErrorIllegalAddress);
    EXPECT_EQ(cudaMallocPitch(&p, &got_pitch, 8, 8), cudaErrorIllegalAddress);
    EXPECT_EQ(cudaMallocPitch(&p, &got_pitch, host::max_pitch_bytes + 1, 1), cudaErrorIllegalAddress);
    EXPECT_EQ(cudaMallocManaged(&p, 8), cudaErrorIllegalAddress);
    EXPECT_EQ(p, nullptr);
    host::clear_sticky_faults();
    (void)cudaGetLastError();
}

TEST(Managed, Refusals) {
    void* p = reinterpret_cast<void*>(1);
    EXPECT_EQ(cudaMallocManaged(&p, 0), cudaErrorInvalidValue);
    EXPECT_EQ(cudaMallocManaged(&p, 16, cudaMemAttachSingle), cudaErrorInvalidValue);
    EXPECT_EQ(cudaMallocManaged(&p, 16, 0), cudaErrorInvalidValue);
    EXPECT_EQ(cudaMallocManaged(static_cast<void**>(nullptr), 16), cudaErrorInvalidValue);
    EXPECT_EQ(cudaMallocManaged(&p, host::max_allocation + 1), cudaErrorMemoryAllocation);
    host::fail_nth(host::op::malloc, 1);
    EXPECT_EQ(cudaMallocManaged(&p, 16), cudaErrorMemoryAllocation);
    EXPECT_EQ(p, reinterpret_cast<void*>(1));
    (void)cudaGetLastError();
    const std::size_t live = host::live_allocations();
    ASSERT_EQ(cudaMallocManaged(&p, 16, cudaMemAttachHost), cudaSuccess);
    EXPECT_EQ(host::live_allocations(), live + 1);
    EXPECT_TRUE(host::is_device_range(p, 16));
    EXPECT_EQ(cudaFree(p), cudaSuccess);
    EXPECT_EQ(host::live_allocations(), live);
}

TEST(Managed, HintsCheckTheirRange) {
    const std::size_t n = 64;
    char* m = nullptr;
    ASSERT_EQ(cudaMallocManaged(&m, n), cudaSuccess);
    qtest::device_vector<char> plain(n);
    char host_bytes[n];
    const cudaMemLocation dev0{cudaMemLocationTypeDevice, 0}, dev1{cudaMemLocationTypeDevice, 1},
        cpu{cudaMemLocationTypeHost, cudaCpuDeviceId}, none{cudaMemLocationTypeInvalid, 0};
    struct row {
        const char* what;
        const void* p;
        std::size_t n;
        cudaMemLocation where;
        cudaError_t want;
    } rows[] = {
        {"whole", m, n, dev0, cudaSuccess},
        {"to the host", m + 8, 8, cpu, cudaSuccess},
        {"past the end", m + 1, n, dev0, cudaErrorInvalidValue},
        {"no bytes", m, 0, dev0, cudaErrorInvalidValue},
        {"device memory", plain.ptr, n, dev0, cudaErrorInvalidValue},
        {"host memory", host_bytes, n, dev0, cudaErrorInvalidValue},
        {"null", nullptr, n, dev0, cudaErrorInvalidValue},
        {"no such device", m, n, dev1, cudaErrorInvalidDevice},
        {"no location", m, n, none, cudaErrorInvalidValue},
    };
    for (const row& r : rows) {
        EXPECT_EQ(cudaMemPrefetchAsync(r.p, r.n, r.where, 0), r.want) << r.what;
        EXPECT_EQ(cudaGetLastError(), r.want) << r.what;
        EXPECT_EQ(cudaMemAdvise(r.p, r.n, cudaMemAdviseSetPreferredLocation, r.where), r.want) << r.what;
        EXPECT_EQ(cudaGetLastError(), r.want) << r.what;
    }
    EXPECT_EQ(cudaMemAdvise(m, n, cudaMemAdviseSetReadMostly, none), cudaSuccess);  // no location read
    EXPECT_EQ(cudaMemAdvise(m, n, static_cast<cudaMemoryAdvise>(7), dev0), cudaErrorInvalidValue);
    EXPECT_EQ(cudaMemPrefetchAsync(m, n, dev0, 1), cudaErrorInvalidValue);
    cudaStream_t s = nullptr;
    ASSERT_EQ(cudaStreamCreate(&s), cudaSuccess);
    EXPECT_EQ(cudaMemPrefetchAsync(m, n, dev0, 0, s), cudaSuccess);
    ASSERT_EQ(cudaStreamDestroy(s), cudaSuccess);
    EXPECT_EQ(cudaMemPrefetchAsync(m, n, dev0, 0, s), cudaErrorInvalidResourceHandle);
    host::fail_nth(host::op::memcpy, 1);
    EXPECT_EQ(cudaMemPrefetchAsync(m, n, dev0, 0), cudaErrorInvalidValue);
    (void)cudaGetLastError();
    EXPECT_EQ(cudaFree(m), cudaSuccess);
}

// Managed memory is open to host code in strict mode (device memory is not), and copies
// take it as their host side; a reset of its device frees it.
TEST(Managed, OpenToHostCodeInStrictModeAndFreedByReset) {
    const bool was = host::strict_memory();
    host::set_strict_memory(true);
    const int n = 32;
    int* m = nullptr;
    ASSERT_EQ(cudaMallocManaged(&m, n * sizeof(int)), cudaSuccess);
    for (int i = 0; i < n; ++i) m[i] = 2 * i;  // a strict device block would fault here
    quvcuda::launch(add_kf, 1, n, m, n, 1);
    ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
    EXPECT_EQ(m[n - 1], 2 * (n - 1) + 1);
    qtest::device_vector<int> d(n);
    EXPECT_EQ(cudaMemcpy(d.ptr, m, n * sizeof(int), cudaMemcpyHostToDevice), cudaSuccess);
    EXPECT_EQ(cudaMemcpy(m, d.ptr, n * sizeof(int), cudaMemcpyDeviceToHost), cudaSuccess);
    EXPECT_EQ(cudaMemcpy(m + 1, m, 4 * sizeof(int), cudaMemcpyHostToHost), cudaSuccess);
    EXPECT_EQ(m[1], 1);
    // The host side must still lie inside the managed block.
    EXPECT_EQ(cudaMemcpy(d.ptr, m + 1, n * sizeof(int), cudaMemcpyHostToDevice), cudaErrorInvalidValue);
    (void)cudaGetLastError();
    host::set_strict_memory(was);

    const std::size_t live = host::live_allocations();
    ASSERT_EQ(cudaDeviceReset(), cudaSuccess);
    EXPECT_EQ(host::live_allocations(), live - 2);
    EXPECT_EQ(cudaFree(m), cudaErrorInvalidValue);
    (void)cudaGetLastError();
    d.ptr = nullptr;
}

#endif  // !QUVCUDA_BACKEND_CUDA
