// SPDX-License-Identifier: Apache-2.0
// The report shared by the two 3D self-tests.
#pragma once

#include <quvcuda/detail/vect3_impl.hpp>

#include <cstdio>
#include <cstdlib>

namespace quvcuda::detail {

// R has to be named by the caller, the four operations are deduced. Results are only printed,
// nothing is returned, so a run is judged by its output.
template <class R, class Dot, class Cross, class Norm, class Normalize>
void vect3_selftest(Dot dot, Cross cross, Norm norm, Normalize normalize) {
    using V = vect3<R>;
    std::puts("3 dim vector and matrix functional tests on host side");
    R ma[9], mb[9], mc[9];
    // Storage is by columns, yet the draws go along rows: the second value lands in ma[3].
    // Swapping the loops would change the printed matrices for the same seed.
    for (int i = 0; i < 3; ++i) {
        for (int k = 0; k < 3; ++k) {
            // rand() / 2147483647 in R: for float the divisor rounds to 2147483648.
            R v = static_cast<R>(std::rand()) / static_cast<R>(2147483647.0);
            ma[i + 3 * k] = v;
            mb[i + 3 * k] = v;
        }
    }
    // mb is inverted in place while ma stays as drawn, so mc comes out near the identity.
    mat3f_inverse(mb);
    mat3f_mult(ma, mb, mc);
    const char* names[3] = {"ma", "mb", "mc"};
    R* mats[3] = {ma, mb, mc};
    for (int n = 0; n < 3; ++n)
        for (int i = 0; i < 3; ++i)
            for (int j = 0; j < 3; ++j)
                std::printf("%s[%d,%d] = %1.3f\n", names[n], i, j, static_cast<double>(mats[n][i + 3 * j]));
    V a(1, 1, 1), b, c;
    // Through ma and then its inverse, b returns to about (1, 1, 1).
    b = mat3f_mult(ma, a);
    b = mat3f_mult(mb, b);
    for (int i = 0; i < 3; ++i)
        std::printf("a[%d] = %1.3f, b[%d] = %1.3f\n", i, static_cast<double>(a[i]), i, static_cast<double>(b[i]));
    auto table = [&] {
        for (int i = 0; i < 3; ++i)
            std::printf("a[%d] = %1.3f, b[%d] = %1.3f, c[%d] = %1.3f\n", i, static_cast<double>(a[i]), i,
                        static_cast<double>(b[i]), i, static_cast<double>(c[i]));
    };
    auto dots = [&] {
        std::printf("c dot a = %1.3f, c dot b = %1.3f\n", static_cast<double>(dot(c, a)), static_cast<double>(dot(c, b)));
    };
    auto norms = [&] {
        std::printf("norm(a)=%1.3f, norm(b)=%1.3f, norm(c)=%1.3f\n", static_cast<double>(norm(a)),
                    static_cast<double>(norm(b)), static_cast<double>(norm(c)));
    };
    a = V(1, 0, 1);
    b = V(0, 1, -1);
    // c is (1, 1, 0), then (0.5, 0.5, 0) once halved.
    c = a + b;
    table();
    c = c / R(2.0);
    table();
    // Gives (-1, 1, 1), at right angles to both: the two dots are 0, the norms 1.414, 1.414 and
    // 1.732.
    c = cross(a, b);
    table();
    dots();
    norms();
    a = normalize(a);
    b = normalize(b);
    // c needs its own scaling: the cross product of the unit a and b would have length 0.866, not
    // 1.
    c = normalize(c);
    table();
    dots();
    norms();
}

}  // namespace quvcuda::detail
