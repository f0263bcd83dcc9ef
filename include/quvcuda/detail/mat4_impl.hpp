// The 4x4 matrix shared by cumat4 (double) and cumat4f (float): the same members, operands
// by value, the 24-term determinant and the cofactor inverse with its zero-matrix rule.
// Storage is column by column: element (i, j) at position i + 4 j. Include
// quvcuda/cuvect4.hpp or cuvect4f.hpp instead.
#pragma once

#include <quvcuda/common.hpp>

#include <math.h>

#include <type_traits>

namespace quvcuda {
namespace detail {

// Sum of the 24 Leibniz terms in the documented order (grouped by the element of row 3),
// each product formed left to right from row 0 to row 3: the form device code runs (and
// the reference for the packed host form).
template <class R>
QUVCU_HOSTDEV inline R det4_scalar(const R* a) {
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

// Host compilers with vector extensions compute the determinant and the inverse in packed
// form (below); device code and other compilers use the scalar forms. Both give the same bits.
#if !defined(__CUDACC__) && (defined(__GNUC__) || defined(__clang__))
#define QUVCU_MAT4_PACKED 1
#else
#define QUVCU_MAT4_PACKED 0
#endif

#if QUVCU_MAT4_PACKED
// The packed form. Every numerator of the inverse is a sum of six triple products from the
// three rows r1 < r2 < r3 other than its column j, over the three columns p < q < r other
// than its row i. Written in p, q, r (a term "qrp" is (a(r1,q) a(r2,r)) a(r3,p)), the
// documented table has two shapes:
//   i + j even:  + qrp - rqp + rpq - prq - qpr + pqr
//   i + j odd:   + rqp - qrp - rpq + prq + qpr - pqr
// The odd shape adds the negated terms of the even one in the same order (its first two
// terms swapped, and x + y is y + x exactly). A lane vector holds the four numerators of one
// storage column j of the inverse (lane i), so p, q, r are the lane shuffles (1,0,0,0),
// (2,2,1,1), (3,3,3,2) of a row, and the sign of the odd lanes is put on the row r3 factor
// (x y (-z) is -(x y z) exactly): every column is the even shape. The products a(r1,.) a(r2,.)
// are shared by the columns that use the same two rows. The 24 determinant terms are
// ((a(0,c0) a(1,c1)) a(2,c2)) a(3,c3): the triple products of column 3 times a(3,i), the
// signs folded into the last factor, added one by one in the documented order.
template <class R>
struct mat4_lanes {
    typedef R v __attribute__((vector_size(4 * sizeof(R))));
    typedef typename std::conditional<sizeof(R) == 4, int, long long>::type I;
    typedef I vi __attribute__((vector_size(4 * sizeof(R))));
};
#define QUVCU_SH(x, i0, i1, i2, i3) __builtin_shufflevector(x, x, i0, i1, i2, i3)
// The three column shuffles of row vector x, with the lane signs of mask s (xor).
#define QUVCU_PQR(x, s, name)                                               \
    const v name##p = (v)((vi)QUVCU_SH(x, 1, 0, 0, 0) ^ s);               \
    const v name##q = (v)((vi)QUVCU_SH(x, 2, 2, 1, 1) ^ s);               \
    const v name##r = (v)((vi)QUVCU_SH(x, 3, 3, 3, 2) ^ s)
// The six products of rows x and y that the terms need, named by their two columns.
#define QUVCU_PAIRS(x, y, n)                                                                         \
    const v n##qr = x##q * y##r, n##rq = x##r * y##q, n##rp = x##r * y##p, n##pr = x##p * y##r, \
            n##qp = x##q * y##p, n##pq = x##p * y##q
// The column of numerators from the pair products n and the signed third row z.
#define QUVCU_COLUMN(n, z) \
    ((((((n##qr * z##p) - n##rq * z##p) + n##rp * z##q) - n##pr * z##q) - n##qp * z##r) + n##pq * z##r)

// Rows 0 .. 3 of a as lane vectors (lane = column), and the lane sign masks.
#define QUVCU_MAT4_ROWS(a)                                                                           \
    typedef typename mat4_lanes<R>::v v;                                                             \
    typedef typename mat4_lanes<R>::vi vi;                                                           \
    typedef typename mat4_lanes<R>::I I;                                                             \
    const I sgn = I(1) << (8 * sizeof(R) - 1);                                                       \
    const vi even = {0, sgn, 0, sgn}, odd = {sgn, 0, sgn, 0}, none = {0, 0, 0, 0};                   \
    v k0, k1, k2, k3; /* the columns, transposed into the rows */                                   \
    __builtin_memcpy(&k0, a, sizeof k0);                                                             \
    __builtin_memcpy(&k1, a + 4, sizeof k1);                                                         \
    __builtin_memcpy(&k2, a + 8, sizeof k2);                                                         \
    __builtin_memcpy(&k3, a + 12, sizeof k3);                                                        \
    const v u0 = __builtin_shufflevector(k0, k1, 0, 4, 1, 5), u1 = __builtin_shufflevector(k2, k3, 0, 4, 1, 5); \
    const v u2 = __builtin_shufflevector(k0, k1, 2, 6, 3, 7), u3 = __builtin_shufflevector(k2, k3, 2, 6, 3, 7); \
    const v x0 = __builtin_shufflevector(u0, u1, 0, 1, 4, 5), x1 = __builtin_shufflevector(u0, u1, 2, 3, 6, 7); \
    const v x2 = __builtin_shufflevector(u2, u3, 0, 1, 4, 5), x3 = __builtin_shufflevector(u2, u3, 2, 3, 6, 7); \
    QUVCU_PQR(x0, none, r0);                                                                         \
    QUVCU_PQR(x1, none, r1);                                                                         \
    (void)even
// The signed triple products of column 3 (rows 0, 1, 2) and the determinant from them.
#define QUVCU_MAT4_DET(d)                                                                            \
    QUVCU_PQR(x2, odd, z2);                                                                          \
    QUVCU_PAIRS(r0, r1, p01);                                                                        \
    const v t_qrp = p01qr * z2p, t_rqp = p01rq * z2p, t_rpq = p01rp * z2q, t_prq = p01pr * z2q;    \
    const v t_qpr = p01qp * z2r, t_pqr = p01pq * z2r;                                               \
    R d;                                                                                             \
    {                                                                                                \
        const v w3 = x3, m3 = -x3; /* lane i: a(3,i) with the sign the term needs */                \
        const v w[6] = {t_rqp * m3, t_qrp * w3, t_rpq * w3, t_prq * m3, t_qpr * m3, t_pqr * w3};    \
        /* the terms through memory: one store per vector, then additions from memory */             \
        R e[24];                                                                                     \
        __builtin_memcpy(e, w, sizeof e);                                                            \
        __asm__("" : "+m"(e));                                                                        \
        d = e[0];                                                                                    \
        _Pragma("GCC unroll 24") for (int n = 1; n < 24; ++n) d = d + e[4 * (n % 6) + n / 6];        \
    }

#endif
// The determinant: the scalar form (its partial products shared by the compiler) is the
// fastest on the host too; the packed inverse forms it from its own column 3.
template <class R>
QUVCU_HOSTDEV inline R det4(const R* a) {
    return det4_scalar(a);
}

// The inverse by cofactors over the determinant, or the zero matrix when d d (formed in R,
// compared in double) is not greater than 1e-30 or is NaN.
template <class R>
#if QUVCU_MAT4_PACKED
__attribute__((always_inline))
#endif
QUVCU_HOSTDEV inline void minverse4(const R* a, R* out) {
#if QUVCU_MAT4_PACKED
    if constexpr (sizeof(R) == 4) {
        // Four lanes (float): the cofactor scheme above.
        QUVCU_MAT4_ROWS(a);
        QUVCU_MAT4_DET(d);
        if (!(static_cast<double>(d * d) > 1e-30)) {
            for (int k = 0; k < 16; ++k) out[k] = 0;
            return;
        }
        QUVCU_PQR(x2, none, r2);
        QUVCU_PQR(x3, even, ze);
        QUVCU_PQR(x3, odd, zo);
        QUVCU_PAIRS(r1, r2, p12);
        QUVCU_PAIRS(r0, r2, p02);
        const v dv = {d, d, d, d};
        const v c0 = QUVCU_COLUMN(p12, ze) / dv;
        const v c1 = QUVCU_COLUMN(p02, zo) / dv;
        const v c2 = QUVCU_COLUMN(p01, ze) / dv;
        const v c3 = (((((t_qrp - t_rqp) + t_rpq) - t_prq) - t_qpr) + t_pqr) / dv;
        for (int i = 0; i < 4; ++i) {
            out[i] = c0[i];
            out[4 + i] = c1[i];
            out[8 + i] = c2[i];
            out[12 + i] = c3[i];
        }
        return;
    }
#endif
    const R d = det4(a);
    if (!(static_cast<double>(d * d) > 1e-30)) {
        for (int k = 0; k < 16; ++k) out[k] = 0;
        return;
    }
#if QUVCU_MAT4_PACKED
    {
        // Packed form, two lanes (double): lanes are two results of one storage column of
        // the inverse; every term is ((x y) z) of one element per lane (the same factors as
        // the scalar form, the pair in either order), added in the same order; alt carries
        // the sign of the odd lanes (x * -1 is -x exactly).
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
#undef QUVCU_MAT4_DET
#undef QUVCU_MAT4_ROWS
#undef QUVCU_COLUMN
#undef QUVCU_PAIRS
#undef QUVCU_PQR
#undef QUVCU_SH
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
QUVCU_HOSTDEV inline mat4<R, V> mat4<R, V>::inverse() const {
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
