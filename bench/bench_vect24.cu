// SPDX-License-Identifier: Apache-2.0
// 2x2 and 4x4 determinant, inverse and products (cumat2 / cumat2f, cumat4 / cumat4f), and the
// inverse of a product just formed (mulinv4: its input computed or stored just before),
// against Eigen's fixed-size types and against the same arithmetic on plain arrays (the floor).
#include "bench_util.hpp"
#include "ratio_main.hpp"

#include <quvcuda/cuvect2.hpp>
#include <quvcuda/cuvect2f.hpp>
#include <quvcuda/cuvect4.hpp>
#include <quvcuda/cuvect4f.hpp>

#include <Eigen/Dense>

#if QUVCUDA_BENCH_HAVE_GLM
#define GLM_FORCE_INTRINSICS
#define GLM_FORCE_DEFAULT_ALIGNED_GENTYPES  // the SIMD forms are for aligned types only
#include <glm/glm.hpp>
#include <glm/gtc/type_ptr.hpp>
#endif

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <type_traits>
#include <vector>

namespace {

using namespace quvcuda;

template <class R>
struct fam;
template <>
struct fam<double> {
    using V2 = cuvect2;
    using M2 = cumat2;
    using V4 = cuvect4;
    using M4 = cumat4;
};
template <>
struct fam<float> {
    using V2 = cuvect2f;
    using M2 = cumat2f;
    using V4 = cuvect4f;
    using M4 = cumat4f;
};

// Plain arrays with the documented arithmetic. The double 2D products carry a leading 0,
// the float ones do not.
template <class R, int N>
struct arr {
    R m[N];
};
template <class R>
inline R h_det2(const arr<R, 4>& a) {
    return (R(0) + a.m[0] * a.m[3]) - a.m[1] * a.m[2];
}
template <class R>
inline arr<R, 4> h_inv2(const arr<R, 4>& a) {
    R d = h_det2(a);
    if (d == 0) return {{R(1) / R(0), R(1) / R(0), R(1) / R(0), R(1) / R(0)}};
    return {{a.m[3] / d, (-a.m[1]) / d, (-a.m[2]) / d, a.m[0] / d}};
}
template <class R>
inline arr<R, 4> h_mm2(const arr<R, 4>& a, const arr<R, 4>& b) {
    const R z = std::is_same<R, double>::value ? R(0) : R(-0.0);  // -0 + x is x exactly: no leading 0
    arr<R, 4> c;
    for (int i = 0; i < 2; ++i)
        for (int j = 0; j < 2; ++j) c.m[i + 2 * j] = (z + a.m[i] * b.m[2 * j]) + a.m[i + 2] * b.m[1 + 2 * j];
    return c;
}
template <class R>
inline arr<R, 16> h_mm4(const arr<R, 16>& a, const arr<R, 16>& b) {
    arr<R, 16> c;
    for (int i = 0; i < 4; ++i)
        for (int j = 0; j < 4; ++j) {
            R s = 0;
            for (int k = 0; k < 4; ++k) s = s + a.m[i + 4 * k] * b.m[k + 4 * j];
            c.m[i + 4 * j] = s;
        }
    return c;
}
// The 24 terms of the 4x4 determinant: sign, then the four factors left to right.
constexpr signed char kDet4[24][5] = {
    {1, 12, 9, 6, 3}, {-1, 8, 13, 6, 3}, {-1, 12, 5, 10, 3}, {1, 4, 13, 10, 3}, {1, 8, 5, 14, 3}, {-1, 4, 9, 14, 3}, {-1, 12, 9, 2, 7}, {1, 8, 13, 2, 7}, {1, 12, 1, 10, 7}, {-1, 0, 13, 10, 7}, {-1, 8, 1, 14, 7}, {1, 0, 9, 14, 7}, {1, 12, 5, 2, 11}, {-1, 4, 13, 2, 11}, {-1, 12, 1, 6, 11}, {1, 0, 13, 6, 11}, {1, 4, 1, 14, 11}, {-1, 0, 5, 14, 11}, {-1, 8, 5, 2, 15}, {1, 4, 9, 2, 15}, {1, 8, 1, 6, 15}, {-1, 0, 9, 6, 15}, {-1, 4, 1, 10, 15}, {1, 0, 5, 10, 15}};
// The six terms of each inverse numerator (storage position k): sign and three factors.
constexpr signed char kInv4[16][6][4] = {
    {{1, 9, 14, 7}, {-1, 13, 10, 7}, {1, 13, 6, 11}, {-1, 5, 14, 11}, {-1, 9, 6, 15}, {1, 5, 10, 15}},
    {{1, 13, 10, 3}, {-1, 9, 14, 3}, {-1, 13, 2, 11}, {1, 1, 14, 11}, {1, 9, 2, 15}, {-1, 1, 10, 15}},
    {{1, 5, 14, 3}, {-1, 13, 6, 3}, {1, 13, 2, 7}, {-1, 1, 14, 7}, {-1, 5, 2, 15}, {1, 1, 6, 15}},
    {{1, 9, 6, 3}, {-1, 5, 10, 3}, {-1, 9, 2, 7}, {1, 1, 10, 7}, {1, 5, 2, 11}, {-1, 1, 6, 11}},
    {{1, 12, 10, 7}, {-1, 8, 14, 7}, {-1, 12, 6, 11}, {1, 4, 14, 11}, {1, 8, 6, 15}, {-1, 4, 10, 15}},
    {{1, 8, 14, 3}, {-1, 12, 10, 3}, {1, 12, 2, 11}, {-1, 0, 14, 11}, {-1, 8, 2, 15}, {1, 0, 10, 15}},
    {{1, 12, 6, 3}, {-1, 4, 14, 3}, {-1, 12, 2, 7}, {1, 0, 14, 7}, {1, 4, 2, 15}, {-1, 0, 6, 15}},
    {{1, 4, 10, 3}, {-1, 8, 6, 3}, {1, 8, 2, 7}, {-1, 0, 10, 7}, {-1, 4, 2, 11}, {1, 0, 6, 11}},
    {{1, 8, 13, 7}, {-1, 12, 9, 7}, {1, 12, 5, 11}, {-1, 4, 13, 11}, {-1, 8, 5, 15}, {1, 4, 9, 15}},
    {{1, 12, 9, 3}, {-1, 8, 13, 3}, {-1, 12, 1, 11}, {1, 0, 13, 11}, {1, 8, 1, 15}, {-1, 0, 9, 15}},
    {{1, 4, 13, 3}, {-1, 12, 5, 3}, {1, 12, 1, 7}, {-1, 0, 13, 7}, {-1, 4, 1, 15}, {1, 0, 5, 15}},
    {{1, 8, 5, 3}, {-1, 4, 9, 3}, {-1, 8, 1, 7}, {1, 0, 9, 7}, {1, 4, 1, 11}, {-1, 0, 5, 11}},
    {{1, 12, 9, 6}, {-1, 8, 13, 6}, {-1, 12, 5, 10}, {1, 4, 13, 10}, {1, 8, 5, 14}, {-1, 4, 9, 14}},
    {{1, 8, 13, 2}, {-1, 12, 9, 2}, {1, 12, 1, 10}, {-1, 0, 13, 10}, {-1, 8, 1, 14}, {1, 0, 9, 14}},
    {{1, 12, 5, 2}, {-1, 4, 13, 2}, {-1, 12, 1, 6}, {1, 0, 13, 6}, {1, 4, 1, 14}, {-1, 0, 5, 14}},
    {{1, 4, 9, 2}, {-1, 8, 5, 2}, {1, 8, 1, 6}, {-1, 0, 9, 6}, {-1, 4, 1, 10}, {1, 0, 5, 10}},
};

// The floor of the 4x4 determinant and inverse: the documented terms in their order, from
// the tables above (fully unrolled), written independently of the library's code.
template <class R>
inline R h_det4(const arr<R, 16>& x) {
    const R* a = x.m;
    R d = 0;
#pragma GCC unroll 24
    for (int n = 0; n < 24; ++n) {
        const signed char* t = kDet4[n];
        const R p = a[t[1]] * a[t[2]] * a[t[3]] * a[t[4]];
        d = n == 0 ? p : (t[0] > 0 ? d + p : d - p);
    }
    return d;
}
template <class R>
inline arr<R, 16> h_inv4(const arr<R, 16>& x) {
    const R* a = x.m;
    arr<R, 16> c;
    const R d = h_det4(x);
    if (!(static_cast<double>(d * d) > 1e-30)) {
        for (R& e : c.m) e = 0;
        return c;
    }
#pragma GCC unroll 16
    for (int k = 0; k < 16; ++k) {
        R s = 0;
#pragma GCC unroll 6
        for (int n = 0; n < 6; ++n) {
            const signed char* t = kInv4[k][n];
            const R p = a[t[1]] * a[t[2]] * a[t[3]];
            s = n == 0 ? (t[0] > 0 ? p : -p) : (t[0] > 0 ? s + p : s - p);
        }
        c.m[k] = s / d;
    }
    return c;
}

// A bound for the 1.1x goal of the determinant, not the documented result: the 24 documented
// four-factor products, summed as a tree (each group of six, then the groups) instead of the
// documented chain. The products alone take longer than Eigen's whole determinant.
template <class R>
inline R b_det4(const arr<R, 16>& x) {
    const R* a = x.m;
    // The terms as named values: through an array the compiler keeps them in memory.
    const R t0 = (a[12] * a[9] * a[6] * a[3]);
    const R t1 = -(a[8] * a[13] * a[6] * a[3]);
    const R t2 = -(a[12] * a[5] * a[10] * a[3]);
    const R t3 = (a[4] * a[13] * a[10] * a[3]);
    const R t4 = (a[8] * a[5] * a[14] * a[3]);
    const R t5 = -(a[4] * a[9] * a[14] * a[3]);
    const R g0 = ((t0 + t1) + (t2 + t3)) + (t4 + t5);
    const R t6 = -(a[12] * a[9] * a[2] * a[7]);
    const R t7 = (a[8] * a[13] * a[2] * a[7]);
    const R t8 = (a[12] * a[1] * a[10] * a[7]);
    const R t9 = -(a[0] * a[13] * a[10] * a[7]);
    const R t10 = -(a[8] * a[1] * a[14] * a[7]);
    const R t11 = (a[0] * a[9] * a[14] * a[7]);
    const R g1 = ((t6 + t7) + (t8 + t9)) + (t10 + t11);
    const R t12 = (a[12] * a[5] * a[2] * a[11]);
    const R t13 = -(a[4] * a[13] * a[2] * a[11]);
    const R t14 = -(a[12] * a[1] * a[6] * a[11]);
    const R t15 = (a[0] * a[13] * a[6] * a[11]);
    const R t16 = (a[4] * a[1] * a[14] * a[11]);
    const R t17 = -(a[0] * a[5] * a[14] * a[11]);
    const R g2 = ((t12 + t13) + (t14 + t15)) + (t16 + t17);
    const R t18 = -(a[8] * a[5] * a[2] * a[15]);
    const R t19 = (a[4] * a[9] * a[2] * a[15]);
    const R t20 = (a[8] * a[1] * a[6] * a[15]);
    const R t21 = -(a[0] * a[9] * a[6] * a[15]);
    const R t22 = -(a[4] * a[1] * a[10] * a[15]);
    const R t23 = (a[0] * a[5] * a[10] * a[15]);
    const R g3 = ((t18 + t19) + (t20 + t21)) + (t22 + t23);
    return (g0 + g1) + (g2 + g3);
}

template <class R, int N>
using em = Eigen::Matrix<R, N, N>;
template <class R>
using em2 = em<R, 2>;
template <class R>
using em4 = em<R, 4>;
template <class R>
using arr4 = arr<R, 4>;
template <class R>
using arr16 = arr<R, 16>;
template <class R>
using m2_t = typename fam<R>::M2;
template <class R>
using m4_t = typename fam<R>::M4;

template <class R>
struct inputs {
    using F = fam<R>;
    std::vector<typename F::M2> a2, b2;
    std::vector<typename F::M4> a4, b4;
    std::vector<em<R, 2>> ea2, eb2;
    std::vector<em<R, 4>> ea4, eb4;
    std::vector<arr<R, 4>> ha2, hb2;
    std::vector<arr<R, 16>> ha4, hb4;
    inputs() {
        unsigned s = 11;
        for (int k = 0; k < qbench::kValues; ++k) {
            typename F::M2 a, b;
            typename F::M4 c, e;
            arr<R, 4> x, y;
            arr<R, 16> u, v;
            for (int q = 0; q < 4; ++q) {
                x.m[q] = qbench::noise<R>(s) + (q == 0 || q == 3 ? R(2) : R(0));
                y.m[q] = qbench::noise<R>(s);
                a[q] = x.m[q];
                b[q] = y.m[q];
            }
            for (int q = 0; q < 16; ++q) {
                u.m[q] = qbench::noise<R>(s) + (q % 5 == 0 ? R(3) : R(0));
                v.m[q] = qbench::noise<R>(s);
                c[q] = u.m[q];
                e[q] = v.m[q];
            }
            a2.push_back(a);
            b2.push_back(b);
            a4.push_back(c);
            b4.push_back(e);
            ha2.push_back(x);
            hb2.push_back(y);
            ha4.push_back(u);
            hb4.push_back(v);
            ea2.push_back(Eigen::Map<em<R, 2>>(x.m));
            eb2.push_back(Eigen::Map<em<R, 2>>(y.m));
            ea4.push_back(Eigen::Map<em<R, 4>>(u.m));
            eb4.push_back(Eigen::Map<em<R, 4>>(v.m));
        }
    }
};
// A bound for the 1.5x goal of the inverse, not the documented result: the library's packed
// inverse (the form this build and processor run) with the 24 determinant terms summed as
// the tree of b_det4 instead of the documented chain of 23 dependent additions, which is the
// longest path through the inverse. Every documented product and division stays.
template <class R>
inline R det4_terms_as_tree(const R* e) {
    R g[4];
    for (int k = 0; k < 4; ++k) {
        const R* t = e + k;  // terms 6 k .. 6 k + 5 sit at t[0], t[4], ..., t[20]
        g[k] = ((t[0] + t[4]) + (t[8] + t[12])) + (t[16] + t[20]);
    }
    return (g[0] + g[1]) + (g[2] + g[3]);
}
#if QUVCU_MAT4_PACKED
template <class R>
__attribute__((target("avx2"), always_inline)) inline void tree_inverse_avx2(const R* a, R* out) {
    using F = quvcuda::detail::mat4_avx2<R>;
    typename F::numerators c;
    R e[24];
    F::cofactors(a, c, e);
    F::finish(c, det4_terms_as_tree(e), out);
}
#if !defined(__AVX2__)
template <class R>
__attribute__((target("avx2"), noinline)) void tree_inverse_avx2_call(const R* a, R* out) {
    tree_inverse_avx2(a, out);
}
template <class R>
__attribute__((noinline)) void tree_inverse_sse2_call(const R* a, R* out) {
    using F = quvcuda::detail::mat4_sse2<R>;
    typename F::numerators c;
    R e[24];
    F::cofactors(a, c, e);
    F::finish(c, det4_terms_as_tree(e), out);
}
#endif
#endif
template <class R>
inline arr16<R> b_inv4(const m4_t<R>& x) {
    arr16<R> c;  // written whole by the inverse, as the library's result matrix
#if QUVCU_MAT4_PACKED && defined(__AVX2__)
    tree_inverse_avx2(x.m, c.m);
#elif QUVCU_MAT4_PACKED
    if (quvcuda::detail::cpu_has_avx2())
        tree_inverse_avx2_call(x.m, c.m);
    else
        tree_inverse_sse2_call(x.m, c.m);
#else
    arr16<R> h;
    std::memcpy(h.m, x.m, sizeof h.m);
    const R d = b_det4(h);
    if (!(static_cast<double>(d * d) > 1e-30)) {
        for (R& e : c.m) e = 0;
        return c;
    }
    quvcuda::detail::minverse4_scalar(x.m, d, c.m);
#endif
    return c;
}

template <class R>
inputs<R>& in() {
    static inputs<R> d;
    return d;
}

#define QUVCU_BENCH24_ALL(R)                                                                                          \
    QUVCU_BENCH3(det2, R, R, d.a2[k].det(), R, d.ea2[k].determinant(), R, h_det2(d.ha2[k]))                         \
    QUVCU_BENCH3(inverse2, R, m2_t<R>, d.a2[k].inverse(), em2<R>, d.ea2[k].inverse(), arr4<R>,  \
                 h_inv2(d.ha2[k]))                                                                                  \
    QUVCU_BENCH3(matmat2, R, m2_t<R>, d.a2[k] * d.b2[k], em2<R>, d.ea2[k] * d.eb2[k], arr4<R>, \
                 h_mm2(d.ha2[k], d.hb2[k]))                                                                         \
    QUVCU_BENCH3(det4, R, R, d.a4[k].det(), R, d.ea4[k].determinant(), R, h_det4(d.ha4[k]))                \
    QUVCU_BENCH3(inverse4, R, m4_t<R>, d.a4[k].inverse(), em4<R>, d.ea4[k].inverse(),              \
                 arr16<R>, h_inv4(d.ha4[k]))                                                                    \
    QUVCU_BENCH3(matmat4, R, m4_t<R>, d.a4[k] * d.b4[k], em4<R>, d.ea4[k] * d.eb4[k],              \
                 arr16<R>, h_mm4(d.ha4[k], d.hb4[k]))                                                      \
    QUVCU_BENCH3(mulinv4, R, m4_t<R>, (d.a4[k] * d.b4[k]).inverse(), em4<R>,                              \
                 (d.ea4[k] * d.eb4[k]).inverse(), arr16<R>, h_inv4(h_mm4(d.ha4[k], d.hb4[k])))

QUVCU_BENCH24_ALL(double)
QUVCU_BENCH24_ALL(float)
QUVCU_BENCH_BOUND(det4, double, double, b_det4(d.ha4[k]))
QUVCU_BENCH_BOUND(det4, float, float, b_det4(d.ha4[k]))
QUVCU_BENCH_BOUND(inverse4, double, arr16<double>, b_inv4<double>(d.a4[k]))
QUVCU_BENCH_BOUND(inverse4, float, arr16<float>, b_inv4<float>(d.a4[k]))

#if QUVCUDA_BENCH_HAVE_GLM
template <class R>
using gm4 = glm::mat<4, 4, R, glm::defaultp>;
template <class R>
const std::vector<gm4<R>>& glm_in() {
    static std::vector<gm4<R>> v = [] {
        std::vector<gm4<R>> g;
        for (const auto& h : in<R>().ha4) g.push_back(glm::make_mat4(h.m));  // column by column, as ours
        return g;
    }();
    return v;
}
#define QUVCU_BENCH24_GLM(R)                                                                               \
    void BM_det4_glm_##R(benchmark::State& st) {                                                           \
        auto& g = glm_in<R>();                                                                             \
        qbench::run_over<R>(st, [&](int k) QBENCH_INLINE { return glm::determinant(g[k]); });                            \
    }                                                                                                      \
    void BM_inverse4_glm_##R(benchmark::State& st) {                                                       \
        auto& g = glm_in<R>();                                                                             \
        qbench::run_over<gm4<R>>(st, [&](int k) QBENCH_INLINE { return glm::inverse(g[k]); });                           \
    }                                                                                                      \
    BENCHMARK(BM_det4_glm_##R);                                                                            \
    BENCHMARK(BM_inverse4_glm_##R);
QUVCU_BENCH24_GLM(double)
QUVCU_BENCH24_GLM(float)
#endif

#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
// A probe of the processor, not of the library: whether the processor still runs the chains
// of consecutive items side by side when independent work stands between them. Each of
// kValues items is a chain of 23 dependent additions of its 24 values (the shape of the 4x4
// determinant's chain); after each addition come F independent AVX operations
// (multiplications and additions in turn, which on some cores, Zen for one, run on
// different units), kept by empty asm statements and never stored. The items' chains are
// independent, so an out-of-order core overlaps them as far as its window reaches.
// `latency` runs the same 23 additions with each chain starting from the last one's result,
// so nothing overlaps there: window<F> / latency below 1 shows overlap; at or above 1 it
// shows nothing once the time is set by the number of instructions.
#define QUVCU_PROBE_PIN(x) __asm__ volatile("" : "+x"(x))
template <int F, bool Serial>
__attribute__((target("avx"), noinline)) void chain_probe_pass(const double* t, double* out) {
    const __m256d c0 = _mm256_set1_pd(1.0000001), c1 = _mm256_set1_pd(0.9999999);
    __m256d a = _mm256_set1_pd(1.5);
    double carry = 0;
    for (int i = 0; i < qbench::kValues; ++i) {
        const double* ti = t + 24 * i;
        double d = Serial ? carry : ti[0];
#pragma GCC unroll 23  // straight-line code, as in the inverse
        for (int k = 1; k < 24; ++k) {
            d += ti[k];
            QUVCU_PROBE_PIN(d);
#pragma GCC unroll 16
            for (int f = 0; f < F; ++f) {
                QUVCU_PROBE_PIN(a);  // a new multiplication each time, not one reused
                __m256d v = (f & 1) ? _mm256_add_pd(a, c1) : _mm256_mul_pd(a, c0);
                QUVCU_PROBE_PIN(v);
            }
        }
        out[i] = d;
        carry = d;
    }
}
#undef QUVCU_PROBE_PIN
template <int F, bool Serial>
void BM_chain_probe(benchmark::State& st) {
    if (!__builtin_cpu_supports("avx")) {
        st.SkipWithError("the probe needs AVX");
        return;
    }
    static std::vector<double> t(24 * qbench::kValues, 1e-3), out(qbench::kValues);
    for (auto _ : st) {
        chain_probe_pass<F, Serial>(t.data(), out.data());
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    st.SetItemsProcessed(st.iterations() * qbench::kValues);
}
// The probe's values of F, for the rows and for their ratios.
#define QUVCU_CHAIN_WINDOWS(X) X(0) X(1) X(2) X(3) X(4) X(6) X(8)
#define QUVCU_CHAIN_WINDOW(F)                                                        \
    void BM_chain_window_##F(benchmark::State& st) { BM_chain_probe<F, false>(st); } \
    BENCHMARK(BM_chain_window_##F);
QUVCU_CHAIN_WINDOWS(QUVCU_CHAIN_WINDOW)
#undef QUVCU_CHAIN_WINDOW
void BM_chain_latency(benchmark::State& st) { BM_chain_probe<0, true>(st); }
BENCHMARK(BM_chain_latency);
#define QUVCU_BENCH_CHAIN_PROBE 1
#endif

// The floor must be the library's formula: same bits for every input, or the run stops.
template <class R>
bool floor_matches() {
    auto& d = in<R>();
    for (int k = 0; k < qbench::kValues; ++k) {
        const R a = d.a4[k].det(), b = h_det4(d.ha4[k]);
        const auto inv = d.a4[k].inverse(), mi = (d.a4[k] * d.b4[k]).inverse();
        const auto hinv = h_inv4(d.ha4[k]), hmi = h_inv4(h_mm4(d.ha4[k], d.hb4[k]));
        if (std::memcmp(&a, &b, sizeof a) != 0 || std::memcmp(inv.m, hinv.m, sizeof hinv.m) != 0 ||
            std::memcmp(mi.m, hmi.m, sizeof hmi.m) != 0)
            return false;
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    if (!floor_matches<double>() || !floor_matches<float>()) {
        std::fprintf(stderr, "bench_vect24: the hand-written 4x4 floor differs from the library's results\n");
        return EXIT_FAILURE;
    }
    auto pairs = qbench::triple_pairs({"det2", "inverse2", "matmat2", "det4", "inverse4", "matmat4", "mulinv4"});
    for (const char* r : {"double", "float"})
        for (const char* op : {"det4", "inverse4"})
            pairs.emplace_back(std::string("BM_") + op + "_ours_" + r, std::string("BM_") + op + "_glm_" + r);
    qbench::add_bound_pairs(pairs, {"det4", "inverse4"});
#if QUVCU_BENCH_CHAIN_PROBE
#define QUVCU_CHAIN_PAIR(F) pairs.emplace_back("BM_chain_window_" #F, "BM_chain_latency");
    QUVCU_CHAIN_WINDOWS(QUVCU_CHAIN_PAIR)
#undef QUVCU_CHAIN_PAIR
#endif
    return qbench::run(argc, argv, pairs);
}
