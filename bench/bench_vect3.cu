// SPDX-License-Identifier: Apache-2.0
// cuvect3 / cumat3 (and the float twins) against Eigen's fixed-size types and against the
// same operations written out by hand in the documented order (the floor), in one run.
#include "bench_util.hpp"
#include "ratio_main.hpp"

#include <quvcuda/cuvect3.hpp>
#include <quvcuda/cuvect3f.hpp>

#include <Eigen/Dense>

#if QUVCUDA_BENCH_HAVE_GLM
#define GLM_FORCE_INTRINSICS
#define GLM_FORCE_DEFAULT_ALIGNED_GENTYPES  // the SIMD forms are for aligned types only
#include <glm/glm.hpp>
#include <glm/gtc/type_ptr.hpp>
#endif

#include <vector>

namespace {

using namespace quvcuda;
constexpr int kN = qbench::kValues;
using qbench::noise;

// Hand-written floor: plain arrays, the documented order of terms.
template <class R>
struct hv {
    R v[3];
};
template <class R>
struct hm {
    R m[9];
};
template <class R>
inline R h_dot(const hv<R>& a, const hv<R>& b) {
    return (a.v[0] * b.v[0] + a.v[1] * b.v[1]) + a.v[2] * b.v[2];
}
template <class R>
inline hv<R> h_cross(const hv<R>& a, const hv<R>& b) {
    return {{a.v[1] * b.v[2] - a.v[2] * b.v[1], a.v[2] * b.v[0] - a.v[0] * b.v[2], a.v[0] * b.v[1] - a.v[1] * b.v[0]}};
}
template <class R>
inline hv<R> h_mv(const hm<R>& a, const hv<R>& x) {
    const R* m = a.m;
    return {{(m[0] * x.v[0] + m[3] * x.v[1]) + m[6] * x.v[2], (m[1] * x.v[0] + m[4] * x.v[1]) + m[7] * x.v[2],
             (m[2] * x.v[0] + m[5] * x.v[1]) + m[8] * x.v[2]}};
}
template <class R>
inline hm<R> h_mm(const hm<R>& a, const hm<R>& b) {
    hm<R> c;
    for (int j = 0; j < 3; ++j)
        for (int i = 0; i < 3; ++i)
            c.m[i + 3 * j] = (a.m[i] * b.m[3 * j] + a.m[i + 3] * b.m[1 + 3 * j]) + a.m[i + 6] * b.m[2 + 3 * j];
    return c;
}
template <class R>
inline R h_det(const hm<R>& a) {
    const R* m = a.m;
    return ((((R(0) + m[0] * m[4] * m[8]) + m[3] * m[7] * m[2]) + m[6] * m[1] * m[5]) - m[4] * m[2] * m[6] -
            m[7] * m[5] * m[0]) -
           m[8] * m[1] * m[3];
}
// The nine numerators of the inverse table (storage order), and them over d, or nine
// +infinities when d is zero.
template <class R>
inline void h_numerators(const R* a, R* c) {
    c[0] = a[4] * a[8] - a[7] * a[5];
    c[1] = -(a[1] * a[8] - a[7] * a[2]);
    c[2] = a[1] * a[5] - a[4] * a[2];
    c[3] = -(a[3] * a[8] - a[6] * a[5]);
    c[4] = a[0] * a[8] - a[6] * a[2];
    c[5] = -(a[0] * a[5] - a[3] * a[2]);
    c[6] = a[3] * a[7] - a[6] * a[4];
    c[7] = -(a[0] * a[7] - a[6] * a[1]);
    c[8] = a[0] * a[4] - a[3] * a[1];
}
template <class R>
inline hm<R> h_over(const R* c, R d) {
    hm<R> o;
    for (int k = 0; k < 9; ++k) o.m[k] = d == 0 ? R(1) / R(0) : c[k] / d;
    return o;
}
// The numerators of x over the determinant d.
template <class R>
inline hm<R> h_inv_by(const hm<R>& x, R d) {
    R c[9];
    h_numerators(x.m, c);
    return h_over(c, d);
}
template <class R>
inline hm<R> h_inv(const hm<R>& x) {
    return h_inv_by(x, h_det(x));
}

// Bounds for the goals of 1.0x Eigen, not the documented results. The determinant: the
// twelve documented Sarrus multiplications with the shortest chain of additions (no leading
// 0, a tree); it still takes more than Eigen's nine. The inverse: the documented numerators
// and nine divisions, with the determinant expanded along the numerators as Eigen does
// instead of the documented Sarrus sum, which is the part the goal cannot afford.
template <class R>
inline R b_det(const hm<R>& a) {
    const R* m = a.m;
    return ((m[0] * m[4] * m[8] + m[3] * m[7] * m[2]) + m[6] * m[1] * m[5]) -
           ((m[4] * m[2] * m[6] + m[7] * m[5] * m[0]) + m[8] * m[1] * m[3]);
}
template <class R>
inline hm<R> b_inv(const hm<R>& x) {
    const R* a = x.m;
    R c[9];
    h_numerators(a, c);
    return h_over(c, (a[0] * c[0] + a[3] * c[1]) + a[6] * c[2]);
}
// The second inverse bound keeps the documented Sarrus products but sums them as b_det does:
// what the goal would need if only the order of the determinant's additions were free.
template <class R>
inline hm<R> b_inv_sarrus(const hm<R>& x) {
    return h_inv_by(x, b_det(x));
}

template <class R>
using ev3 = Eigen::Matrix<R, 3, 1>;
template <class R>
using em3 = Eigen::Matrix<R, 3, 3>;

template <class R>
struct inputs {
    using V = detail::vect3<R>;
    using M = detail::mat3<R>;
    using EV = Eigen::Matrix<R, 3, 1>;
    using EM = Eigen::Matrix<R, 3, 3>;
    std::vector<V> va, vb;
    std::vector<M> ma, mb;
    std::vector<EV> eva, evb;
    std::vector<EM> ema, emb;
    std::vector<hv<R>> hva, hvb;
    std::vector<hm<R>> hma, hmb;
    inputs() {
        unsigned s = 7;
        for (int k = 0; k < kN; ++k) {
            R x[24];
            for (R& e : x) e = noise<R>(s);
            for (int d = 0; d < 9; ++d) x[d * 4 % 9] += (d % 4 == 0) ? R(3) : R(0);
            va.emplace_back(x[0], x[1], x[2]);
            vb.emplace_back(x[3], x[4], x[5]);
            M a, b;
            for (int e = 0; e < 9; ++e) {
                a[e] = x[6 + e];
                b[e] = x[15 + e];
            }
            a[0] += 3;
            a[4] += 3;
            a[8] += 3;
            ma.push_back(a);
            mb.push_back(b);
            eva.emplace_back(x[0], x[1], x[2]);
            evb.emplace_back(x[3], x[4], x[5]);
            ema.push_back(Eigen::Map<EM>(a.data()));
            emb.push_back(Eigen::Map<EM>(b.data()));
            hva.push_back({{x[0], x[1], x[2]}});
            hvb.push_back({{x[3], x[4], x[5]}});
            hm<R> ha, hb;
            for (int e = 0; e < 9; ++e) {
                ha.m[e] = a[e];
                hb.m[e] = b[e];
            }
            hma.push_back(ha);
            hmb.push_back(hb);
        }
    }
};

template <class R>
inputs<R>& in() {
    static inputs<R> d;
    return d;
}

#define QUVCU_BENCH3_ALL(R)                                                                                          \
    QUVCU_BENCH3(dot, R, R, detail::dot3(d.va[k], d.vb[k]), R, d.eva[k].dot(d.evb[k]), R, h_dot(d.hva[k], d.hvb[k])) \
    QUVCU_BENCH3(cross, R, detail::vect3<R>, detail::cross3(d.va[k], d.vb[k]), ev3<R>,           \
                 d.eva[k].cross(d.evb[k]), hv<R>, h_cross(d.hva[k], d.hvb[k]))                                      \
    QUVCU_BENCH3(matvec, R, detail::vect3<R>, d.ma[k] * d.va[k], ev3<R>, d.ema[k] * d.eva[k],    \
                 hv<R>, h_mv(d.hma[k], d.hva[k]))                                                                   \
    QUVCU_BENCH3(matmat, R, detail::mat3<R>, d.ma[k] * d.mb[k], em3<R>, d.ema[k] * d.emb[k],     \
                 hm<R>, h_mm(d.hma[k], d.hmb[k]))                                                                   \
    QUVCU_BENCH3(det, R, R, d.ma[k].det(), R, d.ema[k].determinant(), R, h_det(d.hma[k]))                         \
    QUVCU_BENCH3(inverse, R, detail::mat3<R>, d.ma[k].inverse(), em3<R>, d.ema[k].inverse(),     \
                 hm<R>, h_inv(d.hma[k]))

QUVCU_BENCH3_ALL(double)
QUVCU_BENCH3_ALL(float)
QUVCU_BENCH_BOUND(det, double, double, b_det(d.hma[k]))
QUVCU_BENCH_BOUND(det, float, float, b_det(d.hma[k]))
QUVCU_BENCH_BOUND(inverse, double, hm<double>, b_inv(d.hma[k]))
QUVCU_BENCH_BOUND(inverse, float, hm<float>, b_inv(d.hma[k]))
QUVCU_BENCH_BOUND_NAMED(inverse, sarrusbound, double, hm<double>, b_inv_sarrus(d.hma[k]))
QUVCU_BENCH_BOUND_NAMED(inverse, sarrusbound, float, hm<float>, b_inv_sarrus(d.hma[k]))

#if QUVCUDA_BENCH_HAVE_GLM
template <class R>
using gm3 = glm::mat<3, 3, R, glm::defaultp>;
template <class R>
const std::vector<gm3<R>>& glm_in() {
    static std::vector<gm3<R>> v = [] {
        std::vector<gm3<R>> g;
        for (const auto& h : in<R>().hma) g.push_back(glm::make_mat3(h.m));  // column by column, as ours
        return g;
    }();
    return v;
}
#define QUVCU_BENCH3_GLM(R)                                                                                \
    void BM_det_glm_##R(benchmark::State& st) {                                                            \
        auto& g = glm_in<R>();                                                                             \
        qbench::run_over<R>(st, [&](int k) QBENCH_INLINE { return glm::determinant(g[k]); });                            \
    }                                                                                                      \
    void BM_inverse_glm_##R(benchmark::State& st) {                                                        \
        auto& g = glm_in<R>();                                                                             \
        qbench::run_over<gm3<R>>(st, [&](int k) QBENCH_INLINE { return glm::inverse(g[k]); });                           \
    }                                                                                                      \
    BENCHMARK(BM_det_glm_##R);                                                                             \
    BENCHMARK(BM_inverse_glm_##R);
QUVCU_BENCH3_GLM(double)
QUVCU_BENCH3_GLM(float)
#endif

}  // namespace

int main(int argc, char** argv) {
    auto pairs = qbench::triple_pairs({"dot", "cross", "matvec", "matmat", "det", "inverse"});
    for (const char* r : {"double", "float"})
        for (const char* op : {"det", "inverse"})
            pairs.emplace_back(std::string("BM_") + op + "_ours_" + r, std::string("BM_") + op + "_glm_" + r);
    qbench::add_bound_pairs(pairs, {"det", "inverse"});
    qbench::add_bound_pairs(pairs, {"inverse"}, "sarrusbound");
    return qbench::run(argc, argv, pairs);
}
