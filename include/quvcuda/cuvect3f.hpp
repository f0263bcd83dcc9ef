// SPDX-License-Identifier: Apache-2.0
// cuvect3f and cumat3f: single-precision 3-vector and 3x3 matrix (column-major,
// element (i, j) at storage position i + 3 j), for host and device code.
#pragma once

#include <quvcuda/detail/vect3_impl.hpp>

#include <type_traits>

namespace quvcuda {

using cuvect3f = vect3<float>;
using cumat3f = mat3<float>;
static_assert(sizeof(cuvect3f) == 3 * sizeof(float) && std::is_standard_layout<cuvect3f>::value && std::is_trivially_copyable<cuvect3f>::value, "cuvect3f layout");
static_assert(sizeof(cumat3f) == 9 * sizeof(float) && std::is_standard_layout<cumat3f>::value && std::is_trivially_copyable<cumat3f>::value, "cumat3f layout");

QUVCU_HOSTDEV inline float cuvect3f_dot(cuvect3f const& a, cuvect3f const& b) { return detail::dot3(a, b); }
QUVCU_HOSTDEV inline cuvect3f cuvect3f_cross(cuvect3f const& a, cuvect3f const& b) { return detail::cross3(a, b); }
QUVCU_HOSTDEV inline float cuvect3f_norm(cuvect3f const& a) { return detail::norm3(a); }
QUVCU_HOSTDEV inline cuvect3f cuvect3f_normalize(cuvect3f const& a) { return detail::normalize3(a); }
QUVCU_HOSTDEV inline cuvect3f cuvect3f_proj(cuvect3f const& a, cuvect3f const& b) { return detail::proj3(a, b); }
QUVCU_HOSTDEV inline cumat3f cumat3f_eye() { return detail::eye3<float>(); }
QUVCU_HOSTDEV inline cumat3f cumat3f_zeros() { return cumat3f(); }

// Self-test: inverts a random matrix with the raw routines and prints vector operations.
void test_cudavectf_logic1();

// The products with the scalar on the left (the same bits as on the right); exact
// comparison, component by component (-0 equals 0, a NaN equals nothing); dot, cross,
// norm and normalize under one name for every vector type: the cuvect3f_ functions.
QUVCU_HOSTDEV inline cuvect3f operator*(float s, cuvect3f const& a) { return a * s; }
QUVCU_HOSTDEV inline cumat3f operator*(float s, cumat3f const& a) { return a * s; }
QUVCU_HOSTDEV inline bool operator==(cuvect3f const& a, cuvect3f const& b) { return a.x == b.x && a.y == b.y && a.z == b.z; }
QUVCU_HOSTDEV inline bool operator!=(cuvect3f const& a, cuvect3f const& b) { return !(a == b); }
QUVCU_HOSTDEV inline bool operator==(cumat3f const& a, cumat3f const& b) {
    for (int k = 0; k < 9; ++k)
        if (!(a.m[k] == b.m[k])) return false;
    return true;
}
QUVCU_HOSTDEV inline bool operator!=(cumat3f const& a, cumat3f const& b) { return !(a == b); }
QUVCU_HOSTDEV inline float dot(cuvect3f const& a, cuvect3f const& b) { return cuvect3f_dot(a, b); }
QUVCU_HOSTDEV inline cuvect3f cross(cuvect3f const& a, cuvect3f const& b) { return cuvect3f_cross(a, b); }
QUVCU_HOSTDEV inline float norm(cuvect3f const& a) { return cuvect3f_norm(a); }
QUVCU_HOSTDEV inline cuvect3f normalize(cuvect3f const& a) { return cuvect3f_normalize(a); }

}  // namespace quvcuda
