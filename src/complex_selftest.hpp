// SPDX-License-Identifier: Apache-2.0
// The report shared by the two complex self-tests.
#pragma once

#include <quvcuda/detail/complex_impl.hpp>

#include <cstdio>

namespace quvcuda::detail {

// Puts two fixed values through the arithmetic of complex type C and prints every result,
// comparing nothing and returning no verdict. The caller's make builds the values from two parts,
// and part_bits is printed as given.
template <class C, class Make>
void complex_selftest(Make make, long part_bits) {
    std::printf("sizeof double=%ld\n", part_bits);
    std::printf("sizeof double=%ld\n", static_cast<long>(8 * sizeof(double)));
    std::printf("sizeof complex=%ld\n", static_cast<long>(8 * sizeof(C)));
    std::printf("sizeof cucomp128=%ld\n", static_cast<long>(8 * sizeof(C)));
    C a, b, c;
    a = make(1, 1);
    b = make(1, -1);
    // Const references make the indexing below use the const form of operator[].
    const C& ca = a;
    const C& cb = b;
    std::printf("a=%1.4f + %1.4fi\n", static_cast<double>(ca[0]), static_cast<double>(ca[1]));
    std::printf("b=%1.4f + %1.4fi\n", static_cast<double>(cb[0]), static_cast<double>(cb[1]));
    c = a + b;
    std::printf("c=a+b: c=%1.4f + %1.4fi\n", static_cast<double>(c.r), static_cast<double>(c.i));
    c = a - b;
    std::printf("c=a-b: c=%1.4f + %1.4fi\n", static_cast<double>(c.r), static_cast<double>(c.i));
    c = a * b;
    std::printf("c=a*b: c=%1.4f + %1.4fi\n", static_cast<double>(c.r), static_cast<double>(c.i));
    // Multiplying through by the conjugate of b gives (1 + 1i)(1 + 1i) / 2 = 0 + 1i.
    c = a / b;
    std::printf("c=a/b: c=%1.4f + %1.4fi\n", static_cast<double>(c.r), static_cast<double>(c.i));
    std::printf("abs(a)=%1.4f\n", static_cast<double>(abs(a)));
    // Dividing by pi shows the angle as a multiple of pi: 1 + 1i lies at pi/4, giving 0.2500.
    std::printf("abs(a)=%1.4f pi\n", static_cast<double>(arg(a)) / quvcuda::pi);
}

}  // namespace quvcuda::detail
