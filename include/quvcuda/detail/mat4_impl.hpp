// The 4x4 matrix shared by cumat4 (double) and cumat4f (float): the same members, operands
// by value, the 24-term determinant and the cofactor inverse with its zero-matrix rule.
// Storage is column by column: element (i, j) at position i + 4 j. Include
// quvcuda/cuvect4.hpp or cuvect4f.hpp instead.
#pragma once

#include <quvcuda/common.hpp>

#include <math.h>
#if !defined(__CUDACC__) && defined(__AVX2__)
#include <immintrin.h>  // the blends of the AVX2 forms
#endif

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

// Host compilers with vector extensions compute the inverse (with the determinant inside it)
// in packed form (below); device code and other compilers use the scalar forms. Both give
// the same bits, where arithmetic is done in the precision of its type (not on the x87 unit
// of 32-bit x86, which keeps the scalar forms).
#if !defined(__CUDACC__) && (defined(__GNUC__) || defined(__clang__)) && defined(__FLT_EVAL_METHOD__) && \
    __FLT_EVAL_METHOD__ == 0
#define QUVCU_MAT4_PACKED 1
#else
#define QUVCU_MAT4_PACKED 0
#endif
// Each packed form is inlined whole into its caller (mat4::inverse, minverse, or one of the
// two functions the run-time choice below calls): no call is left inside the inverse.
#if QUVCU_MAT4_PACKED
#define QUVCU_MAT4_INLINE __attribute__((always_inline)) inline
#else
#define QUVCU_MAT4_INLINE inline
#endif

#if QUVCU_MAT4_PACKED
// Whether the double four-lane form reads its rows as broadcasts (builds with AVX2 throughout).
#if defined(__AVX2__)
#define QUVCU_MAT4_BCAST 1
#else
#define QUVCU_MAT4_BCAST 0
#endif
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
// Lane vectors of four R: the packed arithmetic, the column shuffles p, q, r of a row, exact
// sign flips of chosen lanes, and the rows of a matrix in storage order. Vectors go in and
// out by reference: four doubles are an AVX register, and passing one by value from code
// built without AVX would change the calling convention (the compiler warns about it).
enum mat4_signs { mat4_none, mat4_even, mat4_odd };  // flipped lanes: none, 1 and 3, 0 and 2
template <class R>
struct mat4_bits;
template <>
struct mat4_bits<float> {
    typedef int type;
    static constexpr type sign = static_cast<type>(0x80000000u);
};
template <>
struct mat4_bits<double> {
    typedef long long type;
    static constexpr type sign = static_cast<type>(0x8000000000000000ull);
};
template <class R>
struct mat4_lanes {
    typedef R v __attribute__((vector_size(4 * sizeof(R))));
    typedef typename mat4_bits<R>::type vi __attribute__((vector_size(4 * sizeof(R))));
    // x with the sign bits of the lanes s flipped.
    static QUVCU_MAT4_INLINE void flip(v& x, mat4_signs s) {
        const typename mat4_bits<R>::type m = mat4_bits<R>::sign;
        const vi e = {0, m, 0, m}, o = {m, 0, m, 0};
        const vi f = s == mat4_none ? vi{0, 0, 0, 0} : (s == mat4_even ? e : o);
        x = (v)((vi)x ^ f);
    }
#if QUVCU_MAT4_BCAST
    // Four doubles (AVX2 builds): b = *e in every lane, one broadcast load, and the blend of
    // x and y taking lane i from y where bit i of M is set. The broadcast is plain vector
    // code, which g++ and clang make the one instruction while still seeing a load (the
    // broadcast intrinsic is opaque to g++, and then a caller's loop reloads what it would
    // keep in a register, the data pointers of its std::vectors, say, in every iteration).
    // The blend is the intrinsic: from plain vector code g++ turns a blend of whole halves
    // into a shuffle across them.
    static QUVCU_MAT4_INLINE void bcast(const R* e, v& b) { b = v{*e, *e, *e, *e}; }
    template <int M>
    static QUVCU_MAT4_INLINE void blend(const v& x, const v& y, v& r) {
        r = (v)_mm256_blend_pd((__m256d)x, (__m256d)y, M);
    }
    // The broadcasts of the elements of row k, b[c] = a(k, c).
    static QUVCU_MAT4_INLINE void row_bcasts(const R* a, int k, v* b) {
        for (int c = 0; c < 4; ++c) bcast(a + k + 4 * c, b[c]);
    }
#endif
    // The column shuffles p, q, r of row k, with the lane signs s.
    // Four doubles where the whole build has AVX2 (the inverse is inlined into its caller):
    // blends of the broadcasts b[c] = a(k, c), read straight from the storage. p takes lane 0
    // from b[1] and the rest from b[0], q lanes 0, 1 from b[2] and 2, 3 from b[1], r lanes 0
    // to 2 from b[3] and lane 3 from b[2]. Nothing crosses the halves of a register (shuffles
    // that do issue one per cycle or less here, where the blends issue four at a time and the
    // broadcasts run on the load ports), and an 8-byte load takes its data straight from any
    // store still in flight that holds it. Otherwise (four floats, and four doubles in the
    // function chosen at run time, where the broadcasts measured slower through the call) the
    // lane shuffles of row x[k] from rows().
    static QUVCU_MAT4_INLINE void pqr(const R* a, const v* x, int k, mat4_signs s, v& p, v& q, v& r) {
#if QUVCU_MAT4_BCAST
        if constexpr (sizeof(R) == 8) {
            v b[4];
            row_bcasts(a, k, b);
            blend<1>(b[0], b[1], p);
            blend<3>(b[1], b[2], q);
            blend<7>(b[2], b[3], r);
        } else
#endif
        {
            (void)a;
            p = __builtin_shufflevector(x[k], x[k], 1, 0, 0, 0);
            q = __builtin_shufflevector(x[k], x[k], 2, 2, 1, 1);
            r = __builtin_shufflevector(x[k], x[k], 3, 3, 3, 2);
        }
        flip(p, s);
        flip(q, s);
        flip(r, s);
    }
    // Row k (lane = column): blends of its broadcasts, or x[k].
    static QUVCU_MAT4_INLINE void row(const R* a, const v* x, int k, v& y) {
#if QUVCU_MAT4_BCAST
        if constexpr (sizeof(R) == 8) {
            v b[4], lo, hi;
            row_bcasts(a, k, b);
            blend<2>(b[0], b[1], lo);
            blend<8>(b[2], b[3], hi);
            blend<12>(lo, hi, y);
            return;
        }
#endif
        (void)a;
        y = x[k];
    }
    // The rows that pqr() and row() shuffle, from the column-major storage (x stays zero
    // where they read the storage themselves).
    static QUVCU_MAT4_INLINE void rows(const R* a, v* x) {
        if constexpr (sizeof(R) == 8 && QUVCU_MAT4_BCAST) {
            for (int k = 0; k < 4; ++k) x[k] = v{0, 0, 0, 0};
            (void)a;
        } else if constexpr (sizeof(R) == 8) {
            // Four doubles, in halves of 16 bytes: t0 = (a0 a1 | a8 a9), t1 = (a4 a5 | a12 a13),
            // t2 = (a2 a3 | a10 a11), t3 = (a6 a7 | a14 a15), and the rows are the two
            // interleavings of t0, t1 and of t2, t3 within each half: two shuffle steps after
            // the loads, where whole columns need three. A load of 16 bytes also takes its
            // data straight from a 16-byte store still in flight (a copy of the matrix just
            // made by code without AVX, say), where a load of 32 bytes that spans two such
            // stores waits until they reach the cache, and with them everything before them.
            typedef R h __attribute__((vector_size(2 * sizeof(R))));
            h l[8];
            for (int k = 0; k < 8; ++k) __builtin_memcpy(&l[k], a + 2 * k, sizeof(h));
            const v t0 = __builtin_shufflevector(l[0], l[4], 0, 1, 2, 3);
            const v t1 = __builtin_shufflevector(l[2], l[6], 0, 1, 2, 3);
            const v t2 = __builtin_shufflevector(l[1], l[5], 0, 1, 2, 3);
            const v t3 = __builtin_shufflevector(l[3], l[7], 0, 1, 2, 3);
            x[0] = __builtin_shufflevector(t0, t1, 0, 4, 2, 6);
            x[1] = __builtin_shufflevector(t0, t1, 1, 5, 3, 7);
            x[2] = __builtin_shufflevector(t2, t3, 0, 4, 2, 6);
            x[3] = __builtin_shufflevector(t2, t3, 1, 5, 3, 7);
        } else {
            // Four floats: the four columns, one load each, transposed in two steps.
            v k0, k1, k2, k3;
            __builtin_memcpy(&k0, a, sizeof(v));
            __builtin_memcpy(&k1, a + 4, sizeof(v));
            __builtin_memcpy(&k2, a + 8, sizeof(v));
            __builtin_memcpy(&k3, a + 12, sizeof(v));
            const v u0 = __builtin_shufflevector(k0, k1, 0, 4, 1, 5), u1 = __builtin_shufflevector(k2, k3, 0, 4, 1, 5);
            const v u2 = __builtin_shufflevector(k0, k1, 2, 6, 3, 7), u3 = __builtin_shufflevector(k2, k3, 2, 6, 3, 7);
            x[0] = __builtin_shufflevector(u0, u1, 0, 1, 4, 5);
            x[1] = __builtin_shufflevector(u0, u1, 2, 3, 6, 7);
            x[2] = __builtin_shufflevector(u2, u3, 0, 1, 4, 5);
            x[3] = __builtin_shufflevector(u2, u3, 2, 3, 6, 7);
        }
    }
    // A store of four R (aligned as R is), not of bytes as a memcpy is, so that the compiler
    // knows it changes no pointer the caller's loop holds.
    typedef R vu __attribute__((vector_size(4 * sizeof(R)), aligned(sizeof(R))));
    static QUVCU_MAT4_INLINE void put(const v& c, R* out) { *reinterpret_cast<vu*>(out) = c; }
};
// The three column shuffles of row k, with the lane signs s.
#define QUVCU_PQR(k, s, name) \
    v name##p, name##q, name##r; \
    L::pqr(a, x, k, s, name##p, name##q, name##r)
// The six products of rows x and y that the terms need, named by their two columns.
#define QUVCU_PAIRS(x, y, n)                                                                         \
    const v n##qr = x##q * y##r, n##rq = x##r * y##q, n##rp = x##r * y##p, n##pr = x##p * y##r, \
            n##qp = x##q * y##p, n##pq = x##p * y##q

// Where the packed forms store term n of the determinant: lane n / 6 of the vector n % 6.
constexpr int det4_term_pos(int n) { return 4 * (n % 6) + n / 6; }
// The determinant from its 24 terms, term n at e[det4_term_pos(n)], added one by one in the
// documented order: first(t0, e), then step(d, tn, e, n) for n = 1 .. 23, then last(d, e),
// where tn is term n (which a form may hold in a register as well), so that a form can put
// other work between the additions. The packed inverse takes the summation as a parameter
// so that a benchmark can measure it with another order; the library always uses this one.
struct det4_terms_in_order {
    template <class R>
    static QUVCU_MAT4_INLINE R first(R t, const R*) {
        return t;
    }
    template <class R>
    static QUVCU_MAT4_INLINE R step(R d, R t, const R*, int) {
        return d + t;
    }
    template <class R>
    static QUVCU_MAT4_INLINE R last(R d, const R*) {
        return d;
    }
};
template <class Sum, class R>
QUVCU_MAT4_INLINE R det4_terms_sum(const R* e) {
    R d = Sum::first(e[0], e);
#pragma GCC unroll 24
    for (int n = 1; n < 24; ++n) d = Sum::step(d, e[det4_term_pos(n)], e, n);
    return Sum::last(d, e);
}

// Keeps x where it is in the instruction stream: an empty statement that the compiler may
// not move across another one, taking and giving back x in a register. The inverse uses it
// to interleave its determinant's chain of additions with the numerators; it changes no
// operation, only where the compiler puts it. x86 with SSE2 registers only. clang checks the
// register's size against the instruction set of the function the statement is written in,
// and the lane form has no AVX of its own even when the AVX2 function it is inlined into
// does: there, clang leaves values wider than an SSE register where it likes.
#if (defined(__x86_64__) || defined(__i386__)) && defined(__SSE2__)
#if defined(__clang__) && !defined(__AVX__)
template <class T>
QUVCU_MAT4_INLINE void mat4_pin(T& x) {
    if constexpr (sizeof(T) <= 16) __asm__ volatile("" : "+x"(x));
}
#define QUVCU_MAT4_PIN(x) mat4_pin(x)
#else
#define QUVCU_MAT4_PIN(x) __asm__ volatile("" : "+x"(x))
#endif
#else
#define QUVCU_MAT4_PIN(x) (void)(x)
#endif

// The sum of a numerator's six triple products in the even shape, in the documented order.
// Vectors by reference, as in mat4_lanes.
template <class V>
QUVCU_MAT4_INLINE void mat4_even_sum(const V& qrp, const V& rqp, const V& rpq, const V& prq, const V& qpr,
                                     const V& pqr, V& c) {
    c = ((((qrp - rqp) + rpq) - prq) - qpr) + pqr;
}
// The chain's first N terms added: terms 0 to 5 from lane 0 of the term vectors w where regs
// (they are in registers), the others from their stores at ep; each addition held in place,
// and the first term too (without that, g++ may take term 0 from its register through a
// store and a reload, which puts a round trip through memory before the chain's first
// addition).
template <int N, class Sum, class R, class V>
QUVCU_MAT4_INLINE R det4_chain_head(const V* w, const R* ep, bool regs) {
    R d = Sum::first(regs ? R(w[0][0]) : ep[0], ep);
    QUVCU_MAT4_PIN(d);
#pragma GCC unroll 24
    for (int n = 1; n < N; ++n) {
        d = Sum::step(d, regs && n < 6 ? R(w[n][0]) : ep[det4_term_pos(n)], ep, n);
        QUVCU_MAT4_PIN(d);
    }
    return d;
}
// Addition n of the chain from the stores, then one step c = next of a column, both held in
// place (the forms below pass their own d, ep, Sum).
#define QUVCU_MAT4_STEP(n, c, next)                \
    d = Sum::step(d, ep[det4_term_pos(n)], ep, n); \
    QUVCU_MAT4_PIN(d);                             \
    c = next;                                      \
    QUVCU_MAT4_PIN(c)

// The inverse in lane vectors of four R: SSE registers for float, AVX registers for double.
// The determinant's 23 additions are one dependent chain, the longest path through the
// inverse. Its first five additions (six for double built with AVX2 throughout) come right
// after the terms, then column 3 is formed whole (its triple products, the terms' source, then
// leave the registers), and each of the next fifteen additions is followed in the
// instruction stream by one step of one of columns 0, 1, 2 (each column still formed in the
// documented order), so that the processor works on the numerators while the chain's
// additions wait for each other, instead of meeting all of the chain first (the compiler's
// own order). Same operations, same bits.
template <class R, class Sum>
QUVCU_MAT4_INLINE void minverse4_lanes(const R* a, R* out, Sum) {
    typedef mat4_lanes<R> L;
    typedef typename L::v v;
    v x[4];
    L::rows(a, x);
    QUVCU_PQR(0, mat4_none, r0);
    QUVCU_PQR(1, mat4_none, r1);
    QUVCU_PQR(2, mat4_none, r2);
    // Column 3 (rows 0, 1, 2), its signed triple products, and the determinant's terms. Row
    // 2 is shuffled once: z2 is r2 with the odd lanes' signs flipped.
    v z2p = r2p, z2q = r2q, z2r = r2r;
    L::flip(z2p, mat4_odd);
    L::flip(z2q, mat4_odd);
    L::flip(z2r, mat4_odd);
    QUVCU_PAIRS(r0, r1, p01);
    const v t_qrp = p01qr * z2p, t_rqp = p01rq * z2p, t_rpq = p01rp * z2q, t_prq = p01pr * z2q;
    const v t_qpr = p01qp * z2r, t_pqr = p01pq * z2r;
    R e[24];
    v w[6];
    {
        v w3;  // lane i: a(3,i), and m3 with the sign the term needs
        L::row(a, x, 3, w3);
        const v m3 = -w3;
        w[0] = t_rqp * m3, w[1] = t_qrp * w3, w[2] = t_rpq * w3;
        w[3] = t_prq * m3, w[4] = t_qpr * m3, w[5] = t_pqr * w3;
        // The terms through memory: one store per vector, then the additions from memory
        // (all but the first six where the chain takes those from w, below).
        __builtin_memcpy(e, w, sizeof e);
    }
    // The chain reads the stored terms through ep, a copy of e's address that the compiler
    // cannot see through, so that it loads them instead of taking them from the registers.
    // (An empty asm statement on e itself, "+m", has it assume that any memory may have
    // changed, with the same reloads in a caller's loop as above.)
    const R* ep = e;
    __asm__("" : "+r"(ep));
    QUVCU_PQR(3, mat4_even, ze);
    // The double form inlined with AVX2 (rows from broadcasts) differs in two measured
    // choices below: column 1 from ze, and where the columns' steps start (h).
    constexpr bool inlined_avx2 = QUVCU_MAT4_BCAST && sizeof(R) == 8;
    // zo: row 3 with the odd lanes' signs flipped, which is -ze; inlined with AVX2, column 1
    // takes only zop from it (below).
    v zop, zoq, zor;
    if constexpr (inlined_avx2)
        zop = -zep, zoq = -zeq, zor = -zer;
    else
        L::pqr(a, x, 3, mat4_odd, zop, zoq, zor);
    QUVCU_PAIRS(r1, r2, p12);
    QUVCU_PAIRS(r0, r2, p02);
    // Columns 0, 1, 2 from the pair products n of rows (1, 2), (0, 2), (0, 1) and the signed
    // row 3 z (column 1 is the odd one, with zo = -ze), each the even shape
    //   (((((n_qr z_p - n_rq z_p) + n_rp z_q) - n_pr z_q) - n_qp z_r) + n_pq z_r,
    // column 3 the same from its terms; step k of that sum for columns 0, 1, 2 after
    // additions 3 k + 3 + h .. 3 k + 5 + h of the chain. Inlined with AVX2, column 1 takes
    // only its first product from zo; its later steps add n ze where the shape subtracts n zo
    // and the other way round: n zo is -(n ze) exactly (a product's sign, zeros included, and
    // a NaN from n is n's either way), and x - (-y) is x + y, so the bits are the same, with
    // two fewer registers held across the chain. (A NaN from row 3 makes d NaN: no division
    // then.) In the function chosen at run time that measured slower, and column 1 keeps zo.
    v c0 = p12qr * zep, c1 = p02qr * zop, c2 = p01qr * zep;
    // Terms 0 to 5 are lane 0 of w[0] .. w[5]. For double the chain takes them from those
    // registers: it starts as soon as they are formed instead of waiting for its first load
    // to be served from the stores, and the next inverse's chain can start that much sooner
    // beside this one's. (The float form, which runs only on processors without AVX2, keeps
    // the loads it was measured with.) Inlined with AVX2, the columns' steps start one
    // addition later (h = 1), which measured faster there; in the function chosen at run
    // time the earlier start measured faster.
    constexpr int h = inlined_avx2 ? 1 : 0;
    R d = det4_chain_head<6 + h, Sum>(w, ep, sizeof(R) == 8);
    v c3;
    mat4_even_sum(t_qrp, t_rqp, t_rpq, t_prq, t_qpr, t_pqr, c3);
    QUVCU_MAT4_PIN(c3);
#define QUVCU_MAT4_C1(op, odd_op, pair, z) \
    (inlined_avx2 ? c1 odd_op p02##pair * ze##z : c1 op p02##pair * zo##z)
#define QUVCU_MAT4_STEPS(k, op, odd_op, pair, z)                        \
    QUVCU_MAT4_STEP(3 * k + 3 + h, c0, c0 op p12##pair * ze##z);       \
    QUVCU_MAT4_STEP(3 * k + 4 + h, c1, QUVCU_MAT4_C1(op, odd_op, pair, z)); \
    QUVCU_MAT4_STEP(3 * k + 5 + h, c2, c2 op p01##pair * ze##z)
    QUVCU_MAT4_STEPS(1, -, +, rq, p);
    QUVCU_MAT4_STEPS(2, +, -, rp, q);
    QUVCU_MAT4_STEPS(3, -, +, pr, q);
    QUVCU_MAT4_STEPS(4, -, +, qp, r);
    QUVCU_MAT4_STEPS(5, +, -, pq, r);
#undef QUVCU_MAT4_STEPS
#undef QUVCU_MAT4_C1
    for (int n = 21 + h; n < 24; ++n) d = Sum::step(d, ep[det4_term_pos(n)], ep, n);
    d = Sum::last(d, ep);
    if (!(static_cast<double>(d * d) > 1e-30)) {
        // Four stores like the other path, so that the compiler can write an inlined
        // inverse straight into its destination instead of a temporary and a copy.
        const v z = {0, 0, 0, 0};
        for (int k = 0; k < 4; ++k) L::put(z, out + 4 * k);
        return;
    }
    const v dv = {d, d, d, d};
    L::put(c0 / dv, out);
    L::put(c1 / dv, out + 4);
    L::put(c2 / dv, out + 8);
    L::put(c3 / dv, out + 12);
}
// The float inverse where AVX is there (builds with AVX2 throughout, and the function chosen
// at run time): the lane form above with two storage columns of the inverse in one register
// of eight floats, so that each packed operation does the work of two. The low half holds
// lanes 0 to 3 of one column, the high half those of another; the lane shuffles p, q, r are
// the same in both halves (one in-lane shuffle each), and so is the even shape of every
// column. The rows come as (row k | row k). Columns (0 | 1) are rows (1 | 0) and 2 with row 3
// (even | odd); columns (3 | 2) are rows 0 and 1 with rows (2 odd | 3 even), so that the
// triple products of column 3, which the determinant's terms take, sit in the low half,
// where the chain reads lane 0 straight from the register. The terms are stored as the
// four-lane form stores them.
struct mat4_lanes8 {
    typedef mat4_lanes<float>::v v4;
    typedef float v8 __attribute__((vector_size(32)));
    typedef int i8 __attribute__((vector_size(32)));
    typedef double d4 __attribute__((vector_size(32)));
    typedef float vu8 __attribute__((vector_size(32), aligned(4)));
    // r = (low half of x | high half of y): a blend (from plain code g++ makes it a shuffle
    // across the halves, which waits longer).
    static QUVCU_MAT4_INLINE void halves(const v8& x, const v8& y, v8& r) {
#if QUVCU_MAT4_BCAST
        r = (v8)_mm256_blend_ps((__m256)x, (__m256)y, 0xF0);
#else
        r = __builtin_shufflevector(x, y, 0, 1, 2, 3, 12, 13, 14, 15);
#endif
    }
    // The rows in both halves, x_k = (row k | row k). With AVX2 throughout: columns (0 | 1)
    // and (2 | 3) in two loads, then (0 | 2) and (1 | 3), interleaved within the halves to
    // u = (a00 a01 a10 a11 | a02 a03 a12 a13) and its rows 2, 3 twin, whose pairs of floats
    // are picked as doubles. In the function chosen at run time: the four columns in loads of
    // 16 bytes, each put in both halves and transposed within them, since a load of 32 bytes
    // waits for two 16-byte stores still in flight (a product just made by code without AVX)
    // to reach the cache.
    static QUVCU_MAT4_INLINE void rows(const float* a, v8& x0, v8& x1, v8& x2, v8& x3) {
#if QUVCU_MAT4_BCAST
        v8 k01, k23;
        __builtin_memcpy(&k01, a, sizeof k01);
        __builtin_memcpy(&k23, a + 8, sizeof k23);
        const v8 k02 = __builtin_shufflevector(k01, k23, 0, 1, 2, 3, 8, 9, 10, 11);
        const v8 k13 = __builtin_shufflevector(k01, k23, 4, 5, 6, 7, 12, 13, 14, 15);
        const d4 u = (d4)__builtin_shufflevector(k02, k13, 0, 8, 1, 9, 4, 12, 5, 13);
        const d4 t = (d4)__builtin_shufflevector(k02, k13, 2, 10, 3, 11, 6, 14, 7, 15);
        x0 = (v8)__builtin_shufflevector(u, u, 0, 2, 0, 2);
        x1 = (v8)__builtin_shufflevector(u, u, 1, 3, 1, 3);
        x2 = (v8)__builtin_shufflevector(t, t, 0, 2, 0, 2);
        x3 = (v8)__builtin_shufflevector(t, t, 1, 3, 1, 3);
#else
        v8 k[4];
        for (int c = 0; c < 4; ++c) {
            v4 h;
            __builtin_memcpy(&h, a + 4 * c, sizeof h);
            k[c] = __builtin_shufflevector(h, h, 0, 1, 2, 3, 0, 1, 2, 3);
        }
        const v8 u0 = __builtin_shufflevector(k[0], k[1], 0, 8, 1, 9, 4, 12, 5, 13);
        const v8 u1 = __builtin_shufflevector(k[2], k[3], 0, 8, 1, 9, 4, 12, 5, 13);
        const v8 u2 = __builtin_shufflevector(k[0], k[1], 2, 10, 3, 11, 6, 14, 7, 15);
        const v8 u3 = __builtin_shufflevector(k[2], k[3], 2, 10, 3, 11, 6, 14, 7, 15);
        x0 = __builtin_shufflevector(u0, u1, 0, 1, 8, 9, 4, 5, 12, 13);
        x1 = __builtin_shufflevector(u0, u1, 2, 3, 10, 11, 6, 7, 14, 15);
        x2 = __builtin_shufflevector(u2, u3, 0, 1, 8, 9, 4, 5, 12, 13);
        x3 = __builtin_shufflevector(u2, u3, 2, 3, 10, 11, 6, 7, 14, 15);
#endif
    }
    // The lane shuffles p, q, r of both halves of x, with the sign bits f flipped.
    static QUVCU_MAT4_INLINE void pqr(const v8& x, const i8& f, v8& p, v8& q, v8& r) {
        p = (v8)((i8)__builtin_shufflevector(x, x, 1, 0, 0, 0, 5, 4, 4, 4) ^ f);
        q = (v8)((i8)__builtin_shufflevector(x, x, 2, 2, 1, 1, 6, 6, 5, 5) ^ f);
        r = (v8)((i8)__builtin_shufflevector(x, x, 3, 3, 3, 2, 7, 7, 7, 6) ^ f);
    }
    static QUVCU_MAT4_INLINE void put(const v8& c, float* out) { *reinterpret_cast<vu8*>(out) = c; }
};
#define QUVCU_PQR8(x, f, name) \
    v8 name##p, name##q, name##r; \
    L::pqr(x, f, name##p, name##q, name##r)
template <class Sum>
QUVCU_MAT4_INLINE void minverse4_lanes8(const float* a, float* out, Sum) {
    typedef mat4_lanes8 L;
    typedef L::v8 v8;
    typedef v8 v;  // for QUVCU_PAIRS
    typedef L::i8 i8;
    // The rows, each in both halves.
    v8 x0, x1, x2, x3;
    L::rows(a, x0, x1, x2, x3);
    const int m = mat4_bits<float>::sign;
    const i8 none = {0, 0, 0, 0, 0, 0, 0, 0};
    const i8 even_odd = {0, m, 0, m, m, 0, m, 0}, odd_even = {m, 0, m, 0, 0, m, 0, m};
    // Columns (3 | 2), their signed triple products, and the determinant's terms.
    v8 z23;
    L::halves(x2, x3, z23);
    QUVCU_PQR8(x0, none, r0);
    QUVCU_PQR8(x1, none, r1);
    QUVCU_PQR8(z23, odd_even, zb);
    QUVCU_PAIRS(r0, r1, pb);
    const v8 t_qrp = pbqr * zbp, t_rqp = pbrq * zbp, t_rpq = pbrp * zbq, t_prq = pbpr * zbq;
    const v8 t_qpr = pbqp * zbr, t_pqr = pbpq * zbr;
    const v8 m3 = -x3;
    const v8 w[6] = {t_rqp * m3, t_qrp * x3, t_rpq * x3, t_prq * m3, t_qpr * m3, t_pqr * x3};
    float e[24];
    for (int k = 0; k < 6; ++k) {
        const L::v4 lo = __builtin_shufflevector(w[k], w[k], 0, 1, 2, 3);
        __builtin_memcpy(e + 4 * k, &lo, sizeof lo);
    }
    const float* ep = e;  // laundered, as in the four-lane form
    __asm__("" : "+r"(ep));
    // Terms 0 to 5 from the registers, and column (3 | 2) whole before the other columns, so
    // that w and the triple products leave the registers early.
    float d = det4_chain_head<6, Sum>(w, ep, true);
    v8 cb;
    mat4_even_sum(t_qrp, t_rqp, t_rpq, t_prq, t_qpr, t_pqr, cb);
    QUVCU_MAT4_PIN(cb);
    // Columns (0 | 1), step by step after the next additions of the chain.
    v8 x10;
    L::halves(x1, x0, x10);
    QUVCU_PQR8(x10, none, xa);
    QUVCU_PQR8(x2, none, ya);
    QUVCU_PQR8(x3, even_odd, za);
    QUVCU_PAIRS(xa, ya, pa);
    v8 ca = paqr * zap;
    QUVCU_MAT4_STEP(6, ca, ca - parq * zap);
    QUVCU_MAT4_STEP(7, ca, ca + parp * zaq);
    QUVCU_MAT4_STEP(8, ca, ca - papr * zaq);
    QUVCU_MAT4_STEP(9, ca, ca - paqp * zar);
    QUVCU_MAT4_STEP(10, ca, ca + papq * zar);
#pragma GCC unroll 24
    for (int n = 11; n < 24; ++n) d = Sum::step(d, ep[det4_term_pos(n)], ep, n);
    d = Sum::last(d, ep);
    if (!(static_cast<double>(d * d) > 1e-30)) {
        const v8 z = {0, 0, 0, 0, 0, 0, 0, 0};
        L::put(z, out);
        L::put(z, out + 8);
        return;
    }
    const v8 dv = {d, d, d, d, d, d, d, d};
    const v8 q = cb / dv;
    L::put(ca / dv, out);
    L::put(__builtin_shufflevector(q, q, 4, 5, 6, 7, 0, 1, 2, 3), out + 8);
}
#undef QUVCU_PQR8
#undef QUVCU_MAT4_STEP

// The double form without AVX: the lanes 0, 1 and 2, 3 of the same lane vectors as two-lane
// halves, computed half by half from named values (arrays and pairs of halves cost the
// compiler stack copies). Row x is xL (elements 0, 1) and xH (elements 2, 3).
struct mat4_halves {
    typedef double h2 __attribute__((vector_size(16)));
    typedef long long i2 __attribute__((vector_size(16)));
    struct pqr {
        h2 p, q, r;
    };
    static QUVCU_MAT4_INLINE h2 swap(h2 x) { return __builtin_shufflevector(x, x, 1, 0); }
    static QUVCU_MAT4_INLINE h2 dup0(h2 x) { return __builtin_shufflevector(x, x, 0, 0); }
    static QUVCU_MAT4_INLINE h2 dup1(h2 x) { return __builtin_shufflevector(x, x, 1, 1); }
    // The column shuffles p, q, r of a row for lanes 0, 1 and for lanes 2, 3.
    static QUVCU_MAT4_INLINE pqr lanes01(h2 L, h2 H) { return pqr{swap(L), dup0(H), dup1(H)}; }
    static QUVCU_MAT4_INLINE pqr lanes23(h2 L, h2 H) { return pqr{dup0(L), dup1(L), swap(H)}; }
    // Sign flip of the second lane of a half (odd = false: lanes 1 and 3 of the vector) or of
    // the first (odd = true: lanes 0 and 2).
    static QUVCU_MAT4_INLINE h2 flip(h2 x, bool odd) {
        const long long m = static_cast<long long>(0x8000000000000000ull);
        return (h2)((i2)x ^ (odd ? i2{m, 0} : i2{0, m}));
    }
    static QUVCU_MAT4_INLINE pqr flip(pqr z, bool odd) { return pqr{flip(z.p, odd), flip(z.q, odd), flip(z.r, odd)}; }
    // Numerators of the even shape from rows x, y and the signed third row z.
    static QUVCU_MAT4_INLINE h2 column(pqr x, pqr y, pqr z) {
        return (((((x.q * y.r) * z.p - (x.r * y.q) * z.p) + (x.r * y.p) * z.q) - (x.p * y.r) * z.q) - (x.q * y.p) * z.r) +
               (x.p * y.q) * z.r;
    }
    // Column 3 of the inverse in one half (rows x, y, z = 0, 1, 2, z signed), and its triple
    // products times a(3, i) from w3, each with the sign its determinant term needs, stored at
    // e, e + 4, ..., e + 20 (the layout the float form stores its six vectors in).
    static QUVCU_MAT4_INLINE h2 column3(pqr x, pqr y, pqr z, h2 w3, double* e) {
        const h2 qrp = (x.q * y.r) * z.p, rqp = (x.r * y.q) * z.p, rpq = (x.r * y.p) * z.q;
        const h2 prq = (x.p * y.r) * z.q, qpr = (x.q * y.p) * z.r, pqr_ = (x.p * y.q) * z.r;
        const h2 m3 = -w3;
        const h2 t0 = rqp * m3, t1 = qrp * w3, t2 = rpq * w3, t3 = prq * m3, t4 = qpr * m3, t5 = pqr_ * w3;
        __builtin_memcpy(e, &t0, 16);
        __builtin_memcpy(e + 4, &t1, 16);
        __builtin_memcpy(e + 8, &t2, 16);
        __builtin_memcpy(e + 12, &t3, 16);
        __builtin_memcpy(e + 16, &t4, 16);
        __builtin_memcpy(e + 20, &t5, 16);
        h2 c;
        mat4_even_sum(qrp, rqp, rpq, prq, qpr, pqr_, c);
        return c;
    }
};
template <class Sum>
QUVCU_MAT4_INLINE void minverse4_halves(const double* a, double* out, Sum) {
    typedef mat4_halves H;
    typedef H::h2 h2;
    h2 k0, k1, k2, k3, k4, k5, k6, k7;  // halves of the four columns
    __builtin_memcpy(&k0, a, 16);
    __builtin_memcpy(&k1, a + 2, 16);
    __builtin_memcpy(&k2, a + 4, 16);
    __builtin_memcpy(&k3, a + 6, 16);
    __builtin_memcpy(&k4, a + 8, 16);
    __builtin_memcpy(&k5, a + 10, 16);
    __builtin_memcpy(&k6, a + 12, 16);
    __builtin_memcpy(&k7, a + 14, 16);
    const h2 r0L = __builtin_shufflevector(k0, k2, 0, 2), r0H = __builtin_shufflevector(k4, k6, 0, 2);
    const h2 r1L = __builtin_shufflevector(k0, k2, 1, 3), r1H = __builtin_shufflevector(k4, k6, 1, 3);
    const h2 r2L = __builtin_shufflevector(k1, k3, 0, 2), r2H = __builtin_shufflevector(k5, k7, 0, 2);
    const h2 r3L = __builtin_shufflevector(k1, k3, 1, 3), r3H = __builtin_shufflevector(k5, k7, 1, 3);
    // Column 3 (odd lanes 0 and 2 signed) and the 24 determinant terms, added in their order.
    double e[24];
    const h2 n3l = H::column3(H::lanes01(r0L, r0H), H::lanes01(r1L, r1H), H::flip(H::lanes01(r2L, r2H), true), r3L, e);
    const h2 n3h = H::column3(H::lanes23(r0L, r0H), H::lanes23(r1L, r1H), H::flip(H::lanes23(r2L, r2H), true), r3H, e + 2);
    __asm__("" : "+m"(e));
    const double d = det4_terms_sum<Sum>(e);
    if (!(d * d > 1e-30)) {
        for (int k = 0; k < 16; ++k) out[k] = 0;
        return;
    }
    const h2 dv = {d, d};
    // Columns 0, 1, 2 from rows (1, 2, 3), (0, 2, 3), (0, 1, 3); column 1 is the odd one.
    const h2 c0l = H::column(H::lanes01(r1L, r1H), H::lanes01(r2L, r2H), H::flip(H::lanes01(r3L, r3H), false)) / dv;
    const h2 c0h = H::column(H::lanes23(r1L, r1H), H::lanes23(r2L, r2H), H::flip(H::lanes23(r3L, r3H), false)) / dv;
    __builtin_memcpy(out, &c0l, 16);
    __builtin_memcpy(out + 2, &c0h, 16);
    const h2 c1l = H::column(H::lanes01(r0L, r0H), H::lanes01(r2L, r2H), H::flip(H::lanes01(r3L, r3H), true)) / dv;
    const h2 c1h = H::column(H::lanes23(r0L, r0H), H::lanes23(r2L, r2H), H::flip(H::lanes23(r3L, r3H), true)) / dv;
    __builtin_memcpy(out + 4, &c1l, 16);
    __builtin_memcpy(out + 6, &c1h, 16);
    const h2 c2l = H::column(H::lanes01(r0L, r0H), H::lanes01(r1L, r1H), H::flip(H::lanes01(r3L, r3H), false)) / dv;
    const h2 c2h = H::column(H::lanes23(r0L, r0H), H::lanes23(r1L, r1H), H::flip(H::lanes23(r3L, r3H), false)) / dv;
    __builtin_memcpy(out + 8, &c2l, 16);
    __builtin_memcpy(out + 10, &c2h, 16);
    const h2 c3l = n3l / dv, c3h = n3h / dv;
    __builtin_memcpy(out + 12, &c3l, 16);
    __builtin_memcpy(out + 14, &c3h, 16);
}
#undef QUVCU_PAIRS
#undef QUVCU_PQR

// The packed form where AVX is there (eight float lanes, or four double lanes), and the one
// for the baseline instruction set (four float lanes, or double halves).
template <class R, class Sum>
QUVCU_MAT4_INLINE void minverse4_wide(const R* a, R* out, Sum s) {
    if constexpr (sizeof(R) == sizeof(float))
        minverse4_lanes8(a, out, s);
    else
        minverse4_lanes(a, out, s);
}
template <class R, class Sum>
QUVCU_MAT4_INLINE void minverse4_baseline(const R* a, R* out, Sum s) {
    if constexpr (sizeof(R) == sizeof(float))
        minverse4_lanes(a, out, s);
    else
        minverse4_halves(a, out, s);
}

// On x86-64 built without AVX2, processors that have it run the wide form compiled for it
// (three-operand instructions, four doubles or eight floats in one register), as the inline
// asm made from it (below), the others the baseline form, a call to a function of its own.
// Built with AVX2, the wide form is the inline one. Same operations, same bits.
// QUVCU_MAT4_DISPATCH stays defined: it says whether both forms exist (the tests check each),
// and so does QUVCU_MAT4_ASM, below.
#if defined(__x86_64__) && !defined(__AVX2__)
#define QUVCU_MAT4_DISPATCH 1
template <class R, class Sum>
__attribute__((target("avx2"))) void minverse4_avx2(const R* a, R* out, Sum s) {
    minverse4_wide(a, out, s);
}
template <class R, class Sum>
__attribute__((noinline)) void minverse4_baseline_call(const R* a, R* out, Sum s) {
    minverse4_baseline(a, out, s);
}
inline bool mat4_has_avx2() {
    static const bool yes = (__builtin_cpu_init(), __builtin_cpu_supports("avx2") != 0);
    return yes;
}
// The AVX2 forms as inline asm (tools/gen_mat4_asm.py makes them from the function above),
// which inverse() runs in place of the call: a call takes the matrix and returns its result
// through memory, a store and a reload on each inverse's path, and consecutive inverses
// overlap less than inlined code does. The functions stay, for other summations and the tests.
#if !defined(QUVCU_MAT4_GENERATING_ASM)
#include <quvcuda/detail/mat4_avx2_asm.hpp>
#define QUVCU_MAT4_ASM 1
#endif
#else
#define QUVCU_MAT4_DISPATCH 0
#endif
#if !defined(QUVCU_MAT4_ASM)
#define QUVCU_MAT4_ASM 0
#endif

#if QUVCU_MAT4_ASM
// The documented inverse where the build has no AVX2: the inline asm form on processors with
// AVX2, the baseline function elsewhere. Both leave the result in registers, which go
// straight to out, so that the compiler can make out the caller's destination instead of a
// temporary and a copy.
template <class R>
QUVCU_MAT4_INLINE void minverse4_dispatched(const R* a, R* out) {
    constexpr int per = 16 / sizeof(R), n = 16 / per;  // the result in n parts of 16 bytes
    mat4_asm_half<R> r[n];
    if (mat4_has_avx2()) {
        minverse4_avx2_asm(a, r);
    } else {
        alignas(16) R t[16];
        minverse4_baseline_call(a, t, det4_terms_in_order());
        for (int k = 0; k < n; ++k) __builtin_memcpy(&r[k], t + per * k, 16);
    }
    for (int k = 0; k < n; ++k) __builtin_memcpy(out + per * k, &r[k], 16);
}
#endif

template <class R, class Sum = det4_terms_in_order>
QUVCU_MAT4_INLINE void minverse4_packed(const R* a, R* out, Sum s = Sum()) {
#if QUVCU_MAT4_DISPATCH
#if QUVCU_MAT4_ASM
    if constexpr (std::is_same<Sum, det4_terms_in_order>::value) return minverse4_dispatched(a, out);
#endif
    if (mat4_has_avx2()) return minverse4_avx2(a, out, s);
    minverse4_baseline_call(a, out, s);
#elif defined(__AVX2__)
    minverse4_wide(a, out, s);
#else
    minverse4_baseline(a, out, s);
#endif
}
#endif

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

#undef QUVCU_MAT4_PIN
#undef QUVCU_MAT4_BCAST
#undef QUVCU_MAT4_INLINE
#undef QUVCU_MAT4_PACKED

}  // namespace quvcuda
