// SPDX-License-Identifier: Apache-2.0
// The 3D family in both precisions: indexing, storage order, products, determinant and
// inverse rules, normalisation limits, projection, raw-array routines, Hodge dual, rotations,
// the device path and the self-test reports.
#include "helpers.hpp"

#include <quvcuda/cuvect3.hpp>
#include <quvcuda/cuvect3f.hpp>

#include <cmath>
#include <regex>

using namespace quvcuda;

namespace {

template <class R>
struct fam;
template <>
struct fam<double> {
    using V = cuvect3;
    using M = cumat3;
    static double dot(V const& a, V const& b) { return cuvect3_dot(a, b); }
    static V cross(V const& a, V const& b) { return cuvect3_cross(a, b); }
    static double norm(V const& a) { return cuvect3_norm(a); }
    static V normalize(V const& a) { return cuvect3_normalize(a); }
    static V proj(V const& a, V const& b) { return cuvect3_proj(a, b); }
    static M eye() { return cumat3_eye(); }
    static M zeros() { return cumat3_zeros(); }
};
template <>
struct fam<float> {
    using V = cuvect3f;
    using M = cumat3f;
    static float dot(V const& a, V const& b) { return cuvect3f_dot(a, b); }
    static V cross(V const& a, V const& b) { return cuvect3f_cross(a, b); }
    static float norm(V const& a) { return cuvect3f_norm(a); }
    static V normalize(V const& a) { return cuvect3f_normalize(a); }
    static V proj(V const& a, V const& b) { return cuvect3f_proj(a, b); }
    static M eye() { return cumat3f_eye(); }
    static M zeros() { return cumat3f_zeros(); }
};

template <class R>
struct vect3_suite : ::testing::Test {};
using precisions = ::testing::Types<double, float>;
TYPED_TEST_SUITE(vect3_suite, precisions);

template <class V>
std::vector<double> comps(V const& v) {
    return {static_cast<double>(v[0]), static_cast<double>(v[1]), static_cast<double>(v[2])};
}
template <class M>
std::vector<double> storage(M const& m) {
    std::vector<double> s;
    for (int k = 0; k < 9; ++k) s.push_back(static_cast<double>(m[k]));
    return s;
}
template <class R>
std::vector<double> storage(const R* m) {
    return std::vector<double>(m, m + 9);
}

// Rows (1 2 3 / 4 5 6 / 7 8 9).
template <class M>
M m123() {
    return M(1, 2, 3, 4, 5, 6, 7, 8, 9);
}

}  // namespace

TYPED_TEST(vect3_suite, Indexing) {
    using F = fam<TypeParam>;
    typename F::V v(4, 5, 6);
    const auto& cv = v;
    EXPECT_EQ(cv[1], 5);
    EXPECT_EQ(cv[2], 6);
    for (int k : {0, 3, -1, 100}) EXPECT_EQ(cv[k], 4);
    v[5] = 9;
    EXPECT_EQ(comps(v), (std::vector<double>{9, 5, 6}));
    typename F::M m = m123<typename F::M>();
    const auto& cm = m;
    EXPECT_EQ(storage(m), (std::vector<double>{1, 4, 7, 2, 5, 8, 3, 6, 9}));
    EXPECT_EQ(cm[1], 4);
    EXPECT_EQ(cm[3], 2);
    EXPECT_EQ(cm(0, 1), 2);
    EXPECT_EQ(cm.at(0, 1), 2);
    EXPECT_EQ(cm.data()[8], 9);
    for (int k : {9, -1, 1000}) EXPECT_EQ(cm[k], 1);
    for (auto ij : {std::pair<int, int>{2, 5}, {3, 0}, {-1, 1}}) {
        EXPECT_EQ(cm(ij.first, ij.second), 1);
        EXPECT_EQ(cm.at(ij.first, ij.second), 1);
    }
    m(7, 7) = 42;  // a write through a bad index lands on element (0, 0)
    EXPECT_EQ(m[0], 42);
}

TYPED_TEST(vect3_suite, VectorOperations) {
    using F = fam<TypeParam>;
    using V = typename F::V;
    using R = TypeParam;
    V a(1, 0, 1), b(0, 1, -1);
    V c = F::cross(a, b);
    EXPECT_EQ(comps(c), (std::vector<double>{-1, 1, 1}));
    EXPECT_EQ(F::dot(c, a), 0);
    EXPECT_EQ(F::dot(c, b), 0);
    EXPECT_EQ(F::norm(c), std::sqrt(R(3)));
    EXPECT_EQ(comps(F::cross(V(1, 0, 0), V(0, 1, 0))), (std::vector<double>{0, 0, 1}));
    EXPECT_EQ(comps(a + b), (std::vector<double>{1, 1, 0}));
    EXPECT_EQ(comps(a - b), (std::vector<double>{1, -1, 2}));
    EXPECT_EQ(comps(a * R(3)), (std::vector<double>{3, 0, 3}));
    EXPECT_EQ(comps(a / R(2)), (std::vector<double>{0.5, 0, 0.5}));
    V d(1, 2, 3);
    d += d;
    EXPECT_EQ(comps(d), (std::vector<double>{2, 4, 6}));
    d -= d;
    EXPECT_EQ(comps(d), (std::vector<double>{0, 0, 0}));
    V e(2, 4, 8);
    e *= R(0.5);
    e /= R(2);
    EXPECT_EQ(comps(e), (std::vector<double>{0.5, 1, 2}));
    EXPECT_EQ(F::norm(V(3, 4, 0)), 5);
}

// A scalar that is one of the object's own components scales every component by its value
// before the call: v /= v[0] makes component 0 one and divides the others by the old v[0].
TYPED_TEST(vect3_suite, CompoundScalingByAnOwnElement) {
    using F = fam<TypeParam>;
    using V = typename F::V;
    using M = typename F::M;
    for (int k = 0; k < 3; ++k) {
        V v(2, 4, 8), w(2, 4, 8);
        v /= v[k];
        EXPECT_EQ(comps(v), comps(w / w[k])) << k;
        v = V(2, 4, 8);
        v *= v[k];
        EXPECT_EQ(comps(v), comps(w * w[k])) << k;
    }
    const M a(2, -1, 4, 1, 3, 2, 8, 1, 4);
    for (int k : {0, 4, 8}) {
        M b = a;
        b /= b[k];
        EXPECT_EQ(storage(b), storage(a / a[k])) << k;
        b = a;
        b *= b[k];
        EXPECT_EQ(storage(b), storage(a * a[k])) << k;
    }
}

TYPED_TEST(vect3_suite, NormalisationAndProjection) {
    using F = fam<TypeParam>;
    using V = typename F::V;
    const bool dbl = std::is_same<TypeParam, double>::value;
    const double nan = std::nan("");
    struct row {
        V in;
        std::vector<double> out;
    } rows[] = {
        {V(0, 0, 0), {0, 0, 0}},
        {V(static_cast<TypeParam>(nan), 1, 1), {0, 0, 0}},
        {V(3, 0, 4), {static_cast<double>(TypeParam(3) / TypeParam(5)), 0, static_cast<double>(TypeParam(4) / TypeParam(5))}},
        {V(TypeParam(1e-30), 0, 0), dbl ? std::vector<double>{1, 0, 0} : std::vector<double>{0, 0, 0}},
        {V(TypeParam(1e20), 0, 0), dbl ? std::vector<double>{1, 0, 0} : std::vector<double>{0, 0, 0}},
    };
    for (const row& r : rows) EXPECT_EQ(comps(F::normalize(r.in)), r.out);
    if constexpr (std::is_same<TypeParam, double>::value) {
        EXPECT_EQ(comps(F::normalize(V(TypeParam(1e-200), 0, 0))), (std::vector<double>{0, 0, 0}));
        EXPECT_EQ(comps(F::normalize(V(TypeParam(1e200), 0, 0))), (std::vector<double>{0, 0, 0}));
    }
    EXPECT_EQ(comps(F::proj(V(1, 2, 3), V(0, 0, 5))), (std::vector<double>{0, 0, 3}));
    EXPECT_EQ(comps(F::proj(V(1, 2, 3), V(0, 0, 0))), (std::vector<double>{0, 0, 0}));
}

TYPED_TEST(vect3_suite, MatrixProductsDeterminantAndInverse) {
    using F = fam<TypeParam>;
    using M = typename F::M;
    using V = typename F::V;
    using R = TypeParam;
    M m = m123<M>();
    EXPECT_EQ(m.det(), 0);
    const double inf = INFINITY;
    EXPECT_EQ(storage(m.inverse()), std::vector<double>(9, inf));
    EXPECT_EQ(storage(m.transpose()), (std::vector<double>{1, 2, 3, 4, 5, 6, 7, 8, 9}));
    EXPECT_EQ(storage(m), (std::vector<double>{1, 4, 7, 2, 5, 8, 3, 6, 9}));  // unchanged
    EXPECT_EQ(comps(m * V(1, 0, 0)), (std::vector<double>{1, 4, 7}));
    EXPECT_EQ(storage(F::eye().inverse()), storage(F::eye()));
    M diag(2, 0, 0, 0, 4, 0, 0, 0, 8);
    M di = diag.inverse();
    for (int k = 0; k < 9; ++k) {
        double want = k == 0 ? 0.5 : k == 4 ? 0.25 : k == 8 ? 0.125 : 0.0;
        EXPECT_EQ(static_cast<double>(di[k]), want) << k;  // -0 == 0
    }
    M a(2, -1, 0, 1, 3, 2, 0, 1, 4);
    EXPECT_EQ(a.det(), 2 * (12 - 2) - (-1) * (4 - 0));
    M sq = a * a, inplace = a;
    inplace *= inplace;
    EXPECT_EQ(storage(inplace), storage(sq));
    EXPECT_EQ(storage(-F::zeros()), std::vector<double>(9, -0.0));
    for (int k = 0; k < 9; ++k) EXPECT_TRUE(std::signbit((-F::zeros())[k]));
    EXPECT_EQ(storage(a + a), storage(a * R(2)));
    M b = a;
    b -= a;
    EXPECT_EQ(storage(b), std::vector<double>(9, 0));
    b += a;
    b *= R(4);
    b /= R(2);
    EXPECT_EQ(storage(b), storage(a * R(2)));
    EXPECT_EQ(storage(a / R(2)), storage(a * R(0.5)));
}

TYPED_TEST(vect3_suite, RawArrayRoutines) {
    using F = fam<TypeParam>;
    using R = TypeParam;
    using M = typename F::M;
    using V = typename F::V;
    M m = m123<M>();
    R raw[9], before[9];
    mat3f_copy(raw, m.data());
    mat3f_copy(before, raw);
    mat3f_copy(static_cast<R*>(nullptr), raw);
    mat3f_copy(raw, static_cast<const R*>(nullptr));
    EXPECT_EQ(storage(raw), storage(m));
    mat3f_transpose(raw);
    EXPECT_EQ(storage(raw), storage(m.transpose()));
    mat3f_transpose(raw);
    EXPECT_EQ(storage(raw), storage(before));
    M a(2, -1, 0, 1, 3, 2, 0, 1, 4);
    EXPECT_EQ(mat3f_det(a.data()), a.det());
    R d[9] = {2, 0, 0, 0, 4, 0, 0, 0, 8};
    mat3f_inverse(d);
    EXPECT_EQ(d[0], R(0.5));
    EXPECT_EQ(d[4], R(0.25));
    EXPECT_EQ(d[8], R(0.125));
    R z[9] = {};
    mat3f_inverse(z);
    for (R x : z) EXPECT_TRUE(std::isnan(x));
    R s[9];
    mat3f_copy(s, m.data());
    mat3f_inverse(s);  // rows (1 2 3 / 4 5 6 / 7 8 9): chessboard of infinities
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) {
            EXPECT_TRUE(std::isinf(s[i + 3 * j]));
            EXPECT_EQ(std::signbit(s[i + 3 * j]), (i + j) % 2 == 0) << i << "," << j;
        }
    // Inverse routines agree with each other on a regular matrix.
    R ai[9];
    mat3f_copy(ai, a.data());
    mat3f_inverse(ai);
    M ac = a.inverse();
    for (int k = 0; k < 9; ++k) EXPECT_NEAR(ai[k], ac[k], 1e-6) << k;
    // Products, also in place.
    R p[9], q[9], out[9];
    mat3f_copy(p, a.data());
    mat3f_copy(q, m.data());
    mat3f_mult(p, q, out);
    EXPECT_EQ(storage(out), storage(a * m));
    mat3f_mult(p, q, p);
    EXPECT_EQ(storage(p), storage(a * m));
    mat3f_copy(p, a.data());
    mat3f_mult(p, q, q);
    EXPECT_EQ(storage(q), storage(a * m));
    EXPECT_EQ(comps(mat3f_mult(a.data(), V(1, 2, 3))), comps(a * V(1, 2, 3)));
    // The routines that only read a matrix take the data() of a const matrix.
    const M& ca = a;
    const M& cm = m;
    EXPECT_EQ(mat3f_det(ca.data()), a.det());
    EXPECT_EQ(comps(mat3f_mult(ca.data(), V(1, 2, 3))), comps(a * V(1, 2, 3)));
    mat3f_mult(ca.data(), cm.data(), out);
    EXPECT_EQ(storage(out), storage(a * m));
    V dual;
    mat3f_hodgedual(ca.data(), dual);
    EXPECT_EQ(comps(dual), comps(hodge_dual(a)));
}

TYPED_TEST(vect3_suite, HodgeDualAndRotations) {
    using F = fam<TypeParam>;
    using R = TypeParam;
    using V = typename F::V;
    using M = typename F::M;
    R h[9];
    mat3f_hodgedual(V(1, 2, 3), h);
    EXPECT_EQ(storage(h), (std::vector<double>{0, -3, 2, 3, 0, -1, -2, 1, 0}));
    EXPECT_EQ(storage(hodge_dual(V(1, 2, 3))), storage(h));
    V back;
    mat3f_hodgedual(h, back);
    EXPECT_EQ(comps(back), (std::vector<double>{1, 2, 3}));
    EXPECT_EQ(comps(hodge_dual(hodge_dual(V(1, 2, 3)))), (std::vector<double>{1, 2, 3}));
    M sym(1, 2, 3, 2, 5, 6, 3, 6, 9);
    EXPECT_EQ(comps(hodge_dual(sym)), (std::vector<double>{0, 0, 0}));
    V v(0.5f, -1, 2), w(3, 0.25f, -1);
    EXPECT_EQ(comps(hodge_dual(v) * w), comps(F::cross(w, v)));

    const R half_pi = static_cast<R>(quvcuda::pi / 2);
    M r = rotmat_from_axisangle(V(0, 0, 1), half_pi);
    const std::vector<double> want = {0, -1, 0, 1, 0, 0, 0, 0, 1};
    for (int k = 0; k < 9; ++k) EXPECT_NEAR(r[k], want[k], 1e-6) << k;
    EXPECT_EQ(storage(rotmat_from_axisangle(V(0, 0, 2), half_pi)), storage(r));  // axis length does not matter
    V ex = r * V(1, 0, 0), ey = r * V(0, 1, 0);
    EXPECT_NEAR(ex[1], -1, 1e-6);  // clockwise seen from the tip of the axis
    EXPECT_NEAR(ey[0], 1, 1e-6);
    V axis(1, 2, 2);
    R raw[9];
    mat3f_rot_from_axisangle(axis, R(0.7), raw);
    EXPECT_EQ(comps(axis), (std::vector<double>{1, 2, 2}));  // the caller's axis is untouched
    M rr = rotmat_from_axisangle(axis, R(0.7));
    for (int k = 0; k < 9; ++k) EXPECT_NEAR(raw[k], rr[k], 1e-6);
    M rt = rr.transpose();
    M prod = rr * rt;
    for (int k = 0; k < 9; ++k) EXPECT_NEAR(prod[k], F::eye()[k], 1e-6);
    EXPECT_NEAR(rr.det(), 1, 1e-6);
    for (R angle : {R(0), R(1), R(-2.5)}) {
        EXPECT_EQ(storage(rotmat_from_axisangle(V(0, 0, 0), angle)), storage(F::eye()));
        mat3f_rot_from_axisangle(V(0, 0, 0), angle, raw);
        EXPECT_EQ(storage(raw), storage(F::eye()));
    }
    M bad = rotmat_from_axisangle(V(0, 0, 0), static_cast<R>(INFINITY));
    for (int k = 0; k < 9; ++k) EXPECT_TRUE(std::isnan(bad[k]));
}

TEST(Vect3, SinglePrecisionSpecifics) {
    float src[9] = {1, 2, 3, 4, 5, 6, 7, 8, 9};
    cumat3f fromarray(src);
    EXPECT_EQ(fromarray(0, 1), 4);  // read in storage order: rows (1 4 7 / 2 5 8 / 3 6 9)
    EXPECT_EQ(fromarray(1, 0), 2);
    EXPECT_EQ(storage(fromarray), storage(m123<cumat3f>().transpose()));
    static_assert(!std::is_constructible<cumat3, const double*>::value, "only the float matrix takes an array");
    static_assert(sizeof(cuvect3) == 24 && sizeof(cumat3) == 72 && sizeof(cuvect3f) == 12 && sizeof(cumat3f) == 36);
    static_assert(std::is_same<decltype(cuvect3f_norm(cuvect3f())), float>::value, "float all the way");
    static_assert(std::is_same<decltype(cumat3f().det()), float>::value, "float all the way");
}

namespace {
QUVCU_KERNEL void vect3_kf(cumat3* m, cuvect3* v, cumat3f* mf, double* d) {
    cumat3 a(2, -1, 0, 1, 3, 2, 0, 1, 4);
    m[0] = a.inverse();
    m[1] = rotmat_from_axisangle(cuvect3(0, 0, 1), 0.5);
    v[0] = cuvect3_cross(cuvect3(1, 0, 1), cuvect3(0, 1, -1));
    v[1] = cuvect3_normalize(cuvect3(3, 0, 4));
    d[0] = a.det();
    cumat3f af(2, -1, 0, 1, 3, 2, 0, 1, 4);
    mf[0] = af.inverse();
    mat3f_inverse(af.data());
    mf[1] = af;
}
}  // namespace

TEST(Vect3, DevicePathAgreesWithTheHost) {
    qtest::device_vector<cumat3> m(2);
    qtest::device_vector<cuvect3> v(2);
    qtest::device_vector<cumat3f> mf(2);
    qtest::device_vector<double> d(1);
    launch(vect3_kf, 1, 1, m.ptr, v.ptr, mf.ptr, d.ptr);
    ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
    ASSERT_EQ(cudaGetLastError(), cudaSuccess);
    auto hm = m.download();
    auto hv = v.download();
    auto hmf = mf.download();
    cumat3 a(2, -1, 0, 1, 3, 2, 0, 1, 4);
    cumat3 inv = a.inverse(), rot = rotmat_from_axisangle(cuvect3(0, 0, 1), 0.5);
    cumat3f af(2, -1, 0, 1, 3, 2, 0, 1, 4);
    cumat3f invf = af.inverse();
    for (int k = 0; k < 9; ++k) {
        EXPECT_NEAR(hm[0][k], inv[k], 1e-15);
        EXPECT_NEAR(hm[1][k], rot[k], 1e-15);
        EXPECT_NEAR(hmf[0][k], invf[k], 1e-6f);
        EXPECT_NEAR(hmf[1][k], invf[k], 1e-6f);
    }
    EXPECT_EQ(comps(hv[0]), (std::vector<double>{-1, 1, 1}));
    EXPECT_EQ(comps(hv[1]), (std::vector<double>{0.6, 0, 0.8}));
    EXPECT_EQ(d.download()[0], a.det());
}

TEST(Vect3, SelfTestsPrintTheFixedLinesIdentically) {
    const std::string fixed =
        "a\\[0\\] = 1.000, b\\[0\\] = 1.000\na\\[1\\] = 1.000, b\\[1\\] = 1.000\na\\[2\\] = 1.000, b\\[2\\] = 1.000\n"
        "a\\[0\\] = 1.000, b\\[0\\] = 0.000, c\\[0\\] = 1.000\na\\[1\\] = 0.000, b\\[1\\] = 1.000, c\\[1\\] = 1.000\n"
        "a\\[2\\] = 1.000, b\\[2\\] = -1.000, c\\[2\\] = 0.000\n"
        "a\\[0\\] = 1.000, b\\[0\\] = 0.000, c\\[0\\] = 0.500\na\\[1\\] = 0.000, b\\[1\\] = 1.000, c\\[1\\] = 0.500\n"
        "a\\[2\\] = 1.000, b\\[2\\] = -1.000, c\\[2\\] = 0.000\n"
        "a\\[0\\] = 1.000, b\\[0\\] = 0.000, c\\[0\\] = -1.000\na\\[1\\] = 0.000, b\\[1\\] = 1.000, c\\[1\\] = 1.000\n"
        "a\\[2\\] = 1.000, b\\[2\\] = -1.000, c\\[2\\] = 1.000\n"
        "c dot a = 0.000, c dot b = 0.000\nnorm\\(a\\)=1.414, norm\\(b\\)=1.414, norm\\(c\\)=1.732\n"
        "a\\[0\\] = 0.707, b\\[0\\] = 0.000, c\\[0\\] = -0.577\na\\[1\\] = 0.000, b\\[1\\] = 0.707, c\\[1\\] = 0.577\n"
        "a\\[2\\] = 0.707, b\\[2\\] = -0.707, c\\[2\\] = 0.577\n"
        "c dot a = 0.000, c dot b = 0.000\nnorm\\(a\\)=1.000, norm\\(b\\)=1.000, norm\\(c\\)=1.000\n";
    std::string matrix;
    for (const char* n : {"ma", "mb", "mc"})
        for (int i = 0; i < 3; ++i)
            for (int j = 0; j < 3; ++j)
                matrix += std::string(n) + "\\[" + std::to_string(i) + "," + std::to_string(j) + "\\] = -?[0-9]+\\.[0-9]{3}\n";
    const std::regex report("3 dim vector and matrix functional tests on host side\n" + matrix + fixed);
    std::string d1 = qtest::capture_stdout([] { test_cudavect_logic1(); });
    std::string f1 = qtest::capture_stdout([] { test_cudavectf_logic1(); });
    std::string d2 = qtest::capture_stdout([] { test_cudavect_logic1(); });
    for (const std::string* out : {&d1, &f1, &d2}) EXPECT_TRUE(std::regex_match(*out, report)) << *out;
    EXPECT_NE(d1.substr(0, 400), d2.substr(0, 400));  // the C library generator moved on
    // mc is the identity to three places.
    for (const char* diag : {"mc[0,0] = 1.000", "mc[1,1] = 1.000", "mc[2,2] = 1.000"})
        EXPECT_NE(d1.find(diag), std::string::npos);
}
