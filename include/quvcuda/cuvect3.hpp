// SPDX-License-Identifier: Apache-2.0
// cuvect3 and cumat3: double-precision 3-vector and 3x3 matrix (column-major,
// element (i, j) at storage position i + 3 j), for host and device code.
#pragma once

#include <quvcuda/detail/vect3_impl.hpp>

#include <type_traits>

namespace quvcuda {

using cuvect3 = vect3<double>;
using cumat3 = mat3<double>;
static_assert(sizeof(cuvect3) == 3 * sizeof(double) && std::is_standard_layout<cuvect3>::value && std::is_trivially_copyable<cuvect3>::value, "cuvect3 layout");
static_assert(sizeof(cumat3) == 9 * sizeof(double) && std::is_standard_layout<cumat3>::value && std::is_trivially_copyable<cumat3>::value, "cumat3 layout");

QUVCU_HOSTDEV inline double cuvect3_dot(cuvect3 const& a, cuvect3 const& b) { return detail::dot3(a, b); }
QUVCU_HOSTDEV inline cuvect3 cuvect3_cross(cuvect3 const& a, cuvect3 const& b) { return detail::cross3(a, b); }
QUVCU_HOSTDEV inline double cuvect3_norm(cuvect3 const& a) { return detail::norm3(a); }
QUVCU_HOSTDEV inline cuvect3 cuvect3_normalize(cuvect3 const& a) { return detail::normalize3(a); }
QUVCU_HOSTDEV inline cuvect3 cuvect3_proj(cuvect3 const& a, cuvect3 const& b) { return detail::proj3(a, b); }
QUVCU_HOSTDEV inline cumat3 cumat3_eye() { return detail::eye3<double>(); }
QUVCU_HOSTDEV inline cumat3 cumat3_zeros() { return cumat3(); }

// Self-test: inverts a random matrix with the raw routines and prints vector operations.
void test_cudavect_logic1();

// The products with the scalar on the left (the same bits as on the right); exact
// comparison, component by component (-0 equals 0, a NaN equals nothing); dot, cross,
// norm and normalize under one name for every vector type: the cuvect3_ functions.
QUVCU_HOSTDEV inline cuvect3 operator*(double s, cuvect3 const& a) { return a * s; }
QUVCU_HOSTDEV inline cumat3 operator*(double s, cumat3 const& a) { return a * s; }
QUVCU_HOSTDEV inline bool operator==(cuvect3 const& a, cuvect3 const& b) { return a.x == b.x && a.y == b.y && a.z == b.z; }
QUVCU_HOSTDEV inline bool operator!=(cuvect3 const& a, cuvect3 const& b) { return !(a == b); }
QUVCU_HOSTDEV inline bool operator==(cumat3 const& a, cumat3 const& b) {
    for (int k = 0; k < 9; ++k)
        if (!(a.m[k] == b.m[k])) return false;
    return true;
}
QUVCU_HOSTDEV inline bool operator!=(cumat3 const& a, cumat3 const& b) { return !(a == b); }
QUVCU_HOSTDEV inline double dot(cuvect3 const& a, cuvect3 const& b) { return cuvect3_dot(a, b); }
QUVCU_HOSTDEV inline cuvect3 cross(cuvect3 const& a, cuvect3 const& b) { return cuvect3_cross(a, b); }
QUVCU_HOSTDEV inline double norm(cuvect3 const& a) { return cuvect3_norm(a); }
QUVCU_HOSTDEV inline cuvect3 normalize(cuvect3 const& a) { return cuvect3_normalize(a); }

}  // namespace quvcuda
