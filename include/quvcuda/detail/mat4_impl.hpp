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

// Host compilers with vector extensions compute the inverse in packed form (below); device
// code and other compilers use the scalar form. Both give the same bits.
#if !defined(__CUDACC__) && (defined(__GNUC__) || defined(__clang__))
#define QUVCU_MAT4_PACKED 1
#else
#define QUVCU_MAT4_PACKED 0
#endif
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
#if QUVCU_MAT4_PACKED
    if constexpr (sizeof(R) == 4) {
        // Four lanes (float).
        // Packed form: lanes are the four results of one storage column of the inverse; every
        // term is ((x y) z) of one element per lane from rows of a (the same factors as the
        // scalar form, the pair in either order), and the terms are added in the same order.
        typedef R v4 __attribute__((vector_size(4 * sizeof(R))));
        const v4 r0 = {a[0], a[4], a[8], a[12]}, r1 = {a[1], a[5], a[9], a[13]};
        const v4 r2 = {a[2], a[6], a[10], a[14]}, r3 = {a[3], a[7], a[11], a[15]};
        const v4 alt = {1, -1, 1, -1};  // exact sign changes: x * -1 is -x
        const v4 dv = {d, d, d, d};
#define QUVCU_T(x, i0, i1, i2, i3, y, j0, j1, j2, j3, z, k0, k1, k2, k3)                 \
        (__builtin_shufflevector(x, x, i0, i1, i2, i3) * __builtin_shufflevector(y, y, j0, j1, j2, j3) * \
         __builtin_shufflevector(z, z, k0, k1, k2, k3))
        {
            v4 c = QUVCU_T(r1, 2, 3, 1, 2, r2, 3, 2, 3, 1, r3, 1, 0, 0, 0);
            c = c - QUVCU_T(r1, 3, 2, 3, 1, r2, 2, 3, 1, 2, r3, 1, 0, 0, 0);
            c = c + QUVCU_T(r1, 3, 3, 3, 2, r2, 1, 0, 0, 0, r3, 2, 2, 1, 1) * alt;
            c = c - QUVCU_T(r1, 1, 0, 0, 0, r2, 3, 3, 3, 2, r3, 2, 2, 1, 1) * alt;
            c = c - QUVCU_T(r1, 2, 2, 1, 1, r2, 1, 0, 0, 0, r3, 3, 3, 3, 2) * alt;
            c = c + QUVCU_T(r1, 1, 0, 0, 0, r2, 2, 2, 1, 1, r3, 3, 3, 3, 2) * alt;
            const v4 q = c / dv;
            for (int r = 0; r < 4; ++r) out[0 + r] = q[r];
        }
        {
            v4 c = QUVCU_T(r0, 3, 2, 3, 1, r2, 2, 3, 1, 2, r3, 1, 0, 0, 0);
            c = c - QUVCU_T(r0, 2, 3, 1, 2, r2, 3, 2, 3, 1, r3, 1, 0, 0, 0);
            c = c - QUVCU_T(r0, 3, 3, 3, 2, r2, 1, 0, 0, 0, r3, 2, 2, 1, 1) * alt;
            c = c + QUVCU_T(r0, 1, 0, 0, 0, r2, 3, 3, 3, 2, r3, 2, 2, 1, 1) * alt;
            c = c + QUVCU_T(r0, 2, 2, 1, 1, r2, 1, 0, 0, 0, r3, 3, 3, 3, 2) * alt;
            c = c - QUVCU_T(r0, 1, 0, 0, 0, r2, 2, 2, 1, 1, r3, 3, 3, 3, 2) * alt;
            const v4 q = c / dv;
            for (int r = 0; r < 4; ++r) out[4 + r] = q[r];
        }
        {
            v4 c = QUVCU_T(r0, 2, 3, 1, 2, r1, 3, 2, 3, 1, r3, 1, 0, 0, 0);
            c = c - QUVCU_T(r0, 3, 2, 3, 1, r1, 2, 3, 1, 2, r3, 1, 0, 0, 0);
            c = c + QUVCU_T(r0, 3, 3, 3, 2, r1, 1, 0, 0, 0, r3, 2, 2, 1, 1) * alt;
            c = c - QUVCU_T(r0, 1, 0, 0, 0, r1, 3, 3, 3, 2, r3, 2, 2, 1, 1) * alt;
            c = c - QUVCU_T(r0, 2, 2, 1, 1, r1, 1, 0, 0, 0, r3, 3, 3, 3, 2) * alt;
            c = c + QUVCU_T(r0, 1, 0, 0, 0, r1, 2, 2, 1, 1, r3, 3, 3, 3, 2) * alt;
            const v4 q = c / dv;
            for (int r = 0; r < 4; ++r) out[8 + r] = q[r];
        }
        {
            v4 c = QUVCU_T(r0, 3, 2, 3, 1, r1, 2, 3, 1, 2, r2, 1, 0, 0, 0);
            c = c - QUVCU_T(r0, 2, 3, 1, 2, r1, 3, 2, 3, 1, r2, 1, 0, 0, 0);
            c = c - QUVCU_T(r0, 3, 3, 3, 2, r1, 1, 0, 0, 0, r2, 2, 2, 1, 1) * alt;
            c = c + QUVCU_T(r0, 1, 0, 0, 0, r1, 3, 3, 3, 2, r2, 2, 2, 1, 1) * alt;
            c = c + QUVCU_T(r0, 2, 2, 1, 1, r1, 1, 0, 0, 0, r2, 3, 3, 3, 2) * alt;
            c = c - QUVCU_T(r0, 1, 0, 0, 0, r1, 2, 2, 1, 1, r2, 3, 3, 3, 2) * alt;
            const v4 q = c / dv;
            for (int r = 0; r < 4; ++r) out[12 + r] = q[r];
        }
#undef QUVCU_T
    } else {
        // Two lanes (double): the same terms, each storage column in two halves.
        typedef R v2 __attribute__((vector_size(2 * sizeof(R))));
        const v2 r0l = {a[0], a[4]}, r0h = {a[8], a[12]}, r1l = {a[1], a[5]}, r1h = {a[9], a[13]};
        const v2 r2l = {a[2], a[6]}, r2h = {a[10], a[14]}, r3l = {a[3], a[7]}, r3h = {a[11], a[15]};
        const v2 alt = {1, -1};
        const v2 dv = {d, d};
#define QUVCU_T(x, i0, i1, y, j0, j1, z, k0, k1)                                                   \
    (__builtin_shufflevector(x##l, x##h, i0, i1) * __builtin_shufflevector(y##l, y##h, j0, j1) * \
     __builtin_shufflevector(z##l, z##h, k0, k1))
        {
            v2 c = QUVCU_T(r1, 2, 3, r2, 3, 2, r3, 1, 0);
            c = c - QUVCU_T(r1, 3, 2, r2, 2, 3, r3, 1, 0);
            c = c + QUVCU_T(r1, 3, 3, r2, 1, 0, r3, 2, 2) * alt;
            c = c - QUVCU_T(r1, 1, 0, r2, 3, 3, r3, 2, 2) * alt;
            c = c - QUVCU_T(r1, 2, 2, r2, 1, 0, r3, 3, 3) * alt;
            c = c + QUVCU_T(r1, 1, 0, r2, 2, 2, r3, 3, 3) * alt;
            const v2 q = c / dv;
            out[0] = q[0];
            out[1] = q[1];
        }
        {
            v2 c = QUVCU_T(r1, 1, 2, r2, 3, 1, r3, 0, 0);
            c = c - QUVCU_T(r1, 3, 1, r2, 1, 2, r3, 0, 0);
            c = c + QUVCU_T(r1, 3, 2, r2, 0, 0, r3, 1, 1) * alt;
            c = c - QUVCU_T(r1, 0, 0, r2, 3, 2, r3, 1, 1) * alt;
            c = c - QUVCU_T(r1, 1, 1, r2, 0, 0, r3, 3, 2) * alt;
            c = c + QUVCU_T(r1, 0, 0, r2, 1, 1, r3, 3, 2) * alt;
            const v2 q = c / dv;
            out[2] = q[0];
            out[3] = q[1];
        }
        {
            v2 c = QUVCU_T(r0, 3, 2, r2, 2, 3, r3, 1, 0);
            c = c - QUVCU_T(r0, 2, 3, r2, 3, 2, r3, 1, 0);
            c = c - QUVCU_T(r0, 3, 3, r2, 1, 0, r3, 2, 2) * alt;
            c = c + QUVCU_T(r0, 1, 0, r2, 3, 3, r3, 2, 2) * alt;
            c = c + QUVCU_T(r0, 2, 2, r2, 1, 0, r3, 3, 3) * alt;
            c = c - QUVCU_T(r0, 1, 0, r2, 2, 2, r3, 3, 3) * alt;
            const v2 q = c / dv;
            out[4] = q[0];
            out[5] = q[1];
        }
        {
            v2 c = QUVCU_T(r0, 3, 1, r2, 1, 2, r3, 0, 0);
            c = c - QUVCU_T(r0, 1, 2, r2, 3, 1, r3, 0, 0);
            c = c - QUVCU_T(r0, 3, 2, r2, 0, 0, r3, 1, 1) * alt;
            c = c + QUVCU_T(r0, 0, 0, r2, 3, 2, r3, 1, 1) * alt;
            c = c + QUVCU_T(r0, 1, 1, r2, 0, 0, r3, 3, 2) * alt;
            c = c - QUVCU_T(r0, 0, 0, r2, 1, 1, r3, 3, 2) * alt;
            const v2 q = c / dv;
            out[6] = q[0];
            out[7] = q[1];
        }
        {
            v2 c = QUVCU_T(r0, 2, 3, r1, 3, 2, r3, 1, 0);
            c = c - QUVCU_T(r0, 3, 2, r1, 2, 3, r3, 1, 0);
            c = c + QUVCU_T(r0, 3, 3, r1, 1, 0, r3, 2, 2) * alt;
            c = c - QUVCU_T(r0, 1, 0, r1, 3, 3, r3, 2, 2) * alt;
            c = c - QUVCU_T(r0, 2, 2, r1, 1, 0, r3, 3, 3) * alt;
            c = c + QUVCU_T(r0, 1, 0, r1, 2, 2, r3, 3, 3) * alt;
            const v2 q = c / dv;
            out[8] = q[0];
            out[9] = q[1];
        }
        {
            v2 c = QUVCU_T(r0, 1, 2, r1, 3, 1, r3, 0, 0);
            c = c - QUVCU_T(r0, 3, 1, r1, 1, 2, r3, 0, 0);
            c = c + QUVCU_T(r0, 3, 2, r1, 0, 0, r3, 1, 1) * alt;
            c = c - QUVCU_T(r0, 0, 0, r1, 3, 2, r3, 1, 1) * alt;
            c = c - QUVCU_T(r0, 1, 1, r1, 0, 0, r3, 3, 2) * alt;
            c = c + QUVCU_T(r0, 0, 0, r1, 1, 1, r3, 3, 2) * alt;
            const v2 q = c / dv;
            out[10] = q[0];
            out[11] = q[1];
        }
        {
            v2 c = QUVCU_T(r0, 3, 2, r1, 2, 3, r2, 1, 0);
            c = c - QUVCU_T(r0, 2, 3, r1, 3, 2, r2, 1, 0);
            c = c - QUVCU_T(r0, 3, 3, r1, 1, 0, r2, 2, 2) * alt;
            c = c + QUVCU_T(r0, 1, 0, r1, 3, 3, r2, 2, 2) * alt;
            c = c + QUVCU_T(r0, 2, 2, r1, 1, 0, r2, 3, 3) * alt;
            c = c - QUVCU_T(r0, 1, 0, r1, 2, 2, r2, 3, 3) * alt;
            const v2 q = c / dv;
            out[12] = q[0];
            out[13] = q[1];
        }
        {
            v2 c = QUVCU_T(r0, 3, 1, r1, 1, 2, r2, 0, 0);
            c = c - QUVCU_T(r0, 1, 2, r1, 3, 1, r2, 0, 0);
            c = c - QUVCU_T(r0, 3, 2, r1, 0, 0, r2, 1, 1) * alt;
            c = c + QUVCU_T(r0, 0, 0, r1, 3, 2, r2, 1, 1) * alt;
            c = c + QUVCU_T(r0, 1, 1, r1, 0, 0, r2, 3, 2) * alt;
            c = c - QUVCU_T(r0, 0, 0, r1, 1, 1, r2, 3, 2) * alt;
            const v2 q = c / dv;
            out[14] = q[0];
            out[15] = q[1];
        }
#undef QUVCU_T
    }
#else
    minverse4_scalar(a, d, out);
#endif
}
#undef QUVCU_MAT4_PACKED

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
