// SPDX-License-Identifier: Apache-2.0
// cuvect2f and cumat2f: single-precision 2-vector and 2x2 matrix (column-major, element
// (i, j) at storage position i + 2 j), and routines on plain arrays of four floats read row
// by row. The rich family: const-reference operands, compound assignment, checked const and
// non-const accessors, element and array constructors, data() and a rotation builder.
#pragma once

#include <quvcuda/common.hpp>
#include <quvcuda/detail/normalize.hpp>

#include <math.h>

#include <type_traits>

namespace quvcuda {

class cuvect2f {
public:
    float x, y;

    QUVCU_HOSTDEV constexpr cuvect2f() : x(0), y(0) {}
    QUVCU_HOSTDEV constexpr cuvect2f(float const& a, float const& b) : x(a), y(b) {}
    ~cuvect2f() = default;

    // Index 1 is component 1; every other index component 0.
    QUVCU_HOSTDEV float& operator[](int const& i) { return i == 1 ? y : x; }
    QUVCU_HOSTDEV float const& operator[](int const& i) const { return i == 1 ? y : x; }

    QUVCU_HOSTDEV cuvect2f operator+(cuvect2f const& b) const { return cuvect2f(x + b.x, y + b.y); }
    QUVCU_HOSTDEV cuvect2f operator-(cuvect2f const& b) const { return cuvect2f(x - b.x, y - b.y); }
    QUVCU_HOSTDEV cuvect2f operator*(float const& s) const { return cuvect2f(x * s, y * s); }
    QUVCU_HOSTDEV cuvect2f operator/(float const& s) const { return cuvect2f(x / s, y / s); }
    QUVCU_HOSTDEV cuvect2f& operator+=(cuvect2f const& b) {
        x += b.x;
        y += b.y;
        return *this;
    }
    QUVCU_HOSTDEV cuvect2f& operator-=(cuvect2f const& b) {
        x -= b.x;
        y -= b.y;
        return *this;
    }
    QUVCU_HOSTDEV cuvect2f& operator*=(float const& s) {
        const float t = s;  // s may be one of the components
        x *= t;
        y *= t;
        return *this;
    }
    QUVCU_HOSTDEV cuvect2f& operator/=(float const& s) {
        const float t = s;  // s may be one of the components
        x /= t;
        y /= t;
        return *this;
    }
};

class cumat2f {
public:
    float m[4];  // storage position i + 2 j holds element (i, j)

    QUVCU_HOSTDEV constexpr cumat2f() : m{0, 0, 0, 0} {}
    // Row by row, as written on paper: a = (0,0), b = (0,1), c = (1,0), d = (1,1).
    QUVCU_HOSTDEV constexpr cumat2f(float const& a, float const& b, float const& c, float const& d) : m{a, c, b, d} {}
    // Four floats in storage order (p[1] is element (1,0)); no null check.
    QUVCU_HOSTDEV constexpr explicit cumat2f(float const* p) : m{p[0], p[1], p[2], p[3]} {}
    ~cumat2f() = default;

    // Positions 0 .. 3 and elements (i, j) for i, j in 0 .. 1; anything else selects
    // position 0.
    QUVCU_HOSTDEV float& operator[](int const& k) { return m[static_cast<unsigned>(k) < 4u ? k : 0]; }
    QUVCU_HOSTDEV float const& operator[](int const& k) const { return m[static_cast<unsigned>(k) < 4u ? k : 0]; }
    QUVCU_HOSTDEV float& operator()(int const& i, int const& j) { return m[pos(i, j)]; }
    QUVCU_HOSTDEV float const& operator()(int const& i, int const& j) const { return m[pos(i, j)]; }
    QUVCU_HOSTDEV float& at(int const& i, int const& j) { return m[pos(i, j)]; }
    QUVCU_HOSTDEV float const& at(int const& i, int const& j) const { return m[pos(i, j)]; }
    QUVCU_HOSTDEV float* data() { return m; }
    QUVCU_HOSTDEV float const* data() const { return m; }

    QUVCU_HOSTDEV cumat2f operator+(cumat2f const& b) const {
        cumat2f c(*this);
        return c += b;
    }
    QUVCU_HOSTDEV cumat2f operator-(cumat2f const& b) const {
        cumat2f c(*this);
        return c -= b;
    }
    QUVCU_HOSTDEV cumat2f operator*(float const& s) const {
        cumat2f c(*this);
        return c *= s;
    }
    QUVCU_HOSTDEV cumat2f operator/(float const& s) const {
        cumat2f c(*this);
        return c /= s;
    }
    // Component i: M(i,0) x0 + M(i,1) x1 (no leading zero).
    QUVCU_HOSTDEV cuvect2f operator*(cuvect2f const& x) const {
        return cuvect2f(m[0] * x.x + m[2] * x.y, m[1] * x.x + m[3] * x.y);
    }
    // C(i,j) = A(i,0) B(0,j) + A(i,1) B(1,j) (no leading zero).
    QUVCU_HOSTDEV cumat2f operator*(cumat2f const& b) const {
        return cumat2f(m[0] * b.m[0] + m[2] * b.m[1], m[0] * b.m[2] + m[2] * b.m[3], m[1] * b.m[0] + m[3] * b.m[1],
                       m[1] * b.m[2] + m[3] * b.m[3]);
    }
    // (0 + A(0,0) A(1,1)) - A(0,1) A(1,0).
    QUVCU_HOSTDEV float det() const { return (0.0f + m[0] * m[3]) - m[2] * m[1]; }
    QUVCU_HOSTDEV cumat2f transpose() const { return cumat2f(m[0], m[1], m[2], m[3]); }
    // Adjugate over determinant; a determinant equal to zero gives four +infinities.
    QUVCU_HOSTDEV cumat2f inverse() const {
        cumat2f c;
        float d = det();
        if (d == 0) {
            for (float& e : c.m) e = quvcuda::finf;
            return c;
        }
        c.m[0] = m[3] / d;
        c.m[2] = (-m[2]) / d;
        c.m[1] = (-m[1]) / d;
        c.m[3] = m[0] / d;
        return c;
    }
    QUVCU_HOSTDEV cumat2f& operator+=(cumat2f const& b) {
        for (int k = 0; k < 4; ++k) m[k] += b.m[k];
        return *this;
    }
    QUVCU_HOSTDEV cumat2f& operator-=(cumat2f const& b) {
        for (int k = 0; k < 4; ++k) m[k] -= b.m[k];
        return *this;
    }
    QUVCU_HOSTDEV cumat2f& operator*=(float const& s) {
        const float t = s;  // s may be one of the elements
        for (float& e : m) e *= t;
        return *this;
    }
    QUVCU_HOSTDEV cumat2f& operator/=(float const& s) {
        const float t = s;  // s may be one of the elements
        for (float& e : m) e /= t;
        return *this;
    }
    // this = this . b, the product formed before anything is written.
    QUVCU_HOSTDEV cumat2f& operator*=(cumat2f const& b) {
        cumat2f c = (*this) * b;
        for (int k = 0; k < 4; ++k) m[k] = c.m[k];
        return *this;
    }

private:
    QUVCU_HOSTDEV static int pos(int i, int j) {
        return (static_cast<unsigned>(i) < 2u && static_cast<unsigned>(j) < 2u) ? i + 2 * j : 0;
    }
};

static_assert(sizeof(cuvect2f) == 8 && std::is_standard_layout<cuvect2f>::value &&
                  std::is_trivially_copyable<cuvect2f>::value,
              "cuvect2f layout");
static_assert(sizeof(cumat2f) == 16 && std::is_standard_layout<cumat2f>::value && std::is_trivially_copyable<cumat2f>::value,
              "cumat2f layout");

QUVCU_HOSTDEV inline float cuvect2f_dot(cuvect2f const& a, cuvect2f const& b) { return a.x * b.x + a.y * b.y; }
QUVCU_HOSTDEV inline float cuvect2f_cross(cuvect2f const& a, cuvect2f const& b) { return a.x * b.y - a.y * b.x; }
QUVCU_HOSTDEV inline float cuvect2f_norm(cuvect2f const& a) { return ::sqrtf(a.x * a.x + a.y * a.y); }
QUVCU_HOSTDEV inline cuvect2f cuvect2f_normalize(cuvect2f const& a) { return detail::normalized<2>(a, cuvect2f_norm(a)); }
QUVCU_HOSTDEV inline cuvect2f cuvect2f_proj(cuvect2f const& a, cuvect2f const& b) {
    cuvect2f u = cuvect2f_normalize(b);
    float d = cuvect2f_dot(a, u);
    return u * d;
}
// The counterclockwise rotation by theta: R (1, 0) = (cos theta, sin theta).
QUVCU_HOSTDEV inline cumat2f cumat2f_rot_from_angle(float const& theta) {
    cumat2f r;
    r(0, 0) = ::cosf(theta);
    r(1, 0) = ::sinf(theta);
    r(0, 1) = -(::sinf(theta));
    r(1, 1) = ::cosf(theta);
    return r;
}
QUVCU_HOSTDEV inline cuvect2f operator-(cuvect2f a) { return cuvect2f(-a.x, -a.y); }
QUVCU_HOSTDEV inline cumat2f operator-(cumat2f const& a) {
    cumat2f c;
    for (int k = 0; k < 4; ++k) c.m[k] = -a.m[k];
    return c;
}

// ---- Raw routines on arrays of four floats, read row by row by mat2f_mult. ----
QUVCU_HOSTDEV inline void mat2f_copy(float* dst, float const* src) {
    for (int k = 0; k < 4; ++k) dst[k] = src[k];
}
QUVCU_HOSTDEV inline void mat2f_inverse(float* m) {
    float d = m[0] * m[3] - m[2] * m[1];
    float t[4] = {m[0], m[1], m[2], m[3]};
    m[0] = t[3] / d;
    m[1] = (-t[1]) / d;
    m[2] = (-t[2]) / d;
    m[3] = t[0] / d;
}
// out = (c, s, -s, c), the storage of cumat2f_rot_from_angle(theta).
QUVCU_HOSTDEV inline void mat2f_rot_from_angle(float theta, float* out) {
    float c = ::cosf(theta), s = ::sinf(theta);
    out[0] = c;
    out[1] = s;
    out[2] = -s;
    out[3] = c;
}
QUVCU_HOSTDEV inline void mat2f_mult(float const* a, float const* b, float* out) {
    if (a == nullptr || b == nullptr || out == nullptr) return;
    float p[4] = {a[0], a[1], a[2], a[3]}, q[4] = {b[0], b[1], b[2], b[3]};
    out[0] = p[0] * q[0] + p[1] * q[2];
    out[1] = p[0] * q[1] + p[1] * q[3];
    out[2] = p[2] * q[0] + p[3] * q[2];
    out[3] = p[2] * q[1] + p[3] * q[3];
}
QUVCU_HOSTDEV inline cuvect2f mat2f_mult(float const* m, cuvect2f const& x) {
    return cuvect2f(x.x * m[0] + x.y * m[1], x.x * m[2] + x.y * m[3]);
}

// Self-test of the 2D float family: does nothing.
void test_cuvect2f_1();

// The products with the scalar on the left (the same bits as on the right); exact
// comparison, component by component (-0 equals 0, a NaN equals nothing); dot, cross,
// norm and normalize under one name for every vector type: the cuvect2f_ functions.
QUVCU_HOSTDEV inline cuvect2f operator*(float s, cuvect2f const& a) { return a * s; }
QUVCU_HOSTDEV inline cumat2f operator*(float s, cumat2f const& a) { return a * s; }
QUVCU_HOSTDEV inline bool operator==(cuvect2f const& a, cuvect2f const& b) { return a.x == b.x && a.y == b.y; }
QUVCU_HOSTDEV inline bool operator!=(cuvect2f const& a, cuvect2f const& b) { return !(a == b); }
QUVCU_HOSTDEV inline bool operator==(cumat2f const& a, cumat2f const& b) {
    for (int k = 0; k < 4; ++k)
        if (!(a.m[k] == b.m[k])) return false;
    return true;
}
QUVCU_HOSTDEV inline bool operator!=(cumat2f const& a, cumat2f const& b) { return !(a == b); }
QUVCU_HOSTDEV inline float dot(cuvect2f const& a, cuvect2f const& b) { return cuvect2f_dot(a, b); }
QUVCU_HOSTDEV inline float cross(cuvect2f const& a, cuvect2f const& b) { return cuvect2f_cross(a, b); }
QUVCU_HOSTDEV inline float norm(cuvect2f const& a) { return cuvect2f_norm(a); }
QUVCU_HOSTDEV inline cuvect2f normalize(cuvect2f const& a) { return cuvect2f_normalize(a); }

}  // namespace quvcuda
