// SPDX-License-Identifier: Apache-2.0
// cuvect4 and cumat4: double-precision 4-vector and 4x4 matrix (column-major, element (i, j)
// at storage position i + 4 j), for host and device code. The lean family: operands by
// value, no compound assignment.
#pragma once

#include <quvcuda/detail/mat4_impl.hpp>
#include <quvcuda/detail/normalize.hpp>

#include <type_traits>

namespace quvcuda {

class cuvect4 {
public:
    double x, y, z, w;

    QUVCU_HOSTDEV constexpr cuvect4() : x(0), y(0), z(0), w(0) {}
    QUVCU_HOSTDEV constexpr cuvect4(double a, double b, double c, double d) : x(a), y(b), z(c), w(d) {}
    ~cuvect4() = default;

    // Components 0 .. 3; any other index selects component 0.
    QUVCU_HOSTDEV double& operator[](int i) { return i == 1 ? y : (i == 2 ? z : (i == 3 ? w : x)); }
    QUVCU_HOSTDEV double const& operator[](int i) const { return i == 1 ? y : (i == 2 ? z : (i == 3 ? w : x)); }

    QUVCU_HOSTDEV cuvect4 operator+(cuvect4 b) const { return cuvect4(x + b.x, y + b.y, z + b.z, w + b.w); }
    QUVCU_HOSTDEV cuvect4 operator-(cuvect4 b) const { return cuvect4(x - b.x, y - b.y, z - b.z, w - b.w); }
    QUVCU_HOSTDEV cuvect4 operator*(double s) const { return cuvect4(x * s, y * s, z * s, w * s); }
    QUVCU_HOSTDEV cuvect4 operator/(double s) const { return cuvect4(x / s, y / s, z / s, w / s); }
};

using cumat4 = mat4<double>;
static_assert(sizeof(cuvect4) == 32 && std::is_standard_layout<cuvect4>::value && std::is_trivially_copyable<cuvect4>::value,
              "cuvect4 layout");
static_assert(sizeof(cumat4) == 128 && std::is_standard_layout<cumat4>::value && std::is_trivially_copyable<cumat4>::value,
              "cumat4 layout");

QUVCU_HOSTDEV inline double cuvect4_dot(cuvect4 a, cuvect4 b) { return ((a.x * b.x + a.y * b.y) + a.z * b.z) + a.w * b.w; }
QUVCU_HOSTDEV inline double cuvect4_norm(cuvect4 a) { return ::sqrt(cuvect4_dot(a, a)); }
// Each component divided by the norm; a zero or NaN norm gives the zero vector.
QUVCU_HOSTDEV inline cuvect4 cuvect4_normalize(cuvect4 a) { return detail::normalized<4>(a, cuvect4_norm(a)); }
QUVCU_HOSTDEV inline cuvect4 cuvect4_proj(cuvect4 a, cuvect4 b) {
    cuvect4 u = cuvect4_normalize(b);
    double d = cuvect4_dot(a, u);
    return u * d;
}
QUVCU_HOSTDEV inline cuvect4 operator-(cuvect4 a) { return cuvect4(-a.x, -a.y, -a.z, -a.w); }

// The products with the scalar on the left (the same bits as on the right); exact
// comparison, component by component (-0 equals 0, a NaN equals nothing); dot,
// norm and normalize under one name for every vector type: the cuvect4_ functions.
QUVCU_HOSTDEV inline cuvect4 operator*(double s, cuvect4 const& a) { return a * s; }
QUVCU_HOSTDEV inline cumat4 operator*(double s, cumat4 const& a) { return a * s; }
QUVCU_HOSTDEV inline bool operator==(cuvect4 const& a, cuvect4 const& b) { return a.x == b.x && a.y == b.y && a.z == b.z && a.w == b.w; }
QUVCU_HOSTDEV inline bool operator!=(cuvect4 const& a, cuvect4 const& b) { return !(a == b); }
QUVCU_HOSTDEV inline bool operator==(cumat4 const& a, cumat4 const& b) {
    for (int k = 0; k < 16; ++k)
        if (!(a.m[k] == b.m[k])) return false;
    return true;
}
QUVCU_HOSTDEV inline bool operator!=(cumat4 const& a, cumat4 const& b) { return !(a == b); }
QUVCU_HOSTDEV inline double dot(cuvect4 const& a, cuvect4 const& b) { return cuvect4_dot(a, b); }
QUVCU_HOSTDEV inline double norm(cuvect4 const& a) { return cuvect4_norm(a); }
QUVCU_HOSTDEV inline cuvect4 normalize(cuvect4 const& a) { return cuvect4_normalize(a); }

}  // namespace quvcuda
