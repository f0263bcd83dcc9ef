// SPDX-License-Identifier: Apache-2.0
// cuvect2 and cumat2: double-precision 2-vector and 2x2 matrix (column-major, element (i, j)
// at storage position i + 2 j), and routines on plain arrays of four doubles, which read
// their arrays row by row (position 2 r + c is row r, column c: the transpose of the class's
// reading). The lean family: operands by value, no compound assignment.
#pragma once

#include <quvcuda/common.hpp>
#include <quvcuda/detail/normalize.hpp>

#include <math.h>

#include <type_traits>

namespace quvcuda {

class cuvect2 {
public:
    double x, y;

    QUVCU_HOSTDEV constexpr cuvect2() : x(0), y(0) {}
    QUVCU_HOSTDEV constexpr cuvect2(double a, double b) : x(a), y(b) {}
    ~cuvect2() = default;

    // Index 1 is component 1; every other index component 0.
    QUVCU_HOSTDEV double& operator[](int i) { return i == 1 ? y : x; }
    QUVCU_HOSTDEV double const& operator[](int i) const { return i == 1 ? y : x; }

    QUVCU_HOSTDEV cuvect2 operator+(cuvect2 b) const { return cuvect2(x + b.x, y + b.y); }
    QUVCU_HOSTDEV cuvect2 operator-(cuvect2 b) const { return cuvect2(x - b.x, y - b.y); }
    QUVCU_HOSTDEV cuvect2 operator*(double s) const { return cuvect2(x * s, y * s); }
    QUVCU_HOSTDEV cuvect2 operator/(double s) const { return cuvect2(x / s, y / s); }
};

class cumat2 {
public:
    double m[4];  // storage position i + 2 j holds element (i, j)

    QUVCU_HOSTDEV constexpr cumat2() : m{0, 0, 0, 0} {}
    ~cumat2() = default;

    // Storage positions 0 .. 3 and elements (i, j) for i, j in 0 .. 1. An index outside those
    // ranges selects position 0, so no index reaches memory outside the matrix.
    QUVCU_HOSTDEV double& operator[](int k) { return m[static_cast<unsigned>(k) < 4u ? k : 0]; }
    QUVCU_HOSTDEV double& operator()(int i, int j) { return m[pos(i, j)]; }
    QUVCU_HOSTDEV double& at(int i, int j) { return m[pos(i, j)]; }
    QUVCU_HOSTDEV double const& operator[](int k) const { return m[static_cast<unsigned>(k) < 4u ? k : 0]; }
    QUVCU_HOSTDEV double const& operator()(int i, int j) const { return m[pos(i, j)]; }
    QUVCU_HOSTDEV double const& at(int i, int j) const { return m[pos(i, j)]; }

    QUVCU_HOSTDEV cumat2 operator+(cumat2 b) const { return make(m[0] + b.m[0], m[1] + b.m[1], m[2] + b.m[2], m[3] + b.m[3]); }
    QUVCU_HOSTDEV cumat2 operator-(cumat2 b) const { return make(m[0] - b.m[0], m[1] - b.m[1], m[2] - b.m[2], m[3] - b.m[3]); }
    QUVCU_HOSTDEV cumat2 operator*(double s) const { return make(m[0] * s, m[1] * s, m[2] * s, m[3] * s); }
    QUVCU_HOSTDEV cumat2 operator/(double s) const { return make(m[0] / s, m[1] / s, m[2] / s, m[3] / s); }
    // Component i: (0 + M(i,0) x0) + M(i,1) x1.
    QUVCU_HOSTDEV cuvect2 operator*(cuvect2 x) const {
        return cuvect2((0.0 + m[0] * x.x) + m[2] * x.y, (0.0 + m[1] * x.x) + m[3] * x.y);
    }
    // C(i,j) = (0 + A(i,0) B(0,j)) + A(i,1) B(1,j).
    QUVCU_HOSTDEV cumat2 operator*(cumat2 b) const {
        cumat2 c;
        for (int i = 0; i < 2; ++i)
            for (int j = 0; j < 2; ++j) c.m[i + 2 * j] = (0.0 + m[i] * b.m[2 * j]) + m[i + 2] * b.m[1 + 2 * j];
        return c;
    }
    // (0 + A(0,0) A(1,1)) - A(1,0) A(0,1): the leading 0 makes a zero determinant +0.
    QUVCU_HOSTDEV double det() const { return (0.0 + m[0] * m[3]) - m[1] * m[2]; }
    QUVCU_HOSTDEV cumat2 transpose() const { return make(m[0], m[2], m[1], m[3]); }
    // Adjugate over determinant; a determinant equal to zero gives four +infinities.
    QUVCU_HOSTDEV cumat2 inverse() const {
        cumat2 c;
        double d = det();
        if (d == 0) return make(quvcuda::inf, quvcuda::inf, quvcuda::inf, quvcuda::inf);
        c.m[0] = m[3] / d;       // (0,0)
        c.m[2] = (-m[2]) / d;    // (0,1)
        c.m[1] = (-m[1]) / d;    // (1,0)
        c.m[3] = m[0] / d;       // (1,1)
        return c;
    }

private:
    QUVCU_HOSTDEV static int pos(int i, int j) {
        return (static_cast<unsigned>(i) < 2u && static_cast<unsigned>(j) < 2u) ? i + 2 * j : 0;
    }
    QUVCU_HOSTDEV static cumat2 make(double a, double b, double c, double d) {
        cumat2 r;
        r.m[0] = a;
        r.m[1] = b;
        r.m[2] = c;
        r.m[3] = d;
        return r;
    }
};

static_assert(sizeof(cuvect2) == 16 && std::is_standard_layout<cuvect2>::value && std::is_trivially_copyable<cuvect2>::value,
              "cuvect2 layout");
static_assert(sizeof(cumat2) == 32 && std::is_standard_layout<cumat2>::value && std::is_trivially_copyable<cumat2>::value,
              "cumat2 layout");

QUVCU_HOSTDEV inline double cuvect2_dot(cuvect2 a, cuvect2 b) { return a.x * b.x + a.y * b.y; }
// The scalar a0 b1 - a1 b0: positive when b lies counterclockwise of a.
QUVCU_HOSTDEV inline double cuvect2_cross(cuvect2 a, cuvect2 b) { return a.x * b.y - a.y * b.x; }
QUVCU_HOSTDEV inline double cuvect2_norm(cuvect2 a) { return ::sqrt(a.x * a.x + a.y * a.y); }
QUVCU_HOSTDEV inline cuvect2 cuvect2_normalize(cuvect2 a) { return detail::normalized<2>(a, cuvect2_norm(a)); }
QUVCU_HOSTDEV inline cuvect2 cuvect2_proj(cuvect2 a, cuvect2 b) {
    cuvect2 u = cuvect2_normalize(b);
    double d = cuvect2_dot(a, u);
    return u * d;
}
QUVCU_HOSTDEV inline cuvect2 operator-(cuvect2 a) { return cuvect2(-a.x, -a.y); }
QUVCU_HOSTDEV inline cumat2 operator-(cumat2 a) {
    cumat2 c;
    for (int k = 0; k < 4; ++k) c.m[k] = -a.m[k];
    return c;
}

// ---- Raw routines on arrays of four doubles (pointers are not checked, except by the
// three-array mat2_mult). ----
QUVCU_HOSTDEV inline void mat2_copy(double* dst, double const* src) {
    for (int k = 0; k < 4; ++k) dst[k] = src[k];
}
QUVCU_HOSTDEV inline void mat2_transpose(double* m) {
    double t[4] = {m[0], m[1], m[2], m[3]};
    m[0] = t[0];
    m[1] = t[2];
    m[2] = t[1];
    m[3] = t[3];
}
// In place, no singular test.
QUVCU_HOSTDEV inline void mat2_inverse(double* m) {
    double d = m[0] * m[3] - m[2] * m[1];
    double t[4] = {m[0], m[1], m[2], m[3]};
    m[0] = t[3] / d;
    m[1] = (-t[1]) / d;
    m[2] = (-t[2]) / d;
    m[3] = t[0] / d;
}
// out = (c, s, -s, c): counterclockwise read in the class's storage order, clockwise through
// mat2_mult.
QUVCU_HOSTDEV inline void mat2_rot_from_angle(double theta, double* out) {
    double c = ::cos(theta), s = ::sin(theta);
    out[0] = c;
    out[1] = s;
    out[2] = -s;
    out[3] = c;
}
// out = a . b with the arrays read row by row; nothing happens if a pointer is null; out may
// be a or b.
QUVCU_HOSTDEV inline void mat2_mult(double const* a, double const* b, double* out) {
    if (a == nullptr || b == nullptr || out == nullptr) return;
    double p[4] = {a[0], a[1], a[2], a[3]}, q[4] = {b[0], b[1], b[2], b[3]};
    out[0] = p[0] * q[0] + p[1] * q[2];
    out[1] = p[0] * q[1] + p[1] * q[3];
    out[2] = p[2] * q[0] + p[3] * q[2];
    out[3] = p[2] * q[1] + p[3] * q[3];
}
// m (read row by row) times the column vector x.
QUVCU_HOSTDEV inline cuvect2 mat2_mult(double const* m, cuvect2 x) { return cuvect2(x.x * m[0] + x.y * m[1], x.x * m[2] + x.y * m[3]); }

// Self-test of the 2D double family: does nothing.
void test_cuvect2_1();

// The products with the scalar on the left (the same bits as on the right); exact
// comparison, component by component (-0 equals 0, a NaN equals nothing); dot, cross,
// norm and normalize under one name for every vector type: the cuvect2_ functions.
QUVCU_HOSTDEV inline cuvect2 operator*(double s, cuvect2 const& a) { return a * s; }
QUVCU_HOSTDEV inline cumat2 operator*(double s, cumat2 const& a) { return a * s; }
QUVCU_HOSTDEV inline bool operator==(cuvect2 const& a, cuvect2 const& b) { return a.x == b.x && a.y == b.y; }
QUVCU_HOSTDEV inline bool operator!=(cuvect2 const& a, cuvect2 const& b) { return !(a == b); }
QUVCU_HOSTDEV inline bool operator==(cumat2 const& a, cumat2 const& b) {
    for (int k = 0; k < 4; ++k)
        if (!(a.m[k] == b.m[k])) return false;
    return true;
}
QUVCU_HOSTDEV inline bool operator!=(cumat2 const& a, cumat2 const& b) { return !(a == b); }
QUVCU_HOSTDEV inline double dot(cuvect2 const& a, cuvect2 const& b) { return cuvect2_dot(a, b); }
QUVCU_HOSTDEV inline double cross(cuvect2 const& a, cuvect2 const& b) { return cuvect2_cross(a, b); }
QUVCU_HOSTDEV inline double norm(cuvect2 const& a) { return cuvect2_norm(a); }
QUVCU_HOSTDEV inline cuvect2 normalize(cuvect2 const& a) { return cuvect2_normalize(a); }

}  // namespace quvcuda
