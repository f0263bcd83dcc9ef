// SPDX-License-Identifier: Apache-2.0
// cuvect4f and cumat4f: single-precision 4-vector and 4x4 matrix, for host and device code.
// The matrix is the double matrix in float; the vector takes its operands by const reference
// and has compound assignment; its free functions take their operands by value.
#pragma once

#include <quvcuda/detail/mat4_impl.hpp>
#include <quvcuda/detail/normalize.hpp>

#include <type_traits>

namespace quvcuda {

class cuvect4f {
public:
    float x, y, z, w;

    QUVCU_HOSTDEV constexpr cuvect4f() : x(0), y(0), z(0), w(0) {}
    QUVCU_HOSTDEV constexpr cuvect4f(float const& a, float const& b, float const& c, float const& d) : x(a), y(b), z(c), w(d) {}
    ~cuvect4f() = default;

    // Components 0 .. 3; any other index selects component 0.
    QUVCU_HOSTDEV float& operator[](int const& i) { return i == 1 ? y : (i == 2 ? z : (i == 3 ? w : x)); }
    QUVCU_HOSTDEV float const& operator[](int const& i) const { return i == 1 ? y : (i == 2 ? z : (i == 3 ? w : x)); }

    QUVCU_HOSTDEV cuvect4f operator+(cuvect4f const& b) const { return cuvect4f(x + b.x, y + b.y, z + b.z, w + b.w); }
    QUVCU_HOSTDEV cuvect4f operator-(cuvect4f const& b) const { return cuvect4f(x - b.x, y - b.y, z - b.z, w - b.w); }
    QUVCU_HOSTDEV cuvect4f operator*(float const& s) const { return cuvect4f(x * s, y * s, z * s, w * s); }
    QUVCU_HOSTDEV cuvect4f operator/(float const& s) const { return cuvect4f(x / s, y / s, z / s, w / s); }
    QUVCU_HOSTDEV cuvect4f& operator+=(cuvect4f const& b) {
        x += b.x;
        y += b.y;
        z += b.z;
        w += b.w;
        return *this;
    }
    QUVCU_HOSTDEV cuvect4f& operator-=(cuvect4f const& b) {
        x -= b.x;
        y -= b.y;
        z -= b.z;
        w -= b.w;
        return *this;
    }
    QUVCU_HOSTDEV cuvect4f& operator*=(float const& s) {
        const float t = s;  // s may be one of the components
        x *= t;
        y *= t;
        z *= t;
        w *= t;
        return *this;
    }
    QUVCU_HOSTDEV cuvect4f& operator/=(float const& s) {
        const float t = s;  // s may be one of the components
        x /= t;
        y /= t;
        z /= t;
        w /= t;
        return *this;
    }
};

using cumat4f = mat4<float>;
static_assert(sizeof(cuvect4f) == 16 && std::is_standard_layout<cuvect4f>::value &&
                  std::is_trivially_copyable<cuvect4f>::value,
              "cuvect4f layout");
static_assert(sizeof(cumat4f) == 64 && std::is_standard_layout<cumat4f>::value && std::is_trivially_copyable<cumat4f>::value,
              "cumat4f layout");

QUVCU_HOSTDEV inline float cuvect4f_dot(cuvect4f a, cuvect4f b) { return ((a.x * b.x + a.y * b.y) + a.z * b.z) + a.w * b.w; }
QUVCU_HOSTDEV inline float cuvect4f_norm(cuvect4f a) { return ::sqrtf(cuvect4f_dot(a, a)); }
// Each component divided by the norm; a zero or NaN norm gives the zero vector.
QUVCU_HOSTDEV inline cuvect4f cuvect4f_normalize(cuvect4f a) { return detail::normalized<4>(a, cuvect4f_norm(a)); }
QUVCU_HOSTDEV inline cuvect4f cuvect4f_proj(cuvect4f a, cuvect4f b) {
    cuvect4f u = cuvect4f_normalize(b);
    float d = cuvect4f_dot(a, u);
    return u * d;
}
QUVCU_HOSTDEV inline cuvect4f operator-(cuvect4f a) { return cuvect4f(-a.x, -a.y, -a.z, -a.w); }

// The products with the scalar on the left (the same bits as on the right); exact
// comparison, component by component (-0 equals 0, a NaN equals nothing); dot,
// norm and normalize under one name for every vector type: the cuvect4f_ functions.
QUVCU_HOSTDEV inline cuvect4f operator*(float s, cuvect4f const& a) { return a * s; }
QUVCU_HOSTDEV inline cumat4f operator*(float s, cumat4f const& a) { return a * s; }
QUVCU_HOSTDEV inline bool operator==(cuvect4f const& a, cuvect4f const& b) { return a.x == b.x && a.y == b.y && a.z == b.z && a.w == b.w; }
QUVCU_HOSTDEV inline bool operator!=(cuvect4f const& a, cuvect4f const& b) { return !(a == b); }
QUVCU_HOSTDEV inline bool operator==(cumat4f const& a, cumat4f const& b) {
    for (int k = 0; k < 16; ++k)
        if (!(a.m[k] == b.m[k])) return false;
    return true;
}
QUVCU_HOSTDEV inline bool operator!=(cumat4f const& a, cumat4f const& b) { return !(a == b); }
QUVCU_HOSTDEV inline float dot(cuvect4f const& a, cuvect4f const& b) { return cuvect4f_dot(a, b); }
QUVCU_HOSTDEV inline float norm(cuvect4f const& a) { return cuvect4f_norm(a); }
QUVCU_HOSTDEV inline cuvect4f normalize(cuvect4f const& a) { return cuvect4f_normalize(a); }

}  // namespace quvcuda
