// SPDX-License-Identifier: Apache-2.0
// Test helpers: captured standard output, device round trips, bit comparisons.
#pragma once

#include <gtest/gtest.h>
#include <quvcuda/platform.hpp>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace qtest {

// True in a build under AddressSanitizer or ThreadSanitizer, whose shadow memory makes huge
// allocations costly.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr bool sanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
inline constexpr bool sanitized = true;
#else
inline constexpr bool sanitized = false;
#endif
#else
inline constexpr bool sanitized = false;
#endif

// Runs f and returns what it printed to standard output.
template <class F>
std::string capture_stdout(F&& f) {
    std::fflush(stdout);
    ::testing::internal::CaptureStdout();
    f();
    std::fflush(stdout);
    return ::testing::internal::GetCapturedStdout();
}

template <class T>
std::uint64_t bits(T v) {
    static_assert(sizeof(T) == 4 || sizeof(T) == 8, "float or double");
    if constexpr (sizeof(T) == 4) {
        std::uint32_t u;
        std::memcpy(&u, &v, 4);
        return u;
    } else {
        std::uint64_t u;
        std::memcpy(&u, &v, 8);
        return u;
    }
}

// Device buffer that frees itself; for tests only.
template <class T>
struct device_vector {
    T* ptr = nullptr;
    std::size_t n = 0;
    explicit device_vector(std::size_t count) : n(count) {
        if (cudaMalloc(&ptr, count * sizeof(T) > 0 ? count * sizeof(T) : 1) != cudaSuccess) ptr = nullptr;
    }
    explicit device_vector(const std::vector<T>& h) : device_vector(h.size()) { upload(h); }
    ~device_vector() { cudaFree(ptr); }
    device_vector(const device_vector&) = delete;
    device_vector& operator=(const device_vector&) = delete;
    void upload(const std::vector<T>& h) {
        if (!h.empty()) {
            EXPECT_EQ(cudaMemcpy(ptr, h.data(), h.size() * sizeof(T), cudaMemcpyHostToDevice), cudaSuccess);
        }
    }
    std::vector<T> download() const {
        std::vector<T> h(n);
        if (n) {
            EXPECT_EQ(cudaMemcpy(h.data(), ptr, n * sizeof(T), cudaMemcpyDeviceToHost), cudaSuccess);
        }
        return h;
    }
};

}  // namespace qtest

#if !QUVCUDA_BACKEND_CUDA
namespace qtest {

// Makes every runtime call of an operation fail in turn: for each kind of call (cudaMalloc,
// cudaMemcpy, launch) and k = 1, 2, ..., prepare() builds fresh state, the k-th call of that
// kind made by run() fails, check(status, op, k) looks at the outcome and cleanup() releases
// the state. After cleanup no device allocation may be left live. Returns the number of
// failure points exercised.
template <class Prepare, class Run, class Check, class Cleanup>
int fault_sweep(Prepare prepare, Run run, Check check, Cleanup cleanup) {
    namespace host = quvcuda::host;
    int points = 0;
    for (host::op o : {host::op::malloc, host::op::memcpy, host::op::launch}) {
        for (long k = 1; k < 1000; ++k) {
            std::size_t live0 = host::live_allocations();
            prepare();
            long calls0 = host::call_count(o);
            host::fail_nth(o, k);
            int status = run();
            host::clear_faults();
            long made = host::call_count(o) - calls0;
            if (made >= k) {
                ++points;
                check(status, o, k);
            }
            cleanup();
            (void)cudaGetLastError();
            EXPECT_EQ(host::live_allocations(), live0) << "leak with call " << k << " of kind " << static_cast<int>(o);
            if (made < k) break;
        }
    }
    return points;
}

QUVCU_KERNEL inline void sticky_poison_kf() {}

// Sticky faults at every launch point of an operation: for k = 0, 1, 2, ..., prepare()
// builds fresh state; with k = 0 the current device is poisoned (a sticky illegal address)
// before run(), with k >= 1 the k-th launch made by run() poisons it. check(status, k) looks
// at the outcome, which must report the failure; the device must still be poisoned
// afterwards; cleanup() releases what it can and cudaDeviceReset recovers the device, after
// which no device allocation may be left live. Stops at the first k that run() does not
// reach and returns the number of failure points exercised.
template <class Prepare, class Run, class Check, class Cleanup>
int sticky_sweep(Prepare prepare, Run run, Check check, Cleanup cleanup) {
    namespace host = quvcuda::host;
    int points = 0;
    for (long k = 0; k < 1000; ++k) {
        std::size_t live0 = host::live_allocations();
        prepare();
        if (k == 0) {
            host::fail_nth(host::op::launch_sticky, 1);
            quvcuda::launch(sticky_poison_kf, 1, 1);
        } else {
            host::fail_nth(host::op::launch_sticky, k);
        }
        long calls0 = host::call_count(host::op::launch);
        int status = run();
        host::clear_faults();
        const bool reached = k == 0 || host::call_count(host::op::launch) - calls0 >= k;
        if (reached) {
            ++points;
            check(status, k);
            EXPECT_EQ(cudaPeekAtLastError(), cudaErrorIllegalAddress) << "sticky fault at launch " << k;
        }
        cleanup();
        EXPECT_EQ(cudaDeviceReset(), cudaSuccess);
        EXPECT_EQ(host::live_allocations(), live0) << "leak with a sticky fault at launch " << k;
        if (!reached) break;
    }
    return points;
}

}  // namespace qtest
#endif
