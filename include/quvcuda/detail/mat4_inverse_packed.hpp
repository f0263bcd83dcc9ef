// SPDX-License-Identifier: Apache-2.0
// The 4x4 inverse of the host in packed form, one form per instruction set: SSE2 (every
// x86-64 processor) and AVX2. Both give the bits of the scalar form (minverse4_scalar over
// det4's sum): the same operations on the same values, only several at once. Included by
// mat4_impl.hpp; x86-64 host code from g++ or clang only (QUVCU_MAT4_PACKED), everything
// else takes the scalar form.
//
// Every numerator of the inverse is a sum of six triple products from the three rows
// r1 < r2 < r3 other than its column j, over the three columns p < q < r other than its row
// i. Written in p, q, r (a term "qrp" is (a(r1,q) a(r2,r)) a(r3,p)), the documented table has
// two shapes:
//   i + j even:  + qrp - rqp + rpq - prq - qpr + pqr
//   i + j odd:   + rqp - qrp - rpq + prq + qpr - pqr
// The odd shape adds the negated terms of the even one in the same order (its first two
// terms swapped, and x + y is y + x exactly). A lane vector holds the four numerators of one
// storage column j of the inverse (lane i), so p, q, r are the lane shuffles (1,0,0,0),
// (2,2,1,1), (3,3,3,2) of a row, and the sign of the odd lanes is put on the row r3 factor
// (x y (-z) is -(x y z) exactly): every column is the even shape. The pair products
// a(r1,.) a(r2,.) are shared by the columns that use the same two rows. The determinant's
// 24 terms ((a(0,c0) a(1,c1)) a(2,c2)) a(3,c3) are the triple products of column 3 times
// a(3,i), with the signs folded into that last factor; they are added one by one in the
// documented order.
//
// Each form has three steps, so that a benchmark can put another summation in the middle:
//   cofactors(a, c, e)  the numerators c (the form's own vectors) and the 24 terms in e,
//                       term n at e[det4_term_pos(n)];
//   det4_terms_in_order(e)  the determinant;
//   finish(c, d, out)   the numerators over d, or the zero matrix when d d (formed in R,
//                       compared in double) is not greater than 1e-30 or is NaN.
#pragma once

#include <quvcuda/detail/cpu_dispatch.hpp>

#if QUVCU_CPU_DISPATCH
#define QUVCU_MAT4_PACKED 1
#include <immintrin.h>
#else
#define QUVCU_MAT4_PACKED 0
#endif

#if QUVCU_MAT4_PACKED

// Every step is inlined whole into the function that runs the form (no call is left inside
// an inverse); the AVX2 steps are compiled for AVX2 wherever they are.
#define QUVCU_MAT4_SSE2 __attribute__((always_inline)) inline
#define QUVCU_MAT4_AVX2 __attribute__((target("avx2"), always_inline)) inline

namespace quvcuda {
namespace detail {

// Where the packed forms store term n of the determinant: lane n / 6 of term vector n % 6,
// the term vectors stored one after the other four R apart.
constexpr int det4_term_pos(int n) { return 4 * (n % 6) + n / 6; }

template <class R>
QUVCU_MAT4_SSE2 R det4_terms_in_order(const R* e) {
    R d = e[0];
#pragma GCC unroll 24
    for (int n = 1; n < 24; ++n) d = d + e[det4_term_pos(n)];
    return d;
}

template <class R>
QUVCU_MAT4_SSE2 bool mat4_singular(R d) {
    return !(static_cast<double>(d * d) > 1e-30);
}
// A store of one vector of R, aligned as R is, as a store of R (not of bytes, as the
// intrinsics' unaligned stores are), so that the compiler knows that it changes no pointer
// a caller's loop holds. The vector by reference: passing an AVX vector by value from code
// built without AVX would change the calling convention (clang refuses it).
template <class R, class V>
QUVCU_MAT4_SSE2 void mat4_put(R* out, const V& v) {
    typedef R u __attribute__((vector_size(sizeof(V)), aligned(sizeof(R))));
    *reinterpret_cast<u*>(out) = reinterpret_cast<const u&>(v);
}

template <class R>
struct mat4_sse2;
template <class R>
struct mat4_avx2;

// SSE2, float: a row in one register of four lanes.
template <>
struct mat4_sse2<float> {
    typedef __m128 numerators[4];  // storage columns 0 to 3
    struct pqr {
        __m128 p, q, r;
    };
    static QUVCU_MAT4_SSE2 pqr shuffles(__m128 x, __m128 sign) {
        return {_mm_xor_ps(_mm_shuffle_ps(x, x, _MM_SHUFFLE(0, 0, 0, 1)), sign),
                _mm_xor_ps(_mm_shuffle_ps(x, x, _MM_SHUFFLE(1, 1, 2, 2)), sign),
                _mm_xor_ps(_mm_shuffle_ps(x, x, _MM_SHUFFLE(2, 3, 3, 3)), sign)};
    }
    static QUVCU_MAT4_SSE2 void cofactors(const float* a, numerators& c, float* e) {
        // The rows: the four columns transposed.
        const __m128 k0 = _mm_loadu_ps(a), k1 = _mm_loadu_ps(a + 4), k2 = _mm_loadu_ps(a + 8), k3 = _mm_loadu_ps(a + 12);
        const __m128 u0 = _mm_unpacklo_ps(k0, k1), u1 = _mm_unpacklo_ps(k2, k3);
        const __m128 u2 = _mm_unpackhi_ps(k0, k1), u3 = _mm_unpackhi_ps(k2, k3);
        const __m128 x0 = _mm_movelh_ps(u0, u1), x1 = _mm_movehl_ps(u1, u0);
        const __m128 x2 = _mm_movelh_ps(u2, u3), x3 = _mm_movehl_ps(u3, u2);
        const __m128 none = _mm_setzero_ps(), even = _mm_setr_ps(0.0f, -0.0f, 0.0f, -0.0f),
                     odd = _mm_setr_ps(-0.0f, 0.0f, -0.0f, 0.0f);
        const pqr r0 = shuffles(x0, none), r1 = shuffles(x1, none), r2 = shuffles(x2, none);
        const pqr z2 = shuffles(x2, odd), ze = shuffles(x3, even), zo = shuffles(x3, odd);
        // Column 3 from rows 0, 1 and the signed row 2, and its triple products' terms.
        const __m128 qr01 = r0.q * r1.r, rq01 = r0.r * r1.q, rp01 = r0.r * r1.p, pr01 = r0.p * r1.r,
                     qp01 = r0.q * r1.p, pq01 = r0.p * r1.q;
        const __m128 qrp = qr01 * z2.p, rqp = rq01 * z2.p, rpq = rp01 * z2.q, prq = pr01 * z2.q, qpr = qp01 * z2.r,
                     pqr_ = pq01 * z2.r;
        const __m128 w3 = x3, m3 = _mm_xor_ps(x3, _mm_set1_ps(-0.0f));
        mat4_put(e, rqp * m3);
        mat4_put(e + 4, qrp * w3);
        mat4_put(e + 8, rpq * w3);
        mat4_put(e + 12, prq * m3);
        mat4_put(e + 16, qpr * m3);
        mat4_put(e + 20, pqr_ * w3);
        c[3] = ((((qrp - rqp) + rpq) - prq) - qpr) + pqr_;
        // Columns 0, 1, 2 from rows (1, 2), (0, 2), (0, 1) and row 3, signed for each column.
        const __m128 qr12 = r1.q * r2.r, rq12 = r1.r * r2.q, rp12 = r1.r * r2.p, pr12 = r1.p * r2.r,
                     qp12 = r1.q * r2.p, pq12 = r1.p * r2.q;
        const __m128 qr02 = r0.q * r2.r, rq02 = r0.r * r2.q, rp02 = r0.r * r2.p, pr02 = r0.p * r2.r,
                     qp02 = r0.q * r2.p, pq02 = r0.p * r2.q;
        c[0] = ((((qr12 * ze.p - rq12 * ze.p) + rp12 * ze.q) - pr12 * ze.q) - qp12 * ze.r) + pq12 * ze.r;
        c[1] = ((((qr02 * zo.p - rq02 * zo.p) + rp02 * zo.q) - pr02 * zo.q) - qp02 * zo.r) + pq02 * zo.r;
        c[2] = ((((qr01 * ze.p - rq01 * ze.p) + rp01 * ze.q) - pr01 * ze.q) - qp01 * ze.r) + pq01 * ze.r;
    }
    static QUVCU_MAT4_SSE2 void finish(const numerators& c, float d, float* out) {
        const bool zero = mat4_singular(d);
        const __m128 dv = _mm_set1_ps(d);
        for (int k = 0; k < 4; ++k) mat4_put(out + 4 * k, zero ? _mm_setzero_ps() : c[k] / dv);
    }
};

// SSE2, double: the same lane vectors as two halves, lanes 0, 1 (L) and 2, 3 (H).
template <>
struct mat4_sse2<double> {
    typedef __m128d numerators[8];  // storage columns 0 to 3, two halves each
    struct pqr {
        __m128d p, q, r;
    };
    static QUVCU_MAT4_SSE2 __m128d swap(__m128d x) { return _mm_shuffle_pd(x, x, 1); }
    // p, q, r of row (L, H) for lanes 0, 1 and for lanes 2, 3, the sign bits s flipped.
    static QUVCU_MAT4_SSE2 pqr lanes01(__m128d L, __m128d H, __m128d s) {
        return {_mm_xor_pd(swap(L), s), _mm_xor_pd(_mm_unpacklo_pd(H, H), s), _mm_xor_pd(_mm_unpackhi_pd(H, H), s)};
    }
    static QUVCU_MAT4_SSE2 pqr lanes23(__m128d L, __m128d H, __m128d s) {
        return {_mm_xor_pd(_mm_unpacklo_pd(L, L), s), _mm_xor_pd(_mm_unpackhi_pd(L, L), s), _mm_xor_pd(swap(H), s)};
    }
    // The even shape of rows x, y and the signed third row z.
    static QUVCU_MAT4_SSE2 __m128d column(const pqr& x, const pqr& y, const pqr& z) {
        return (((((x.q * y.r) * z.p - (x.r * y.q) * z.p) + (x.r * y.p) * z.q) - (x.p * y.r) * z.q) - (x.q * y.p) * z.r) +
               (x.p * y.q) * z.r;
    }
    // Column 3 in one half (rows x, y and the signed row z), its triple products times a(3, i)
    // from w3 stored as terms at e, e + 4, ..., e + 20.
    static QUVCU_MAT4_SSE2 __m128d column3(const pqr& x, const pqr& y, const pqr& z, __m128d w3, double* e) {
        const __m128d qrp = (x.q * y.r) * z.p, rqp = (x.r * y.q) * z.p, rpq = (x.r * y.p) * z.q;
        const __m128d prq = (x.p * y.r) * z.q, qpr = (x.q * y.p) * z.r, pqr_ = (x.p * y.q) * z.r;
        const __m128d m3 = _mm_xor_pd(w3, _mm_set1_pd(-0.0));
        mat4_put(e, rqp * m3);
        mat4_put(e + 4, qrp * w3);
        mat4_put(e + 8, rpq * w3);
        mat4_put(e + 12, prq * m3);
        mat4_put(e + 16, qpr * m3);
        mat4_put(e + 20, pqr_ * w3);
        return ((((qrp - rqp) + rpq) - prq) - qpr) + pqr_;
    }
    static QUVCU_MAT4_SSE2 void cofactors(const double* a, numerators& c, double* e) {
        // Row k is (rkL, rkH): interleavings of the halves of the columns.
        const __m128d k0 = _mm_loadu_pd(a), k1 = _mm_loadu_pd(a + 2), k2 = _mm_loadu_pd(a + 4), k3 = _mm_loadu_pd(a + 6);
        const __m128d k4 = _mm_loadu_pd(a + 8), k5 = _mm_loadu_pd(a + 10), k6 = _mm_loadu_pd(a + 12),
                      k7 = _mm_loadu_pd(a + 14);
        const __m128d r0L = _mm_unpacklo_pd(k0, k2), r0H = _mm_unpacklo_pd(k4, k6);
        const __m128d r1L = _mm_unpackhi_pd(k0, k2), r1H = _mm_unpackhi_pd(k4, k6);
        const __m128d r2L = _mm_unpacklo_pd(k1, k3), r2H = _mm_unpacklo_pd(k5, k7);
        const __m128d r3L = _mm_unpackhi_pd(k1, k3), r3H = _mm_unpackhi_pd(k5, k7);
        // The sign masks per half: none, the even lanes' (1 and 3), the odd lanes' (0 and 2).
        const __m128d none = _mm_setzero_pd(), even = _mm_setr_pd(0.0, -0.0), odd = _mm_setr_pd(-0.0, 0.0);
        c[6] = column3(lanes01(r0L, r0H, none), lanes01(r1L, r1H, none), lanes01(r2L, r2H, odd), r3L, e);
        c[7] = column3(lanes23(r0L, r0H, none), lanes23(r1L, r1H, none), lanes23(r2L, r2H, odd), r3H, e + 2);
        // Columns 0, 1, 2 from rows (1, 2), (0, 2), (0, 1) and row 3; column 1 is the odd one.
        c[0] = column(lanes01(r1L, r1H, none), lanes01(r2L, r2H, none), lanes01(r3L, r3H, even));
        c[1] = column(lanes23(r1L, r1H, none), lanes23(r2L, r2H, none), lanes23(r3L, r3H, even));
        c[2] = column(lanes01(r0L, r0H, none), lanes01(r2L, r2H, none), lanes01(r3L, r3H, odd));
        c[3] = column(lanes23(r0L, r0H, none), lanes23(r2L, r2H, none), lanes23(r3L, r3H, odd));
        c[4] = column(lanes01(r0L, r0H, none), lanes01(r1L, r1H, none), lanes01(r3L, r3H, even));
        c[5] = column(lanes23(r0L, r0H, none), lanes23(r1L, r1H, none), lanes23(r3L, r3H, even));
    }
    static QUVCU_MAT4_SSE2 void finish(const numerators& c, double d, double* out) {
        const bool zero = mat4_singular(d);
        const __m128d dv = _mm_set1_pd(d);
        for (int k = 0; k < 8; ++k) mat4_put(out + 2 * k, zero ? _mm_setzero_pd() : c[k] / dv);
    }
};

// AVX2, double: a row in one register of four lanes, p, q, r straight from the storage as
// blends of the broadcasts of the row's elements (no shuffle across the register's halves).
template <>
struct mat4_avx2<double> {
    typedef __m256d numerators[4];
    struct pqr {
        __m256d p, q, r;
    };
    // Row k's p, q, r, the sign bits s flipped: p takes lane 0 from a(k,1) and the others from
    // a(k,0), q lanes 0, 1 from a(k,2) and 2, 3 from a(k,1), r lanes 0 to 2 from a(k,3) and
    // lane 3 from a(k,2).
    static QUVCU_MAT4_AVX2 pqr shuffles(const double* a, int k, __m256d s) {
        const __m256d b0 = _mm256_set1_pd(a[k]), b1 = _mm256_set1_pd(a[k + 4]), b2 = _mm256_set1_pd(a[k + 8]),
                      b3 = _mm256_set1_pd(a[k + 12]);
        return {_mm256_xor_pd(_mm256_blend_pd(b0, b1, 1), s), _mm256_xor_pd(_mm256_blend_pd(b1, b2, 3), s),
                _mm256_xor_pd(_mm256_blend_pd(b2, b3, 7), s)};
    }
    static QUVCU_MAT4_AVX2 __m256d row(const double* a, int k) {
        const __m256d b0 = _mm256_set1_pd(a[k]), b1 = _mm256_set1_pd(a[k + 4]), b2 = _mm256_set1_pd(a[k + 8]),
                      b3 = _mm256_set1_pd(a[k + 12]);
        return _mm256_blend_pd(_mm256_blend_pd(b0, b1, 2), _mm256_blend_pd(b2, b3, 8), 12);
    }
    static QUVCU_MAT4_AVX2 void cofactors(const double* a, numerators& c, double* e) {
        const __m256d none = _mm256_setzero_pd(), even = _mm256_setr_pd(0.0, -0.0, 0.0, -0.0),
                      odd = _mm256_setr_pd(-0.0, 0.0, -0.0, 0.0);
        const pqr r0 = shuffles(a, 0, none), r1 = shuffles(a, 1, none), r2 = shuffles(a, 2, none);
        const pqr z2 = {_mm256_xor_pd(r2.p, odd), _mm256_xor_pd(r2.q, odd), _mm256_xor_pd(r2.r, odd)};
        // Column 3 from rows 0, 1 and the signed row 2, and its triple products' terms.
        const __m256d qr01 = r0.q * r1.r, rq01 = r0.r * r1.q, rp01 = r0.r * r1.p, pr01 = r0.p * r1.r,
                      qp01 = r0.q * r1.p, pq01 = r0.p * r1.q;
        const __m256d qrp = qr01 * z2.p, rqp = rq01 * z2.p, rpq = rp01 * z2.q, prq = pr01 * z2.q, qpr = qp01 * z2.r,
                      pqr_ = pq01 * z2.r;
        const __m256d w3 = row(a, 3), m3 = _mm256_xor_pd(w3, _mm256_set1_pd(-0.0));
        mat4_put(e, rqp * m3);
        mat4_put(e + 4, qrp * w3);
        mat4_put(e + 8, rpq * w3);
        mat4_put(e + 12, prq * m3);
        mat4_put(e + 16, qpr * m3);
        mat4_put(e + 20, pqr_ * w3);
        c[3] = ((((qrp - rqp) + rpq) - prq) - qpr) + pqr_;
        // Columns 0, 1, 2 from rows (1, 2), (0, 2), (0, 1) and row 3, signed for each column.
        const pqr ze = shuffles(a, 3, even), zo = {_mm256_xor_pd(ze.p, _mm256_set1_pd(-0.0)),
                                                   _mm256_xor_pd(ze.q, _mm256_set1_pd(-0.0)),
                                                   _mm256_xor_pd(ze.r, _mm256_set1_pd(-0.0))};
        const __m256d qr12 = r1.q * r2.r, rq12 = r1.r * r2.q, rp12 = r1.r * r2.p, pr12 = r1.p * r2.r,
                      qp12 = r1.q * r2.p, pq12 = r1.p * r2.q;
        const __m256d qr02 = r0.q * r2.r, rq02 = r0.r * r2.q, rp02 = r0.r * r2.p, pr02 = r0.p * r2.r,
                      qp02 = r0.q * r2.p, pq02 = r0.p * r2.q;
        c[0] = ((((qr12 * ze.p - rq12 * ze.p) + rp12 * ze.q) - pr12 * ze.q) - qp12 * ze.r) + pq12 * ze.r;
        c[1] = ((((qr02 * zo.p - rq02 * zo.p) + rp02 * zo.q) - pr02 * zo.q) - qp02 * zo.r) + pq02 * zo.r;
        c[2] = ((((qr01 * ze.p - rq01 * ze.p) + rp01 * ze.q) - pr01 * ze.q) - qp01 * ze.r) + pq01 * ze.r;
    }
    static QUVCU_MAT4_AVX2 void finish(const numerators& c, double d, double* out) {
        const bool zero = mat4_singular(d);
        const __m256d dv = _mm256_set1_pd(d);
        for (int k = 0; k < 4; ++k) mat4_put(out + 4 * k, zero ? _mm256_setzero_pd() : c[k] / dv);
    }
};

// AVX2, float: two storage columns of the inverse in one register of eight lanes, so that
// each operation does the work of two; the lane shuffles p, q, r are the same in both
// halves. Columns (0 | 1) are rows (1 | 0) and 2 with row 3 (even | odd signs); columns
// (3 | 2) are rows 0 and 1 with rows (2 odd | 3 even), so that column 3's triple products,
// which the terms take, are the low half.
template <>
struct mat4_avx2<float> {
    typedef __m256 numerators[2];  // columns (0 | 1) and (3 | 2)
    struct pqr {
        __m256 p, q, r;
    };
    static QUVCU_MAT4_AVX2 pqr shuffles(__m256 x, __m256 s) {
        return {_mm256_xor_ps(_mm256_permute_ps(x, _MM_SHUFFLE(0, 0, 0, 1)), s),
                _mm256_xor_ps(_mm256_permute_ps(x, _MM_SHUFFLE(1, 1, 2, 2)), s),
                _mm256_xor_ps(_mm256_permute_ps(x, _MM_SHUFFLE(2, 3, 3, 3)), s)};
    }
    static QUVCU_MAT4_AVX2 void cofactors(const float* a, numerators& c, float* e) {
        // The rows in both halves, (row k | row k): each column in both halves, transposed
        // within them. Plain loads, which the compiler can take from the registers of a matrix
        // it has just computed (a load of 16 bytes from four 4-byte stores still in flight
        // would wait for them to reach the cache).
        const __m128 c0 = _mm_loadu_ps(a), c1 = _mm_loadu_ps(a + 4), c2 = _mm_loadu_ps(a + 8), c3 = _mm_loadu_ps(a + 12);
        const __m256 k0 = _mm256_set_m128(c0, c0), k1 = _mm256_set_m128(c1, c1), k2 = _mm256_set_m128(c2, c2),
                     k3 = _mm256_set_m128(c3, c3);
        const __m256 u0 = _mm256_unpacklo_ps(k0, k1), u1 = _mm256_unpacklo_ps(k2, k3);
        const __m256 u2 = _mm256_unpackhi_ps(k0, k1), u3 = _mm256_unpackhi_ps(k2, k3);
        const __m256 x0 = _mm256_shuffle_ps(u0, u1, _MM_SHUFFLE(1, 0, 1, 0)),
                     x1 = _mm256_shuffle_ps(u0, u1, _MM_SHUFFLE(3, 2, 3, 2)),
                     x2 = _mm256_shuffle_ps(u2, u3, _MM_SHUFFLE(1, 0, 1, 0)),
                     x3 = _mm256_shuffle_ps(u2, u3, _MM_SHUFFLE(3, 2, 3, 2));
        const __m256 none = _mm256_setzero_ps();
        const __m256 odd_even = _mm256_setr_ps(-0.0f, 0.0f, -0.0f, 0.0f, 0.0f, -0.0f, 0.0f, -0.0f);
        const __m256 even_odd = _mm256_setr_ps(0.0f, -0.0f, 0.0f, -0.0f, -0.0f, 0.0f, -0.0f, 0.0f);
        // Columns (3 | 2), and the terms from the low half.
        const pqr r0 = shuffles(x0, none), r1 = shuffles(x1, none), zb = shuffles(_mm256_blend_ps(x2, x3, 0xF0), odd_even);
        const __m256 qrb = r0.q * r1.r, rqb = r0.r * r1.q, rpb = r0.r * r1.p, prb = r0.p * r1.r, qpb = r0.q * r1.p,
                     pqb = r0.p * r1.q;
        const __m256 qrp = qrb * zb.p, rqp = rqb * zb.p, rpq = rpb * zb.q, prq = prb * zb.q, qpr = qpb * zb.r,
                     pqr_ = pqb * zb.r;
        const __m256 m3 = _mm256_xor_ps(x3, _mm256_set1_ps(-0.0f));
        mat4_put(e, _mm256_castps256_ps128(rqp * m3));
        mat4_put(e + 4, _mm256_castps256_ps128(qrp * x3));
        mat4_put(e + 8, _mm256_castps256_ps128(rpq * x3));
        mat4_put(e + 12, _mm256_castps256_ps128(prq * m3));
        mat4_put(e + 16, _mm256_castps256_ps128(qpr * m3));
        mat4_put(e + 20, _mm256_castps256_ps128(pqr_ * x3));
        c[1] = ((((qrp - rqp) + rpq) - prq) - qpr) + pqr_;
        // Columns (0 | 1).
        const pqr xa = shuffles(_mm256_blend_ps(x1, x0, 0xF0), none), ya = shuffles(x2, none), za = shuffles(x3, even_odd);
        const __m256 qra = xa.q * ya.r, rqa = xa.r * ya.q, rpa = xa.r * ya.p, pra = xa.p * ya.r, qpa = xa.q * ya.p,
                     pqa = xa.p * ya.q;
        c[0] = ((((qra * za.p - rqa * za.p) + rpa * za.q) - pra * za.q) - qpa * za.r) + pqa * za.r;
    }
    static QUVCU_MAT4_AVX2 void finish(const numerators& c, float d, float* out) {
        const bool zero = mat4_singular(d);
        const __m256 dv = _mm256_set1_ps(d), z = _mm256_setzero_ps();
        const __m256 c32 = c[1] / dv;
        mat4_put(out, zero ? z : c[0] / dv);
        mat4_put(out + 8, zero ? z : _mm256_permute2f128_ps(c32, c32, 1));
    }
};

template <class R>
QUVCU_MAT4_SSE2 void minverse4_sse2_inline(const R* a, R* out) {
    typename mat4_sse2<R>::numerators c;
    R e[24];
    mat4_sse2<R>::cofactors(a, c, e);
    mat4_sse2<R>::finish(c, det4_terms_in_order(e), out);
}
template <class R>
QUVCU_MAT4_AVX2 void minverse4_avx2_inline(const R* a, R* out) {
    typename mat4_avx2<R>::numerators c;
    R e[24];
    mat4_avx2<R>::cofactors(a, c, e);
    mat4_avx2<R>::finish(c, det4_terms_in_order(e), out);
}

// Each form as a function of its own, for the run-time choice and the tests.
__attribute__((noinline)) inline void minverse4_sse2(const double* a, double* out) { minverse4_sse2_inline(a, out); }
__attribute__((noinline)) inline void minverse4_sse2(const float* a, float* out) { minverse4_sse2_inline(a, out); }
__attribute__((target("avx2"), noinline)) inline void minverse4_avx2(const double* a, double* out) {
    minverse4_avx2_inline(a, out);
}
__attribute__((target("avx2"), noinline)) inline void minverse4_avx2(const float* a, float* out) {
    minverse4_avx2_inline(a, out);
}

// The host's inverse: built with AVX2, its form inlined into the caller; otherwise a call
// into the AVX2 form on processors that have it and into the SSE2 form on the others (a test
// and a call: small enough for the compiler to inline into a caller's loop).
template <class R>
QUVCU_MAT4_SSE2 void minverse4_packed(const R* a, R* out) {
#if defined(__AVX2__)
    minverse4_avx2_inline(a, out);
#else
    if (cpu_has_avx2())
        minverse4_avx2(a, out);
    else
        minverse4_sse2(a, out);
#endif
}

}  // namespace detail
}  // namespace quvcuda

#undef QUVCU_MAT4_AVX2
#undef QUVCU_MAT4_SSE2

#endif  // QUVCU_MAT4_PACKED
