// 2x2 and 4x4 determinant, inverse and products (cumat2 / cumat2f, cumat4 / cumat4f) against
// Eigen's fixed-size types and against the same arithmetic on plain arrays (the floor).
#include "bench_util.hpp"
#include "ratio_main.hpp"

#include <quvcuda/cuvect2.hpp>
#include <quvcuda/cuvect2f.hpp>
#include <quvcuda/cuvect4.hpp>
#include <quvcuda/cuvect4f.hpp>

#include <Eigen/Dense>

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
template <class R>
inline arr<R, 16> h_inv4(const arr<R, 16>& a) {
    arr<R, 16> c;
    detail::minverse4(a.m, c.m);
    return c;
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
    QUVCU_BENCH3(det4, R, R, d.a4[k].det(), R, d.ea4[k].determinant(), R, detail::det4(d.ha4[k].m))                \
    QUVCU_BENCH3(inverse4, R, m4_t<R>, d.a4[k].inverse(), em4<R>, d.ea4[k].inverse(),              \
                 arr16<R>, h_inv4(d.ha4[k]))                                                                    \
    QUVCU_BENCH3(matmat4, R, m4_t<R>, d.a4[k] * d.b4[k], em4<R>, d.ea4[k] * d.eb4[k],              \
                 arr16<R>, h_mm4(d.ha4[k], d.hb4[k]))

QUVCU_BENCH24_ALL(double)
QUVCU_BENCH24_ALL(float)

}  // namespace

int main(int argc, char** argv) {
    return qbench::run(argc, argv, qbench::triple_pairs({"det2", "inverse2", "matmat2", "det4", "inverse4", "matmat4"}));
}
