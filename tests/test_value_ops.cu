// SPDX-License-Identifier: Apache-2.0
// The value types' spellings for users: the scalar on the left of a product, exact ==/!=,
// the unprefixed dot/cross/norm/normalize (bit for bit the prefixed functions, on a table of
// awkward components), stream output, and the same operators in a kernel.
#include "helpers.hpp"

#include <quvcuda/cuvect2.hpp>
#include <quvcuda/cuvect2f.hpp>
#include <quvcuda/cuvect3.hpp>
#include <quvcuda/cuvect3f.hpp>
#include <quvcuda/cuvect4.hpp>
#include <quvcuda/cuvect4f.hpp>
#include <quvcuda/io.hpp>

#include <iomanip>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

using namespace quvcuda;
using qtest::bits;
using qtest::device_vector;

namespace {

// Components: zeros of both signs, a subnormal, values near overflow, inexact decimals,
// infinities and a NaN.
template <class S>
std::vector<S> components() {
    using L = std::numeric_limits<S>;
    return {S(0), -S(0), S(1), S(-1.5), S(0.1), S(1) / S(3), L::denorm_min(), L::max() / S(2), -L::max(), S(1e-20),
            S(7), S(-2.25), L::infinity(), S(3), L::quiet_NaN(), S(0.7), S(-0.3), S(5e3)};
}

template <class V, class M, class S, int N>
struct family {
    using vec = V;
    using mat = M;
    using scalar = S;
    static constexpr int n = N;
    static V vector_at(const std::vector<S>& c, std::size_t k) {
        V v;
        for (int i = 0; i < N; ++i) v[i] = c[(k + i) % c.size()];
        return v;
    }
    static M matrix_at(const std::vector<S>& c, std::size_t k) {
        M a;
        for (int i = 0; i < N * N; ++i) a[i] = c[(k + 3 * i) % c.size()];
        return a;
    }
};

template <class V>
bool same_bits(const V& a, const V& b, int n) {
    for (int i = 0; i < n; ++i)
        if (bits(a[i]) != bits(b[i])) return false;
    return true;
}

// The prefixed functions of each family, for the comparison.
double pdot(cuvect2 a, cuvect2 b) { return cuvect2_dot(a, b); }
float pdot(cuvect2f a, cuvect2f b) { return cuvect2f_dot(a, b); }
double pdot(cuvect3 a, cuvect3 b) { return cuvect3_dot(a, b); }
float pdot(cuvect3f a, cuvect3f b) { return cuvect3f_dot(a, b); }
double pdot(cuvect4 a, cuvect4 b) { return cuvect4_dot(a, b); }
float pdot(cuvect4f a, cuvect4f b) { return cuvect4f_dot(a, b); }
double pnorm(cuvect2 a) { return cuvect2_norm(a); }
float pnorm(cuvect2f a) { return cuvect2f_norm(a); }
double pnorm(cuvect3 a) { return cuvect3_norm(a); }
float pnorm(cuvect3f a) { return cuvect3f_norm(a); }
double pnorm(cuvect4 a) { return cuvect4_norm(a); }
float pnorm(cuvect4f a) { return cuvect4f_norm(a); }
cuvect2 pnormalize(cuvect2 a) { return cuvect2_normalize(a); }
cuvect2f pnormalize(cuvect2f a) { return cuvect2f_normalize(a); }
cuvect3 pnormalize(cuvect3 a) { return cuvect3_normalize(a); }
cuvect3f pnormalize(cuvect3f a) { return cuvect3f_normalize(a); }
cuvect4 pnormalize(cuvect4 a) { return cuvect4_normalize(a); }
cuvect4f pnormalize(cuvect4f a) { return cuvect4f_normalize(a); }
double pcross(cuvect2 a, cuvect2 b) { return cuvect2_cross(a, b); }
float pcross(cuvect2f a, cuvect2f b) { return cuvect2f_cross(a, b); }
cuvect3 pcross(cuvect3 a, cuvect3 b) { return cuvect3_cross(a, b); }
cuvect3f pcross(cuvect3f a, cuvect3f b) { return cuvect3f_cross(a, b); }

template <class F>
class ValueOps : public ::testing::Test {};
using Families = ::testing::Types<family<cuvect2, cumat2, double, 2>, family<cuvect2f, cumat2f, float, 2>,
                                  family<cuvect3, cumat3, double, 3>, family<cuvect3f, cumat3f, float, 3>,
                                  family<cuvect4, cumat4, double, 4>, family<cuvect4f, cumat4f, float, 4>>;
TYPED_TEST_SUITE(ValueOps, Families);

TYPED_TEST(ValueOps, UnprefixedNamesGiveThePrefixedBits) {
    using F = TypeParam;
    const auto c = components<typename F::scalar>();
    for (std::size_t i = 0; i < c.size(); ++i) {
        for (std::size_t j = 0; j < c.size(); j += 5) {
            const auto a = F::vector_at(c, i), b = F::vector_at(c, j);
            EXPECT_EQ(bits(dot(a, b)), bits(pdot(a, b))) << i << ", " << j;
            if constexpr (F::n == 2) {
                EXPECT_EQ(bits(cross(a, b)), bits(pcross(a, b))) << i << ", " << j;
            } else if constexpr (F::n == 3) {
                EXPECT_TRUE(same_bits(cross(a, b), pcross(a, b), 3)) << i << ", " << j;
            }
        }
        const auto a = F::vector_at(c, i);
        EXPECT_EQ(bits(norm(a)), bits(pnorm(a))) << i;
        EXPECT_TRUE(same_bits(normalize(a), pnormalize(a), F::n)) << i;
    }
}

TYPED_TEST(ValueOps, ScalarOnTheLeftGivesTheSameBits) {
    using F = TypeParam;
    const auto c = components<typename F::scalar>();
    for (std::size_t i = 0; i < c.size(); ++i) {
        for (const auto s : c) {
            const auto v = F::vector_at(c, i);
            EXPECT_TRUE(same_bits(s * v, v * s, F::n)) << i << " " << s;
            const auto m = F::matrix_at(c, i);
            EXPECT_TRUE(same_bits(s * m, m * s, F::n * F::n)) << i << " " << s;
        }
    }
    // An integer scalar converts as it does on the right.
    const auto v = F::vector_at(c, 2);
    EXPECT_TRUE(same_bits(2 * v, v * 2, F::n));
}

TYPED_TEST(ValueOps, ComparisonIsExact) {
    using F = TypeParam;
    using S = typename F::scalar;
    const auto c = components<S>();
    for (std::size_t i = 0; i < c.size(); ++i) {
        const auto v = F::vector_at(c, i);
        bool has_nan = false;
        for (int k = 0; k < F::n; ++k) has_nan = has_nan || v[k] != v[k];
        EXPECT_EQ(v == v, !has_nan) << i;
        EXPECT_EQ(v != v, has_nan) << i;
        for (int k = 0; k < F::n; ++k) {  // any one component changed, even by one ulp
            auto w = v;
            w[k] = std::nextafter(w[k], S(1e30));
            EXPECT_FALSE(w == v) << i << " component " << k;
            EXPECT_TRUE(w != v) << i << " component " << k;
        }
        const auto m = F::matrix_at(c, i);
        bool m_nan = false;
        for (int k = 0; k < F::n * F::n; ++k) m_nan = m_nan || m[k] != m[k];
        EXPECT_EQ(m == m, !m_nan) << i;
        auto m2 = m;
        m2[F::n * F::n - 1] = std::nextafter(m2[F::n * F::n - 1], S(1e30));
        EXPECT_TRUE(m2 != m) << i;
    }
    typename F::vec zero, negative_zero;
    for (int k = 0; k < F::n; ++k) negative_zero[k] = -S(0);
    EXPECT_TRUE(zero == negative_zero);
}

template <class T>
std::string printed(const T& v, int precision = -1, int width = 0) {
    std::ostringstream s;
    if (precision >= 0) s << std::setprecision(precision);
    s << std::setw(width) << v;
    return s.str();
}

TEST(ValueOps, StreamOutput) {
    cumat2 m2;
    m2(0, 0) = 1, m2(0, 1) = 2, m2(1, 0) = 3, m2(1, 1) = 4;
    const cumat3 m3(1, 2, 3, 4, 5, 6, 7, 8, 9);
    cumat4f m4;
    for (int i = 0; i < 4; ++i)
        for (int j = 0; j < 4; ++j) m4(i, j) = float(4 * i + j);
    const struct {
        std::string got, want;
    } cases[] = {
        {printed(cuvect2(1, -0.5)), "(1, -0.5)"},
        {printed(cuvect2f(0.25f, 3)), "(0.25, 3)"},
        {printed(cuvect3(1.0 / 3, 2, -0.0), 3), "(0.333, 2, -0)"},
        {printed(cuvect3f(1e30f, std::numeric_limits<float>::infinity(), 0)), "(1e+30, inf, 0)"},
        {printed(cuvect4(1, 2, 3, 4), -1, 16), "    (1, 2, 3, 4)"},  // the width is the whole text's
        {printed(cuvect4f(0.5f, 0, 0, -1)), "(0.5, 0, 0, -1)"},
        {printed(m2), "[[1, 2], [3, 4]]"},  // row by row
        {printed(cumat2f(1, 2, 3, 4)), "[[1, 2], [3, 4]]"},
        {printed(m3), "[[1, 2, 3], [4, 5, 6], [7, 8, 9]]"},
        {printed(cumat3f(1, 0, 0, 0, 1, 0, 0, 0, 1)), "[[1, 0, 0], [0, 1, 0], [0, 0, 1]]"},
        {printed(cumat4()), "[[0, 0, 0, 0], [0, 0, 0, 0], [0, 0, 0, 0], [0, 0, 0, 0]]"},
        {printed(m4), "[[0, 1, 2, 3], [4, 5, 6, 7], [8, 9, 10, 11], [12, 13, 14, 15]]"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

// The operators in device code: the same results as on the host.
__global__ void value_ops_kernel(cuvect3* out, bool* equal, cuvect3 a, cuvect3 b) {
    out[0] = 2.0 * a;
    out[1] = normalize(cross(a, b)) * dot(a, b);
    out[2] = cuvect3(norm(a), 0, 0);
    *equal = (out[0] == a * 2.0) && (a != b);
}

TEST(ValueOps, InAKernel) {
    const cuvect3 a(1, 2, 3), b(-0.5, 4, 0.25);
    device_vector<cuvect3> out(3);
    device_vector<bool> equal(1);
    ASSERT_NE(out.ptr, nullptr);
    ASSERT_NE(equal.ptr, nullptr);
    launch(value_ops_kernel, 1, 1, out.ptr, equal.ptr, a, b);
    cuvect3 got[3];
    bool eq = false;
    ASSERT_EQ(cudaMemcpy(got, out.ptr, sizeof got, cudaMemcpyDeviceToHost), cudaSuccess);
    ASSERT_EQ(cudaMemcpy(&eq, equal.ptr, sizeof eq, cudaMemcpyDeviceToHost), cudaSuccess);
    EXPECT_TRUE(eq);
    EXPECT_TRUE(got[0] == a * 2.0);
#if !QUVCUDA_BACKEND_CUDA  // a GPU may fuse the products of the cross and dot products
    EXPECT_TRUE(same_bits(got[1], cuvect3_normalize(cuvect3_cross(a, b)) * cuvect3_dot(a, b), 3));
    EXPECT_EQ(bits(got[2][0]), bits(cuvect3_norm(a)));
#endif
}

}  // namespace
