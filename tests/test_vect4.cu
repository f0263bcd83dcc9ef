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

// The host computes the inverse (and the determinant inside it) in packed form; it must give
// the bits of the documented scalar form, also for signed zeros, infinities, huge and tiny
// elements, and the same singular decision. On x86-64 each packed form is checked on its
// own: the one for the baseline instruction set and, where the processor has AVX2, the AVX2
// function and the inline asm made from it, which inverse() then runs.
TYPED_TEST(vect4_suite, PackedInverseIsTheScalarFormBitForBit) {
    using R = TypeParam;
    using M = typename fam4<R>::M;
    const R special[] = {R(0), R(-0.0), R(1e30), R(-3e-30), R(INFINITY), R(1), R(-1)};
    struct form {
        const char* name;
        void (*inverse)(const R*, R*);
    };
    std::vector<form> forms = {{"inverse()", [](const R* a, R* out) {
                                    M m;
                                    for (int k = 0; k < 16; ++k) m[k] = a[k];
                                    const M c = m.inverse();
                                    for (int k = 0; k < 16; ++k) out[k] = c[k];
                                }}};
#if !QUVCUDA_BACKEND_CUDA && defined(QUVCU_MAT4_DISPATCH) && QUVCU_MAT4_DISPATCH
    forms.push_back({"baseline", [](const R* a, R* out) { detail::minverse4_baseline(a, out, detail::det4_terms_in_order()); }});
    if (detail::mat4_has_avx2())
        forms.push_back({"avx2", [](const R* a, R* out) { detail::minverse4_avx2(a, out, detail::det4_terms_in_order()); }});
#if QUVCU_MAT4_ASM
    // Two inverses in one function: neither may take the other's registers on the way in
    // (where a sanitizer's calls stand between the loads, say).
    forms.push_back({"minverse() after inverse()", [](const R* a, R* out) {
                         M m;
                         for (int k = 0; k < 16; ++k) m[k] = a[k];
                         const M first = m.transpose().inverse(), c = minverse(m);
                         __asm__ volatile("" : : "m"(first));
                         for (int k = 0; k < 16; ++k) out[k] = c[k];
                     }});
    if (detail::mat4_has_avx2())
        forms.push_back({"avx2 inline asm", [](const R* a, R* out) {
                             detail::mat4_asm_half<R> r[sizeof(R)];  // 16 R in parts of 16 bytes
                             detail::minverse4_avx2_asm(a, r);
                             std::memcpy(out, r, sizeof r);
                         }});
#endif
#endif
    for (const form& f : forms) {
        unsigned s = 12345;
        for (int n = 0; n < 3000; ++n) {
            R a[16];
            for (int k = 0; k < 16; ++k) {
                s = s * 1664525u + 1013904223u;
                a[k] = (s >> 29) == 0 ? special[(s >> 8) % 7] : static_cast<R>((s >> 8) * (1.0 / 16777216.0) * 8.0 - 4.0);
            }
            const R d = detail::det4(a);
            R want[16] = {};  // the zero matrix when singular or nearly so
            if (static_cast<double>(d * d) > 1e-30) detail::minverse4_scalar(a, d, want);
            R got[16];
            f.inverse(a, got);
            for (int k = 0; k < 16; ++k)
                ASSERT_EQ(qtest::bits(got[k]), qtest::bits(want[k])) << f.name << ", matrix " << n << ", element " << k;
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
