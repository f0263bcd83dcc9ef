// SPDX-License-Identifier: Apache-2.0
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
// each product formed left to right from row 0 to row 3: the determinant on both sides (the
// compiler shares its partial products, which is the fastest form on the host too), and the
// reference for the packed inverse, which forms the same terms from its own column 3.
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

// The cofactor numerators over d, element by element in the documented order: the form
// device code runs (and the reference for the packed host form).
template <class R>
QUVCU_HOSTDEV inline void minverse4_scalar(const R* a, const R d, R* out) {
    // Result elements in row order, each the cofactor numerator of the transposed position,
    // then every numerator over d: independent divisions, done as packed ones.
    R c[16];
    c[0] = a[9] * a[14] * a[7] - a[13] * a[10] * a[7] + a[13] * a[6] * a[11] - a[5] * a[14] * a[11] - a[9] * a[6] * a[15] + a[5] * a[10] * a[15];  // (0,0)
    c[4] = a[12] * a[10] * a[7] - a[8] * a[14] * a[7] - a[12] * a[6] * a[11] + a[4] * a[14] * a[11] + a[8] * a[6] * a[15] - a[4] * a[10] * a[15];  // (0,1)
    c[8] = a[8] * a[13] * a[7] - a[12] * a[9] * a[7] + a[12] * a[5] * a[11] - a[4] * a[13] * a[11] - a[8] * a[5] * a[15] + a[4] * a[9] * a[15];  // (0,2)
    c[12] = a[12] * a[9] * a[6] - a[8] * a[13] * a[6] - a[12] * a[5] * a[10] + a[4] * a[13] * a[10] + a[8] * a[5] * a[14] - a[4] * a[9] * a[14];  // (0,3)
    c[1] = a[13] * a[10] * a[3] - a[9] * a[14] * a[3] - a[13] * a[2] * a[11] + a[1] * a[14] * a[11] + a[9] * a[2] * a[15] - a[1] * a[10] * a[15];  // (1,0)
    c[5] = a[8] * a[14] * a[3] - a[12] * a[10] * a[3] + a[12] * a[2] * a[11] - a[0] * a[14] * a[11] - a[8] * a[2] * a[15] + a[0] * a[10] * a[15];  // (1,1)
    c[9] = a[12] * a[9] * a[3] - a[8] * a[13] * a[3] - a[12] * a[1] * a[11] + a[0] * a[13] * a[11] + a[8] * a[1] * a[15] - a[0] * a[9] * a[15];  // (1,2)
    c[13] = a[8] * a[13] * a[2] - a[12] * a[9] * a[2] + a[12] * a[1] * a[10] - a[0] * a[13] * a[10] - a[8] * a[1] * a[14] + a[0] * a[9] * a[14];  // (1,3)
    c[2] = a[5] * a[14] * a[3] - a[13] * a[6] * a[3] + a[13] * a[2] * a[7] - a[1] * a[14] * a[7] - a[5] * a[2] * a[15] + a[1] * a[6] * a[15];  // (2,0)
    c[6] = a[12] * a[6] * a[3] - a[4] * a[14] * a[3] - a[12] * a[2] * a[7] + a[0] * a[14] * a[7] + a[4] * a[2] * a[15] - a[0] * a[6] * a[15];  // (2,1)
    c[10] = a[4] * a[13] * a[3] - a[12] * a[5] * a[3] + a[12] * a[1] * a[7] - a[0] * a[13] * a[7] - a[4] * a[1] * a[15] + a[0] * a[5] * a[15];  // (2,2)
    c[14] = a[12] * a[5] * a[2] - a[4] * a[13] * a[2] - a[12] * a[1] * a[6] + a[0] * a[13] * a[6] + a[4] * a[1] * a[14] - a[0] * a[5] * a[14];  // (2,3)
    c[3] = a[9] * a[6] * a[3] - a[5] * a[10] * a[3] - a[9] * a[2] * a[7] + a[1] * a[10] * a[7] + a[5] * a[2] * a[11] - a[1] * a[6] * a[11];  // (3,0)
    c[7] = a[4] * a[10] * a[3] - a[8] * a[6] * a[3] + a[8] * a[2] * a[7] - a[0] * a[10] * a[7] - a[4] * a[2] * a[11] + a[0] * a[6] * a[11];  // (3,1)
    c[11] = a[8] * a[5] * a[3] - a[4] * a[9] * a[3] - a[8] * a[1] * a[7] + a[0] * a[9] * a[7] + a[4] * a[1] * a[11] - a[0] * a[5] * a[11];  // (3,2)
    c[15] = a[4] * a[9] * a[2] - a[8] * a[5] * a[2] + a[8] * a[1] * a[6] - a[0] * a[9] * a[6] - a[4] * a[1] * a[10] + a[0] * a[5] * a[10];  // (3,3)
    for (int k = 0; k < 16; ++k) out[k] = c[k] / d;
}

}  // namespace detail
}  // namespace quvcuda

#include <quvcuda/detail/mat4_inverse_packed.hpp>

// On the host (the packed forms of mat4_inverse_packed.hpp) the inverse and the functions
// around it are inlined whole into their caller: no call stands between a loop of inverses
// and the inverse (in builds without AVX2, only the call into the form chosen at run time),
// and the compiler can write the result straight into its destination instead of a
// temporary and a copy.
#if QUVCU_MAT4_PACKED
#define QUVCU_MAT4_INLINE __attribute__((always_inline)) inline
#else
#define QUVCU_MAT4_INLINE inline
#endif

namespace quvcuda {
namespace detail {

// The inverse by cofactors over the determinant, or the zero matrix when d d (formed in R,
// compared in double) is not greater than 1e-30 or is NaN.
template <class R>
QUVCU_HOSTDEV QUVCU_MAT4_INLINE void minverse4(const R* a, R* out) {
#if QUVCU_MAT4_PACKED
    minverse4_packed(a, out);
#else
    const R d = det4(a);
    if (!(static_cast<double>(d * d) > 1e-30)) {
        for (int k = 0; k < 16; ++k) out[k] = 0;
        return;
    }
    minverse4_scalar(a, d, out);
#endif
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

    QUVCU_HOSTDEV constexpr mat4() : m{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0} {}
    ~mat4() = default;

    // Storage positions 0 .. 15 and elements (i, j) for i, j in 0 .. 3. An index outside
    // those ranges selects position 0, so no index reaches memory outside the matrix.
    QUVCU_HOSTDEV R& operator[](int k) { return m[static_cast<unsigned>(k) < 16u ? k : 0]; }
    QUVCU_HOSTDEV R& operator()(int i, int j) { return m[pos(i, j)]; }
    QUVCU_HOSTDEV R& at(int i, int j) { return m[pos(i, j)]; }
    QUVCU_HOSTDEV R const& operator[](int k) const { return m[static_cast<unsigned>(k) < 16u ? k : 0]; }
    QUVCU_HOSTDEV R const& operator()(int i, int j) const { return m[pos(i, j)]; }
    QUVCU_HOSTDEV R const& at(int i, int j) const { return m[pos(i, j)]; }

    QUVCU_HOSTDEV mat4 operator+(mat4 b) const {
        mat4 c;
        for (int k = 0; k < 16; ++k) c.m[k] = m[k] + b.m[k];
        return c;
    }
    QUVCU_HOSTDEV mat4 operator-(mat4 b) const {
        mat4 c;
        for (int k = 0; k < 16; ++k) c.m[k] = m[k] - b.m[k];
        return c;
    }
    QUVCU_HOSTDEV mat4 operator*(R s) const {
        mat4 c;
        for (int k = 0; k < 16; ++k) c.m[k] = m[k] * s;
        return c;
    }
    QUVCU_HOSTDEV mat4 operator/(R s) const {
        mat4 c;
        for (int k = 0; k < 16; ++k) c.m[k] = m[k] / s;
        return c;
    }
    // Component i: (((0 + M(i,0) x0) + M(i,1) x1) + M(i,2) x2) + M(i,3) x3.
    QUVCU_HOSTDEV V operator*(V x) const {
        V out(0, 0, 0, 0);
        for (int i = 0; i < 4; ++i) {
            R s = 0;
            for (int j = 0; j < 4; ++j) s = s + m[i + 4 * j] * x[j];
            out[i] = s;
        }
        return out;
    }
    QUVCU_HOSTDEV mat4 operator*(mat4 b) const {
        mat4 c;
        for (int i = 0; i < 4; ++i)
            for (int j = 0; j < 4; ++j) {
                R s = 0;
                for (int k = 0; k < 4; ++k) s = s + m[i + 4 * k] * b.m[k + 4 * j];
                c.m[i + 4 * j] = s;
            }
        return c;
    }
    QUVCU_HOSTDEV R det() const { return detail::det4(m); }
    QUVCU_HOSTDEV mat4 transpose() const {
        mat4 c;
        for (int i = 0; i < 4; ++i)
            for (int j = 0; j < 4; ++j) c.m[i + 4 * j] = m[j + 4 * i];
        return c;
    }
    QUVCU_HOSTDEV mat4 inverse() const;

private:
    // A matrix whose elements the caller writes before anything reads them (the inverse
    // writes all sixteen on every path), so no zeros are stored only to be overwritten.
    struct no_init {};
    QUVCU_HOSTDEV explicit mat4(no_init) {}
    QUVCU_HOSTDEV static int pos(int i, int j) {
        return (static_cast<unsigned>(i) < 4u && static_cast<unsigned>(j) < 4u) ? i + 4 * j : 0;
    }
};

// The inverse of a, or the zero matrix when a is singular or nearly so (d d <= 1e-30).
template <class R, class V>
QUVCU_HOSTDEV QUVCU_MAT4_INLINE mat4<R, V> minverse(mat4<R, V> a) {
    return a.inverse();
}

// minverse of this matrix: reading this directly is the same as reading a copy, since the
// result is written elsewhere and this is left unchanged. On the host it is inlined whole
// at the call site: no call stands between a loop of inverses, and the compiler can write
// the result straight into its destination instead of a temporary and a copy.
template <class R, class V>
QUVCU_HOSTDEV QUVCU_MAT4_INLINE mat4<R, V> mat4<R, V>::inverse() const {
    mat4<R, V> c{no_init{}};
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

#undef QUVCU_MAT4_INLINE

}  // namespace quvcuda
