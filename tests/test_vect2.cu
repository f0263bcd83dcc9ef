// SPDX-License-Identifier: Apache-2.0
// The 2D families: indexing (with the mended bounds of cumat2), the row-by-row reading of the
// raw routines, rotation senses, determinant signs, singular inverses, normalisation and
// projection, the differences of the float family, and the device path.
#include "helpers.hpp"

#include <quvcuda/cuvect2.hpp>
#include <quvcuda/cuvect2f.hpp>

#include <cmath>

using namespace quvcuda;

namespace {
template <class M>
std::vector<double> st(M m) {
    return {m[0], m[1], m[2], m[3]};
}
}  // namespace

TEST(Vect2, Indexing) {
    cuvect2 v(3, 4);
    const cuvect2& cv = v;
    EXPECT_EQ(cv[1], 4);
    for (int k : {0, -1, 2, 7}) EXPECT_EQ(cv[k], 3);
    v[5] = 9;
    EXPECT_EQ(v.x, 9);
    cumat2 m;
    m(0, 1) = 7;
    EXPECT_EQ(m[2], 7);
    EXPECT_EQ(m.at(0, 1), 7);
    EXPECT_EQ(m[1], 0);
    // Out-of-range indices select position 0 instead of reaching outside the matrix.
    for (int k : {4, -1, 1000}) EXPECT_EQ(&m[k], &m[0]);
    for (auto ij : {std::pair<int, int>{2, 0}, {0, 2}, {1, -1}, {-5, 9}}) {
        EXPECT_EQ(&m(ij.first, ij.second), &m[0]);
        EXPECT_EQ(&m.at(ij.first, ij.second), &m[0]);
    }
    cuvect2f f(1, 2);
    EXPECT_EQ(f[1], 2);
    for (int k : {0, 2, -3}) EXPECT_EQ(f[k], 1);
    cumat2f mf(1, 2, 3, 4);
    const cumat2f& cmf = mf;
    EXPECT_EQ(st(mf), (std::vector<double>{1, 3, 2, 4}));
    EXPECT_EQ(cmf(0, 1), 2);
    EXPECT_EQ(cmf(1, 0), 3);
    EXPECT_EQ(cmf.data()[2], 2);
    for (int k : {4, -1}) EXPECT_EQ(cmf[k], 1);
    EXPECT_EQ(cmf(2, 0), 1);
    EXPECT_EQ(cmf(0, 2), 1);
    EXPECT_EQ(cmf(1, -1), 1);
    EXPECT_EQ(cmf.at(5, 5), 1);
    float arr[4] = {1, 2, 3, 4};
    cumat2f ma(arr);
    EXPECT_EQ(ma(0, 1), 3);  // storage order: the transpose of the row-by-row constructor
    EXPECT_EQ(st(cumat2f(mf.data())), st(mf));
}

TEST(Vect2, MatrixDeterminantInverseAndProducts) {
    cumat2 m;
    m(0, 0) = 4;
    m(0, 1) = 7;
    m(1, 0) = 2;
    m(1, 1) = 6;
    EXPECT_EQ(m.det(), 10);
    cumat2 inv = m.inverse();
    EXPECT_EQ(inv(0, 0), 0.6);
    EXPECT_EQ(inv(0, 1), -0.7);
    EXPECT_EQ(inv(1, 0), -0.2);
    EXPECT_EQ(inv(1, 1), 0.4);
    cuvect2 c = m * cuvect2(1, 0);
    EXPECT_EQ(c.x, 4);
    EXPECT_EQ(c.y, 2);
    cumat2 t = m.transpose();
    EXPECT_EQ(t(0, 1), 2);
    EXPECT_EQ(t(1, 0), 7);
    EXPECT_EQ(m(0, 1), 7);
    cumat2 sing;
    sing(0, 0) = 1;
    sing(0, 1) = 2;
    sing(1, 0) = 2;
    sing(1, 1) = 4;
    EXPECT_EQ(sing.det(), 0);
    EXPECT_EQ(st(sing.inverse()), std::vector<double>(4, INFINITY));
    cumat2 z;
    EXPECT_FALSE(std::signbit(z.det()));
    cumat2 nz = -z;
    for (int k = 0; k < 4; ++k) EXPECT_TRUE(std::signbit(nz[k]));
    cumat2 r;
    r(0, 0) = -1;
    EXPECT_FALSE(std::signbit(r.det()));  // +0 thanks to the leading 0
    cumat2 p = m * m;
    EXPECT_EQ(st(p), (std::vector<double>{4 * 4 + 7 * 2, 2 * 4 + 6 * 2, 4 * 7 + 7 * 6, 2 * 7 + 6 * 6}));
    EXPECT_EQ(st(m + m), st(m * 2.0));
    EXPECT_EQ(st(m - m), std::vector<double>(4, 0));
    EXPECT_EQ(st(m / 2.0), st(m * 0.5));

    cumat2f f(4, 7, 2, 6);
    EXPECT_EQ(f.det(), 10);
    cumat2f fi = f.inverse();
    EXPECT_EQ(fi(0, 0), 0.6f);
    EXPECT_EQ(fi(0, 1), -0.7f);
    EXPECT_EQ(fi(1, 0), -0.2f);
    EXPECT_EQ(fi(1, 1), 0.4f);
    cumat2f fs(1, 2, 2, 4);
    EXPECT_EQ(fs.det(), 0);
    EXPECT_EQ(st(fs.inverse()), std::vector<double>(4, INFINITY));
    cumat2f sq = f * f, in_place = f;
    in_place *= in_place;
    EXPECT_EQ(st(in_place), st(sq));
    cumat2f g = f;
    g += f;
    EXPECT_EQ(st(g), st(f * 2.0f));
    g -= f;
    g *= 4.0f;
    g /= 2.0f;
    EXPECT_EQ(st(g), st(f * 2.0f));
    cuvect2f vf(1, 2);
    vf += vf;
    EXPECT_EQ(vf.x, 2);
    vf -= vf;
    EXPECT_EQ(vf.y, 0);
    // A scalar that is one of the object's own elements acts with its value before the call.
    for (int k = 0; k < 4; ++k) {
        cumat2f h = f;
        h /= h[k];
        EXPECT_EQ(st(h), st(f / f[k])) << k;
        h = f;
        h *= h[k];
        EXPECT_EQ(st(h), st(f * f[k])) << k;
    }
    for (int k = 0; k < 2; ++k) {
        cuvect2f u(2, 8), w(2, 8);
        u /= u[k];
        EXPECT_EQ(u.x, (w / w[k]).x) << k;
        EXPECT_EQ(u.y, (w / w[k]).y) << k;
        u = w;
        u *= u[k];
        EXPECT_EQ(u.x, (w * w[k]).x) << k;
        EXPECT_EQ(u.y, (w * w[k]).y) << k;
    }
}

TEST(Vect2, RawRoutinesReadRowByRow) {
    double a[4] = {1, 2, 3, 4}, b[4] = {5, 6, 7, 8}, out[4] = {-1, -1, -1, -1};
    mat2_mult(a, b, out);
    EXPECT_EQ(std::vector<double>(out, out + 4), (std::vector<double>{19, 22, 43, 50}));
    double keep[4] = {-1, -1, -1, -1};
    mat2_mult(nullptr, b, keep);
    mat2_mult(a, nullptr, keep);
    mat2_mult(a, b, nullptr);
    EXPECT_EQ(std::vector<double>(keep, keep + 4), std::vector<double>(4, -1));
    mat2_mult(a, b, a);  // out may be an input
    EXPECT_EQ(std::vector<double>(a, a + 4), (std::vector<double>{19, 22, 43, 50}));
    // The factors may be const arrays.
    const double ca[4] = {1, 2, 3, 4}, cb[4] = {5, 6, 7, 8};
    mat2_mult(ca, cb, out);
    EXPECT_EQ(std::vector<double>(out, out + 4), (std::vector<double>{19, 22, 43, 50}));
    EXPECT_EQ(mat2_mult(ca, cuvect2(1, 1)).y, 7);
    const float cfa[4] = {1, 2, 3, 4}, cfb[4] = {5, 6, 7, 8};
    float cfo[4];
    mat2f_mult(cfa, cfb, cfo);
    EXPECT_EQ(std::vector<float>(cfo, cfo + 4), (std::vector<float>{19, 22, 43, 50}));
    EXPECT_EQ(mat2f_mult(cfa, cuvect2f(1, 1)).y, 7);
    double t[4] = {1, 2, 3, 4};
    mat2_transpose(t);
    EXPECT_EQ(std::vector<double>(t, t + 4), (std::vector<double>{1, 3, 2, 4}));
    double inv[4] = {4, 7, 2, 6};
    mat2_inverse(inv);
    EXPECT_EQ(std::vector<double>(inv, inv + 4), (std::vector<double>{0.6, -0.7, -0.2, 0.4}));
    double c[4];
    mat2_copy(c, inv);
    EXPECT_EQ(std::vector<double>(c, c + 4), std::vector<double>(inv, inv + 4));
    double r[4];
    mat2_rot_from_angle(quvcuda::pi / 2, r);
    EXPECT_NEAR(r[0], 0, 1e-15);
    EXPECT_EQ(r[1], 1);
    EXPECT_EQ(r[2], -1);
    cuvect2 turned = mat2_mult(r, cuvect2(1, 0));  // clockwise through mat2_mult
    EXPECT_NEAR(turned.x, 0, 1e-15);
    EXPECT_EQ(turned.y, -1);
    float fa[4] = {1, 2, 3, 4}, fb[4] = {5, 6, 7, 8}, fo[4];
    mat2f_mult(fa, fb, fo);
    EXPECT_EQ(std::vector<float>(fo, fo + 4), (std::vector<float>{19, 22, 43, 50}));
    float finv[4] = {4, 7, 2, 6};
    mat2f_inverse(finv);
    EXPECT_EQ(std::vector<float>(finv, finv + 4), (std::vector<float>{0.6f, -0.7f, -0.2f, 0.4f}));
    cuvect2f fm = mat2f_mult(fa, cuvect2f(1, 1));
    EXPECT_EQ(fm.x, 3);
    EXPECT_EQ(fm.y, 7);
    float fc[4];
    mat2f_copy(fc, fa);
    EXPECT_EQ(fc[3], 4);
}

TEST(Vect2, FloatRotationMatrixAndArrayAgree) {
    const float angle = 1.5707964f;  // the float nearest pi / 2
    cumat2f r = cumat2f_rot_from_angle(angle);
    EXPECT_EQ(r(0, 0), std::cos(angle));
    EXPECT_NEAR(r(0, 0), -4.37e-8f, 1e-9f);
    EXPECT_EQ(r(1, 0), 1);
    EXPECT_EQ(r(0, 1), -1);
    cuvect2f e = r * cuvect2f(1, 0);  // counterclockwise
    EXPECT_EQ(e.y, 1);
    float arr[4];
    mat2f_rot_from_angle(angle, arr);
    for (int k = 0; k < 4; ++k) EXPECT_EQ(qtest::bits(arr[k]), qtest::bits(r[k]));
}

TEST(Vect2, VectorFunctions) {
    EXPECT_EQ(cuvect2_cross(cuvect2(1, 0), cuvect2(0, 1)), 1);
    EXPECT_EQ(cuvect2_cross(cuvect2(0, 1), cuvect2(1, 0)), -1);
    EXPECT_EQ(cuvect2_cross(cuvect2(3, 5), cuvect2(3, 5)), 0);
    EXPECT_EQ(cuvect2_dot(cuvect2(1, 2), cuvect2(3, 4)), 11);
    struct row {
        double x, y, nx, ny;
    } rows[] = {{0, 0, 0, 0}, {3, 4, 0.6, 0.8}, {std::nan(""), 1, 0, 0}, {1e-200, 0, 0, 0}};
    for (const row& r : rows) {
        cuvect2 n = cuvect2_normalize(cuvect2(r.x, r.y));
        EXPECT_EQ(n.x, r.nx);
        EXPECT_EQ(n.y, r.ny);
        cuvect2f nf = cuvect2f_normalize(cuvect2f(static_cast<float>(r.x), static_cast<float>(r.y)));
        EXPECT_EQ(nf.x, static_cast<float>(r.nx));
        EXPECT_EQ(nf.y, static_cast<float>(r.ny));
    }
    cuvect2 p = cuvect2_proj(cuvect2(3, 4), cuvect2(2, 0));
    EXPECT_EQ(p.x, 3);
    EXPECT_EQ(p.y, 0);
    cuvect2 z = cuvect2_proj(cuvect2(3, 4), cuvect2(0, 0));
    EXPECT_EQ(z.x, 0);
    cuvect2f pf = cuvect2f_proj(cuvect2f(3, 4), cuvect2f(2, 0));
    EXPECT_EQ(pf.x, 3);
    EXPECT_EQ(pf.y, 0);
    cuvect2 neg = -cuvect2(0, 1);
    EXPECT_TRUE(std::signbit(neg.x));
    EXPECT_EQ(cuvect2_norm(cuvect2(3, 4)), 5);
    EXPECT_EQ(cuvect2f_norm(cuvect2f(3, 4)), 5);
}

namespace {
QUVCU_KERNEL void vect2_kf(cumat2* m, cumat2f* mf, double* raw) {
    cumat2 a;
    a(0, 0) = 4;
    a(0, 1) = 7;
    a(1, 0) = 2;
    a(1, 1) = 6;
    m[0] = a.inverse();
    mf[0] = cumat2f(4, 7, 2, 6).inverse();
    double x[4] = {1, 2, 3, 4}, y[4] = {5, 6, 7, 8};
    mat2_mult(x, y, raw);
}
}  // namespace

TEST(Vect2, DevicePathAgreesWithTheHost) {
    qtest::device_vector<cumat2> m(1);
    qtest::device_vector<cumat2f> mf(1);
    qtest::device_vector<double> raw(4);
    launch(vect2_kf, 1, 1, m.ptr, mf.ptr, raw.ptr);
    ASSERT_EQ(cudaGetLastError(), cudaSuccess);
    cumat2 hm = m.download()[0];
    cumat2f hf = mf.download()[0];
    const double want[4] = {0.6, -0.2, -0.7, 0.4};
    for (int k = 0; k < 4; ++k) {
        EXPECT_NEAR(hm[k], want[k], 1e-15);
        EXPECT_NEAR(hf[k], want[k], 1e-6);
    }
    EXPECT_EQ(raw.download(), (std::vector<double>{19, 22, 43, 50}));
    test_cuvect2_1();
    test_cuvect2f_1();
}
