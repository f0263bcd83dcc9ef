// The 4x4 matrix shared by cumat4 (double) and cumat4f (float): the same members, operands
// by value, the 24-term determinant and the cofactor inverse with its zero-matrix rule.
// Storage is column by column: element (i, j) at position i + 4 j. Include
// quvcuda/cuvect4.hpp or cuvect4f.hpp instead.
#pragma once

#include <quvcuda/common.hpp>

#include <math.h>

namespace quvcuda {
namespace detail {

// Sum of the 24 Leibniz terms in the documented order (grouped by the element of row 3),
// each product formed left to right from row 0 to row 3.
template <class R>
QUVCU_HOSTDEV inline R det4(const R* a) {
    R d = a[12] * a[9] * a[6] * a[3];
    d = d - a[8] * a[13] * a[6] * a[3];
    d = d - a[12] * a[5] * a[10] * a[3];
    d = d + a[4] * a[13] * a[10] * a[3];
    d = d + a[8] * a[5] * a[14] * a[3];
    d = d - a[4] * a[9] * a[14] * a[3];
    d = d - a[12] * a[9] * a[2] * a[7];
    d = d + a[8] * a[13] * a[2] * a[7];
    d = d + a[12] * a[1] * a[10] * a[7];
    d = d - a[0] * a[13] * a[10] * a[7];
    d = d - a[8] * a[1] * a[14] * a[7];
    d = d + a[0] * a[9] * a[14] * a[7];
    d = d + a[12] * a[5] * a[2] * a[11];
    d = d - a[4] * a[13] * a[2] * a[11];
    d = d - a[12] * a[1] * a[6] * a[11];
    d = d + a[0] * a[13] * a[6] * a[11];
    d = d + a[4] * a[1] * a[14] * a[11];
    d = d - a[0] * a[5] * a[14] * a[11];
    d = d - a[8] * a[5] * a[2] * a[15];
    d = d + a[4] * a[9] * a[2] * a[15];
    d = d + a[8] * a[1] * a[6] * a[15];
    d = d - a[0] * a[9] * a[6] * a[15];
    d = d - a[4] * a[1] * a[10] * a[15];
    d = d + a[0] * a[5] * a[10] * a[15];
    return d;
}

// The inverse by cofactors over the determinant, or the zero matrix when d d (formed in R,
// compared in double) is not greater than 1e-30 or is NaN.
template <class R>
QUVCU_HOSTDEV inline void minverse4(const R* a, R* out) {
    const R d = det4(a);
    const R dd = d * d;
    if (!(static_cast<double>(dd) > 1e-30)) {
        for (int k = 0; k < 16; ++k) out[k] = 0;
        return;
    }
    // Result elements in row order, each the cofactor numerator of the transposed position.
    out[0] = (a[9] * a[14] * a[7] - a[13] * a[10] * a[7] + a[13] * a[6] * a[11] - a[5] * a[14] * a[11] - a[9] * a[6] * a[15] + a[5] * a[10] * a[15]) / d;  // (0,0)
    out[4] = (a[12] * a[10] * a[7] - a[8] * a[14] * a[7] - a[12] * a[6] * a[11] + a[4] * a[14] * a[11] + a[8] * a[6] * a[15] - a[4] * a[10] * a[15]) / d;  // (0,1)
    out[8] = (a[8] * a[13] * a[7] - a[12] * a[9] * a[7] + a[12] * a[5] * a[11] - a[4] * a[13] * a[11] - a[8] * a[5] * a[15] + a[4] * a[9] * a[15]) / d;  // (0,2)
    out[12] = (a[12] * a[9] * a[6] - a[8] * a[13] * a[6] - a[12] * a[5] * a[10] + a[4] * a[13] * a[10] + a[8] * a[5] * a[14] - a[4] * a[9] * a[14]) / d;  // (0,3)
    out[1] = (a[13] * a[10] * a[3] - a[9] * a[14] * a[3] - a[13] * a[2] * a[11] + a[1] * a[14] * a[11] + a[9] * a[2] * a[15] - a[1] * a[10] * a[15]) / d;  // (1,0)
    out[5] = (a[8] * a[14] * a[3] - a[12] * a[10] * a[3] + a[12] * a[2] * a[11] - a[0] * a[14] * a[11] - a[8] * a[2] * a[15] + a[0] * a[10] * a[15]) / d;  // (1,1)
    out[9] = (a[12] * a[9] * a[3] - a[8] * a[13] * a[3] - a[12] * a[1] * a[11] + a[0] * a[13] * a[11] + a[8] * a[1] * a[15] - a[0] * a[9] * a[15]) / d;  // (1,2)
    out[13] = (a[8] * a[13] * a[2] - a[12] * a[9] * a[2] + a[12] * a[1] * a[10] - a[0] * a[13] * a[10] - a[8] * a[1] * a[14] + a[0] * a[9] * a[14]) / d;  // (1,3)
    out[2] = (a[5] * a[14] * a[3] - a[13] * a[6] * a[3] + a[13] * a[2] * a[7] - a[1] * a[14] * a[7] - a[5] * a[2] * a[15] + a[1] * a[6] * a[15]) / d;  // (2,0)
    out[6] = (a[12] * a[6] * a[3] - a[4] * a[14] * a[3] - a[12] * a[2] * a[7] + a[0] * a[14] * a[7] + a[4] * a[2] * a[15] - a[0] * a[6] * a[15]) / d;  // (2,1)
    out[10] = (a[4] * a[13] * a[3] - a[12] * a[5] * a[3] + a[12] * a[1] * a[7] - a[0] * a[13] * a[7] - a[4] * a[1] * a[15] + a[0] * a[5] * a[15]) / d;  // (2,2)
    out[14] = (a[12] * a[5] * a[2] - a[4] * a[13] * a[2] - a[12] * a[1] * a[6] + a[0] * a[13] * a[6] + a[4] * a[1] * a[14] - a[0] * a[5] * a[14]) / d;  // (2,3)
    out[3] = (a[9] * a[6] * a[3] - a[5] * a[10] * a[3] - a[9] * a[2] * a[7] + a[1] * a[10] * a[7] + a[5] * a[2] * a[11] - a[1] * a[6] * a[11]) / d;  // (3,0)
    out[7] = (a[4] * a[10] * a[3] - a[8] * a[6] * a[3] + a[8] * a[2] * a[7] - a[0] * a[10] * a[7] - a[4] * a[2] * a[11] + a[0] * a[6] * a[11]) / d;  // (3,1)
    out[11] = (a[8] * a[5] * a[3] - a[4] * a[9] * a[3] - a[8] * a[1] * a[7] + a[0] * a[9] * a[7] + a[4] * a[1] * a[11] - a[0] * a[5] * a[11]) / d;  // (3,2)
    out[15] = (a[4] * a[9] * a[2] - a[8] * a[5] * a[2] + a[8] * a[1] * a[6] - a[0] * a[9] * a[6] - a[4] * a[1] * a[10] + a[0] * a[5] * a[10]) / d;  // (3,3)
}

}  // namespace detail

class cuvect4;
class cuvect4f;
namespace detail {
template <class R>
struct vect4_of;
template <>
struct vect4_of<double> {
    using type = cuvect4;
};
template <>
struct vect4_of<float> {
    using type = cuvect4f;
};
}  // namespace detail

// The 4x4 matrix of R, sixteen elements in storage order; V is its vector type (cuvect4 for
// double, cuvect4f for float). cumat4 and cumat4f name it.
template <class R, class V = typename detail::vect4_of<R>::type>
class mat4 {
public:
    R m[16];  // storage position i + 4 j holds element (i, j)

    QUVCU_HOSTDEV mat4() : m{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0} {}
    ~mat4() = default;

    // Storage positions 0 .. 15 and elements (i, j) for i, j in 0 .. 3. An index outside
    // those ranges selects position 0, so no index reaches memory outside the matrix.
    QUVCU_HOSTDEV R& operator[](int k) { return m[static_cast<unsigned>(k) < 16u ? k : 0]; }
    QUVCU_HOSTDEV R& operator()(int i, int j) { return m[pos(i, j)]; }
    QUVCU_HOSTDEV R& at(int i, int j) { return m[pos(i, j)]; }

    QUVCU_HOSTDEV mat4 operator+(mat4 b) {
        mat4 c;
        for (int k = 0; k < 16; ++k) c.m[k] = m[k] + b.m[k];
        return c;
    }
    QUVCU_HOSTDEV mat4 operator-(mat4 b) {
        mat4 c;
        for (int k = 0; k < 16; ++k) c.m[k] = m[k] - b.m[k];
        return c;
    }
    QUVCU_HOSTDEV mat4 operator*(R s) {
        mat4 c;
        for (int k = 0; k < 16; ++k) c.m[k] = m[k] * s;
        return c;
    }
    QUVCU_HOSTDEV mat4 operator/(R s) {
        mat4 c;
        for (int k = 0; k < 16; ++k) c.m[k] = m[k] / s;
        return c;
    }
    // Component i: (((0 + M(i,0) x0) + M(i,1) x1) + M(i,2) x2) + M(i,3) x3.
    QUVCU_HOSTDEV V operator*(V x) {
        V out(0, 0, 0, 0);
        for (int i = 0; i < 4; ++i) {
            R s = 0;
            for (int j = 0; j < 4; ++j) s = s + m[i + 4 * j] * x[j];
            out[i] = s;
        }
        return out;
    }
    QUVCU_HOSTDEV mat4 operator*(mat4 b) {
        mat4 c;
        for (int i = 0; i < 4; ++i)
            for (int j = 0; j < 4; ++j) {
                R s = 0;
                for (int k = 0; k < 4; ++k) s = s + m[i + 4 * k] * b.m[k + 4 * j];
                c.m[i + 4 * j] = s;
            }
        return c;
    }
    QUVCU_HOSTDEV R det() { return detail::det4(m); }
    QUVCU_HOSTDEV mat4 transpose() {
        mat4 c;
        for (int i = 0; i < 4; ++i)
            for (int j = 0; j < 4; ++j) c.m[i + 4 * j] = m[j + 4 * i];
        return c;
    }
    QUVCU_HOSTDEV mat4 inverse();

private:
    QUVCU_HOSTDEV static int pos(int i, int j) {
        return (static_cast<unsigned>(i) < 4u && static_cast<unsigned>(j) < 4u) ? i + 4 * j : 0;
    }
};

// The inverse of a, or the zero matrix when a is singular or nearly so (d d <= 1e-30).
template <class R, class V>
QUVCU_HOSTDEV inline mat4<R, V> minverse(mat4<R, V> a) {
    mat4<R, V> c;  // starts as the zero matrix
    detail::minverse4(a.m, c.m);
    return c;
}

// minverse of this matrix: reading this directly is the same as reading a copy, since the
// result is written elsewhere and this is left unchanged.
template <class R, class V>
QUVCU_HOSTDEV inline mat4<R, V> mat4<R, V>::inverse() {
    mat4<R, V> c;
    detail::minverse4(m, c.m);
    return c;
}

// Every element's sign flipped.
template <class R, class V>
QUVCU_HOSTDEV inline mat4<R, V> operator-(mat4<R, V> a) {
    mat4<R, V> c;
    for (int k = 0; k < 16; ++k) c.m[k] = -a.m[k];
    return c;
}

namespace detail {
// The spelling of the type before it became a public name.
using quvcuda::mat4;
}  // namespace detail

}  // namespace quvcuda
