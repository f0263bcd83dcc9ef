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
