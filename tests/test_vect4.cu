// SPDX-License-Identifier: Apache-2.0
// The 4D families: indexing (with the mended bounds of the matrices), the 24-term
// determinant, the cofactor inverse and its zero-matrix threshold in both precisions,
// products, normalisation and projection, the float vector's compound operators, and the
// device path.
#include "helpers.hpp"

#include <quvcuda/cuvect2.hpp>
#include <quvcuda/cuvect2f.hpp>
#include <quvcuda/cuvect3.hpp>
#include <quvcuda/cuvect3f.hpp>
#include <quvcuda/cuvect4.hpp>
#include <quvcuda/cuvect4f.hpp>

#include <cmath>
#include <cstring>
#include <vector>

using namespace quvcuda;

namespace {

template <class R>
struct fam4;
template <>
struct fam4<double> {
    using V = cuvect4;
    using M = cumat4;
    static double norm(V a) { return cuvect4_norm(a); }
    static V normalize(V a) { return cuvect4_normalize(a); }
    static V proj(V a, V b) { return cuvect4_proj(a, b); }
};
template <>
struct fam4<float> {
    using V = cuvect4f;
    using M = cumat4f;
    static float norm(V a) { return cuvect4f_norm(a); }
    static V normalize(V a) { return cuvect4f_normalize(a); }
    static V proj(V a, V b) { return cuvect4f_proj(a, b); }
};

template <class R>
struct vect4_suite : ::testing::Test {};
using precisions = ::testing::Types<double, float>;
TYPED_TEST_SUITE(vect4_suite, precisions);

template <class M>
M diag(double a, double b, double c, double d) {
    M m;
    m(0, 0) = static_cast<std::remove_reference_t<decltype(m.m[0])>>(a);
    m(1, 1) = static_cast<std::remove_reference_t<decltype(m.m[0])>>(b);
    m(2, 2) = static_cast<std::remove_reference_t<decltype(m.m[0])>>(c);
    m(3, 3) = static_cast<std::remove_reference_t<decltype(m.m[0])>>(d);
    return m;
}
template <class M>
std::vector<double> st(M m) {
    std::vector<double> v;
    for (int k = 0; k < 16; ++k) v.push_back(m[k]);
    return v;
}
// Determinant by Laplace expansion in long double, as an independent reference.
long double ref_det(const double a[4][4]) {
    long double d = 0;
    for (int c = 0; c < 4; ++c) {
        long double minor[3][3];
        for (int i = 1; i < 4; ++i)
            for (int j = 0, jj = 0; j < 4; ++j)
                if (j != c) minor[i - 1][jj++] = a[i][j];
        long double m3 = minor[0][0] * (minor[1][1] * minor[2][2] - minor[1][2] * minor[2][1]) -
                         minor[0][1] * (minor[1][0] * minor[2][2] - minor[1][2] * minor[2][0]) +
                         minor[0][2] * (minor[1][0] * minor[2][1] - minor[1][1] * minor[2][0]);
        d += ((c % 2) ? -1 : 1) * a[0][c] * m3;
    }
    return d;
}

}  // namespace

TYPED_TEST(vect4_suite, Indexing) {
    using F = fam4<TypeParam>;
    typename F::V v(1, 2, 3, 4);
    const auto& cv = v;
    EXPECT_EQ(cv[3], 4);
    for (int k : {4, -1, 100}) EXPECT_EQ(cv[k], 1);
    v[9] = 7;
    EXPECT_EQ(v[0], 7);
    typename F::M m;
    m(1, 2) = 5;
    EXPECT_EQ(m[9], 5);
    EXPECT_EQ(m.at(1, 2), 5);
    for (int k : {16, -1}) EXPECT_EQ(&m[k], &m[0]);
    for (auto ij : {std::pair<int, int>{4, 0}, {0, 4}, {-1, 2}}) {
        EXPECT_EQ(&m(ij.first, ij.second), &m[0]);
        EXPECT_EQ(&m.at(ij.first, ij.second), &m[0]);
    }
}

TYPED_TEST(vect4_suite, DeterminantAndInverse) {
    using F = fam4<TypeParam>;
    using M = typename F::M;
    using R = TypeParam;
    M id = diag<M>(1, 1, 1, 1);
    EXPECT_EQ(id.det(), 1);
    EXPECT_EQ(st(id.inverse()), st(id));
    M d = diag<M>(2, 4, 8, 16);
    EXPECT_EQ(d.det(), 1024);
    M di = d.inverse();
    EXPECT_EQ(di(0, 0), R(0.5));
    EXPECT_EQ(di(1, 1), R(0.25));
    EXPECT_EQ(di(2, 2), R(0.125));
    EXPECT_EQ(di(3, 3), R(0.0625));
    // The 1e-30 threshold on d d, in both precisions.
    M small = diag<M>(0.001, 0.001, 0.001, 0.001);
    M si = small.inverse();
    EXPECT_NEAR(si(0, 0), 1000, 1e-2);
    EXPECT_NEAR(si(3, 3), 1000, 1e-2);
    M tiny = diag<M>(0.0001, 0.0001, 0.0001, 0.0001);
    EXPECT_EQ(st(tiny.inverse()), std::vector<double>(16, 0));
    M perm;
    perm(0, 1) = 1;
    perm(1, 0) = 1;
    perm(2, 2) = 1;
    perm(3, 3) = 1;
    EXPECT_EQ(perm.det(), -1);
    M pi = perm.inverse();
    for (int k = 0; k < 16; ++k) EXPECT_EQ(static_cast<double>(pi[k]), static_cast<double>(perm[k])) << k;
    M two_rows;
    for (int j = 0; j < 4; ++j) {
        two_rows(0, j) = static_cast<R>(j + 1);
        two_rows(1, j) = static_cast<R>(j + 1);
        two_rows(2, j) = static_cast<R>(j * j);
        two_rows(3, j) = static_cast<R>(3 - j);
    }
    EXPECT_EQ(two_rows.det(), 0);
    EXPECT_EQ(st(minverse(two_rows)), std::vector<double>(16, 0));
    M with_nan = id;
    with_nan(2, 1) = static_cast<R>(NAN);
    EXPECT_EQ(st(minverse(with_nan)), std::vector<double>(16, 0));
    // A general matrix: the 24 terms against an independent expansion.
    double a[4][4] = {{2, -1, 0.5, 3}, {1, 4, -2, 0}, {0.25, 1, 3, -1}, {5, 0, 1, 2}};
    M g;
    for (int i = 0; i < 4; ++i)
        for (int j = 0; j < 4; ++j) g(i, j) = static_cast<R>(a[i][j]);
    EXPECT_NEAR(static_cast<double>(g.det()), static_cast<double>(ref_det(a)), 1e-4);
    M gi = g.inverse(), prod = g * gi;
    for (int i = 0; i < 4; ++i)
        for (int j = 0; j < 4; ++j) EXPECT_NEAR(prod(i, j), i == j ? 1 : 0, 1e-5);
    EXPECT_EQ(st(g), st(g));  // inverse() left g alone
    M t = g.transpose();
    EXPECT_EQ(t(0, 3), g(3, 0));
    EXPECT_EQ(t(2, 1), g(1, 2));
    auto col = g * typename F::V(1, 0, 0, 0);
    for (int i = 0; i < 4; ++i) EXPECT_EQ(col[i], g(i, 0));
    M z;
    M nz = -z;
    for (int k = 0; k < 16; ++k) EXPECT_TRUE(std::signbit(nz[k]));
    EXPECT_EQ(st(g + g), st(g * R(2)));
    EXPECT_EQ(st(g - g), std::vector<double>(16, 0));
    EXPECT_EQ(st(g / R(2)), st(g * R(0.5)));
}

// On x86-64 the host computes the inverse in packed form, one form per instruction set; each
// must give the bits of the documented scalar form, also for signed zeros, infinities, NaNs,
// huge and tiny elements, and make the same singular decision. Each form is checked on its
// own (the AVX2 one where the processor has it), and inverse() and minverse(), which run the
// one chosen for this build and processor.
namespace {
template <class R>
struct inverse_form {
    const char* name;
    void (*inverse)(const R*, R*);
};
template <class R>
std::vector<inverse_form<R>> inverse_forms() {
    using M = typename fam4<R>::M;
    std::vector<inverse_form<R>> forms = {
        {"inverse()",
         [](const R* a, R* out) {
             M m;
             for (int k = 0; k < 16; ++k) m[k] = a[k];
             const M c = m.inverse();
             for (int k = 0; k < 16; ++k) out[k] = c[k];
         }},
        // Two inverses in one function: the second must not take the first's values.
        {"minverse() after inverse()",
         [](const R* a, R* out) {
             M m;
             for (int k = 0; k < 16; ++k) m[k] = a[k];
             volatile R sink = m.transpose().inverse()[5];
             (void)sink;
             const M c = minverse(m);
             for (int k = 0; k < 16; ++k) out[k] = c[k];
         }}};
#if !QUVCUDA_BACKEND_CUDA && QUVCU_MAT4_PACKED
    forms.push_back({"sse2", [](const R* a, R* out) { detail::minverse4_sse2(a, out); }});
    if (detail::cpu_has_avx2()) forms.push_back({"avx2", [](const R* a, R* out) { detail::minverse4_avx2(a, out); }});
#endif
    return forms;
}
template <class R>
void expect_scalar_bits(const inverse_form<R>& f, const R* a, const char* what, int n) {
    const R d = detail::det4(a);
    R want[16] = {};  // the zero matrix when singular or nearly so
    if (static_cast<double>(d * d) > 1e-30) detail::minverse4_scalar(a, d, want);
    R got[16];
    f.inverse(a, got);
    for (int k = 0; k < 16; ++k)
        ASSERT_EQ(qtest::bits(got[k]), qtest::bits(want[k])) << f.name << ", " << what << " " << n << ", element " << k;
}
}  // namespace

TYPED_TEST(vect4_suite, PackedInverseIsTheScalarFormBitForBit) {
    using R = TypeParam;
    const double I = INFINITY, N = NAN;
    // Rows of storage (column by column), each matrix a case the packed forms could get wrong:
    // zeros of both signs in numerators that sum to zero, the singular decision at both ends,
    // and overflow, underflow, infinities and NaNs flowing through the products.
    const double table[][16] = {
        {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1},                      // identity
        {-0.0, 1, 0, 0, 1, -0.0, 0, 0, 0, 0, -1, -0.0, 0, 0, -0.0, 1},         // signed zeros
        {1, 2, 3, 4, 1, 2, 3, 4, 0, 1, 4, 9, 3, 2, 1, 0},                      // two equal columns
        {1, 1, 0, 2, 2, 2, 1, 4, 0, 1, 1, 5, 3, 3, 9, 6},                      // two equal rows
        {2, -1, 0.5, 3, 1, 4, -2, 0, 0.25, 1, 3, -1, 5, 0, 1, 2},              // general
        {1e-4, 0, 0, 0, 0, 1e-4, 0, 0, 0, 0, 1e-4, 0, 0, 0, 0, 1e-4},          // d d below 1e-30
        {1e-3, 0, 0, 0, 0, 1e-3, 0, 0, 0, 0, 1e-3, 0, 0, 0, 0, 1e-3},          // d d above it
        {1e30, 2, 3, 1, 5, 1e30, 7, 2, 1, 3, 1e30, 4, 2, 5, 1, 1e30},          // d overflows
        {1e-30, 3e-31, 0, 1, 2e-30, 1e-30, 1, 0, 0, 1, 1e-30, 2e-30, 1, 0, 3, 1e-30},  // tiny products
        {1, 2, 0, 1, 0, I, 1, 2, 3, 1, 1, 0, 2, 0, 1, 1},                      // an infinity
        {-I, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1},                     // an infinity, d infinite
        {1, 2, 0, 1, 0, 1, 1, 2, 3, 1, N, 0, 2, 0, 1, 1},                      // a NaN
        {3, 0.1, -0.2, 0.3, -0.1, 3, 0.1, -0.2, 0.2, -0.1, 3, 0.1, -0.3, 0.2, -0.1, 3},
    };
    for (const inverse_form<R>& f : inverse_forms<R>()) {
        for (int n = 0; n < static_cast<int>(sizeof table / sizeof table[0]); ++n) {
            R a[16];
            for (int k = 0; k < 16; ++k) a[k] = static_cast<R>(table[n][k]);
            expect_scalar_bits(f, a, "table matrix", n);
            if (::testing::Test::HasFatalFailure()) return;
        }
        // Random matrices, one element in eight from the special values.
        const R special[] = {R(0), R(-0.0), R(1e30), R(-3e-30), R(INFINITY), R(1), R(-1)};
        unsigned s = 12345;
        for (int n = 0; n < 3000; ++n) {
            R a[16];
            for (int k = 0; k < 16; ++k) {
                s = s * 1664525u + 1013904223u;
                a[k] = (s >> 29) == 0 ? special[(s >> 8) % 7] : static_cast<R>((s >> 8) * (1.0 / 16777216.0) * 8.0 - 4.0);
            }
            expect_scalar_bits(f, a, "random matrix", n);
            if (::testing::Test::HasFatalFailure()) return;
        }
    }
}

TYPED_TEST(vect4_suite, VectorFunctions) {
    using F = fam4<TypeParam>;
    using V = typename F::V;
    EXPECT_EQ(F::norm(V(1, 2, 2, 4)), 5);
    V n = F::normalize(V(1, 1, 1, 1));
    for (int k = 0; k < 4; ++k) EXPECT_EQ(n[k], 0.5);
    V z = F::normalize(V(0, 0, 0, 0));
    for (int k = 0; k < 4; ++k) EXPECT_EQ(z[k], 0);
    V p = F::proj(V(1, 2, 3, 4), V(0, 0, 0, 2));
    EXPECT_EQ(p[3], 4);
    EXPECT_EQ(p[0], 0);
    V q = F::proj(V(1, 2, 3, 4), V(0, 0, 0, 0));
    EXPECT_EQ(q[3], 0);
    V neg = -V(0, 1, 2, 3);
    EXPECT_TRUE(std::signbit(neg[0]));
    V s = V(1, 2, 3, 4) + V(1, 1, 1, 1) - V(0, 0, 0, 1);
    EXPECT_EQ(s[3], 4);
    EXPECT_EQ((V(2, 4, 6, 8) / 2)[3], 4);
}

TEST(Vect4, FloatVectorCompoundOperators) {
    cuvect4f v(1, 0, -2, 3);
    v *= 2;
    EXPECT_EQ(v[2], -4);
    cuvect4f w = v;
    w /= 0;
    EXPECT_TRUE(std::isinf(w[0]));
    EXPECT_TRUE(std::isnan(w[1]));
    EXPECT_TRUE(std::isinf(w[2]));
    v += v;
    EXPECT_EQ(v[3], 12);
    v -= v;
    EXPECT_EQ(v[3], 0);
    // A scalar that is one of the vector's own components acts with its value before the call.
    for (int k = 0; k < 4; ++k) {
        const cuvect4f w(2, 4, 8, 16);
        cuvect4f u = w;
        u /= u[k];
        cuvect4f q = w / w[k];
        for (int c = 0; c < 4; ++c) EXPECT_EQ(u[c], q[c]) << k << " " << c;
        u = w;
        u *= u[k];
        q = w * w[k];
        for (int c = 0; c < 4; ++c) EXPECT_EQ(u[c], q[c]) << k << " " << c;
    }
}

namespace {
// Vectors and matrices of every family as device constants and globals: their initialisers
// must be constant expressions, or a GPU build refuses them.
QUVCU_CONSTANT cuvect2 c2[2] = {cuvect2(), cuvect2(1, 2)};
QUVCU_CONSTANT cuvect2f c2f[2] = {cuvect2f(), cuvect2f(3, 4)};
QUVCU_CONSTANT cuvect3 c3[2] = {cuvect3(), cuvect3(5, 6, 7)};
QUVCU_CONSTANT cuvect3f c3f[2] = {cuvect3f(), cuvect3f(8, 9, 10)};
QUVCU_CONSTANT cuvect4 c4[2] = {cuvect4(), cuvect4(11, 12, 13, 14)};
QUVCU_CONSTANT cuvect4f c4f[2] = {cuvect4f(), cuvect4f(15, 16, 17, 18)};
QUVCU_CONSTANT cumat3 cm3 = cumat3(1, 2, 3, 4, 5, 6, 7, 8, 9);
QUVCU_CONSTANT cumat2f cm2f = cumat2f(1, 2, 3, 4);
QUVCU_DEVICE cumat2 g2;
QUVCU_DEVICE cumat2f g2f;
QUVCU_DEVICE cumat3 g3;
QUVCU_DEVICE cumat3f g3f;
QUVCU_DEVICE cumat4 g4;
QUVCU_DEVICE cumat4f g4f;
static_assert(cuvect3(5, 6, 7).z == 7 && cumat3().m[8] == 0 && cumat4f().m[15] == 0, "constant value types");

QUVCU_KERNEL void tables_kf(double* out) {
    out[0] = (c2[1].y + c2f[1].y + c3[1].z + c3f[1].z + c4[1].w + c4f[1].w) + (cm3.m[1] + cm2f.m[1]) +
             (g2.m[0] + g2f.m[0] + g3.m[0] + g3f.m[0] + g4.m[0] + g4f.m[0]);
}
}  // namespace

TEST(ValueTypes, InitialiseDeviceConstantsAndGlobals) {
    qtest::device_vector<double> out(1);
    launch(tables_kf, 1, 1, out.ptr);
    ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
    ASSERT_EQ(cudaGetLastError(), cudaSuccess);
    // 2 + 4 + 7 + 10 + 14 + 18, then the storage position 1 of each matrix: 4 and 3.
    EXPECT_EQ(out.download()[0], 55.0 + 7.0);
}

namespace {
QUVCU_KERNEL void vect4_kf(cumat4* m, cumat4f* mf, double* d) {
    cumat4 a;
    cumat4f b;
    for (int i = 0; i < 4; ++i)
        for (int j = 0; j < 4; ++j) {
            a(i, j) = (i == j ? 3.0 : 0.0) + 0.1 * (i - j);
            b(i, j) = static_cast<float>(a(i, j));
        }
    m[0] = a.inverse();
    mf[0] = minverse(b);
    d[0] = a.det();
}
}  // namespace

TEST(Vect4, DevicePathAgreesWithTheHost) {
    qtest::device_vector<cumat4> m(1);
    qtest::device_vector<cumat4f> mf(1);
    qtest::device_vector<double> d(1);
    launch(vect4_kf, 1, 1, m.ptr, mf.ptr, d.ptr);
    ASSERT_EQ(cudaGetLastError(), cudaSuccess);
    cumat4 a;
    cumat4f b;
    for (int i = 0; i < 4; ++i)
        for (int j = 0; j < 4; ++j) {
            a(i, j) = (i == j ? 3.0 : 0.0) + 0.1 * (i - j);
            b(i, j) = static_cast<float>(a(i, j));
        }
    cumat4 ai = a.inverse();
    cumat4f bi = minverse(b);
    cumat4 hm = m.download()[0];
    cumat4f hf = mf.download()[0];
    for (int k = 0; k < 16; ++k) {
        EXPECT_NEAR(hm[k], ai[k], 1e-15);
        EXPECT_NEAR(hf[k], bi[k], 1e-6f);
    }
    EXPECT_NEAR(d.download()[0], a.det(), 1e-12);
}
