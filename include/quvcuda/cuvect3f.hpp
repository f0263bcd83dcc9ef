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

}  // namespace quvcuda
