// SPDX-License-Identifier: Apache-2.0
#include <quvcuda/quvcu_random.hpp>

#include <cstdio>

namespace quvcuda {

void test_dprg64() {
    std::puts("Tests for dprg:");
    std::puts("dpr64_randd test");
    long seed = 133;
    for (int k = 0; k < 10; ++k) {
        double r = dpr64_randd(&seed);
        std::printf("seed: %lld rand: %1.4f\n", static_cast<long long>(seed), r);
    }
    std::puts("\n");
    std::puts("dpr64_randf test");
    seed = 133;
    for (int k = 0; k < 10; ++k) {
        float r = dpr64_randf(&seed);
        std::printf("seed: %lld rand: %1.4f\n", static_cast<long long>(seed), static_cast<double>(r));
    }
}

void test_dprg32() {
    std::puts("Tests for dprg:");
    std::puts("dpr32_randf test");
    int seed = 133;
    for (int k = 0; k < 10; ++k) {
        float r = dpr32_randf(&seed);
        std::printf("seed: %lld rand: %1.4f\n", static_cast<long long>(seed), static_cast<double>(r));
    }
    std::puts("\n\ndpr32_randnf test");
    seed = 133;
    for (int k = 0; k < 10; ++k) {
        float r = dpr32_randnf(&seed);
        std::printf("seed: %lld rand: %1.4f\n", static_cast<long long>(seed), static_cast<double>(r));
    }
}

}  // namespace quvcuda
