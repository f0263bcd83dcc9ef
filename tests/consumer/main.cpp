// SPDX-License-Identifier: Apache-2.0
// A plain C++ user of the installed library: value types, scalar helpers and a self-test.
#include <quvcuda/quvcuda.hpp>

#include <cstdio>

int main() {
    quvcuda::test_quvcumath1();
    int r = quvcuda::mod(-7, 3);
    std::printf("mod(-7, 3) = %d\n", r);
    // The library's own instantiations link from a plain C++ unit (no device call for N = 0).
    float s = quvcuda::dbuff_sum<float>(nullptr, 0);
    quvcuda::cmp::cucomp128 z = quvcuda::cmp::dtocomp(3, 4);
    std::printf("abs(3+4i) = %g, empty sum = %g\n", quvcuda::cmp::abs(z), static_cast<double>(s));
    return r == 2 ? 0 : 1;
}
