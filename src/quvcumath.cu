// SPDX-License-Identifier: Apache-2.0
#include <quvcuda/quvcumath.hpp>

#include <cstdio>

namespace quvcuda {

void test_quvcumath1() { std::printf("pi = %1.16f\n", pi); }

}  // namespace quvcuda
