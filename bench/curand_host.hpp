// SPDX-License-Identifier: Apache-2.0
#pragma once
#include <cstddef>

namespace qbench {
// A cuRAND host-API generator (runs on the CPU, on the calling thread).
class curand_host {
public:
    enum class kind { xorwow, philox };
    explicit curand_host(kind k = kind::xorwow, unsigned long long seed = 15);
    ~curand_host();
    curand_host(const curand_host&) = delete;
    curand_host& operator=(const curand_host&) = delete;
    bool ok() const;
    bool uniform(float* out, std::size_t n);
    bool normal(float* out, std::size_t n);

private:
    struct impl;
    impl* p_;
};
}  // namespace qbench
