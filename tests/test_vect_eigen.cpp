// SPDX-License-Identifier: Apache-2.0
// Property checks of the matrix inverses against Eigen on random well-conditioned matrices
// (diagonally dominant: 3 on the diagonal plus uniform noise in [-1, 1]). Plain C++: the
// value types are host code here.
#include <gtest/gtest.h>

#include <quvcuda/cuvect3.hpp>
#include <quvcuda/cuvect3f.hpp>
#include <quvcuda/cuvect4.hpp>
#include <quvcuda/cuvect4f.hpp>

#include <Eigen/Dense>

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>

using namespace quvcuda;

namespace {

template <class R, int N>
Eigen::Matrix<R, N, N> random_matrix(std::mt19937& g) {
    std::uniform_real_distribution<double> u(-1, 1);
    Eigen::Matrix<R, N, N> m;
    for (int i = 0; i < N; ++i)
        for (int j = 0; j < N; ++j) m(i, j) = static_cast<R>((i == j ? 3.0 : 0.0) + u(g));
    return m;
}

// Largest |M inv - I| and largest |inv - Eigen's inverse|, over many matrices, in epsilons.
struct errors {
    double identity = 0, vs_eigen = 0, raw_vs_class = 0;
};

template <class R, class M>
errors inverse3_errors() {
    std::mt19937 g(12345);
    errors e;
    const double eps = std::numeric_limits<R>::epsilon();
    for (int n = 0; n < 2000; ++n) {
        Eigen::Matrix<R, 3, 3> em = random_matrix<R, 3>(g);
        M m;
        for (int k = 0; k < 9; ++k) m[k] = em.data()[k];  // both column-major
        M inv = m.inverse();
        R raw[9];
        mat3f_copy(raw, m.data());
        mat3f_inverse(raw);
        Eigen::Matrix<R, 3, 3> ref = em.inverse();
        M prod = m * inv;
        for (int i = 0; i < 3; ++i)
            for (int j = 0; j < 3; ++j) {
                e.identity = std::max(e.identity, std::abs(prod(i, j) - (i == j ? R(1) : R(0))) / eps);
                e.vs_eigen = std::max(e.vs_eigen, std::abs(inv(i, j) - ref(i, j)) / eps);
                e.raw_vs_class = std::max(e.raw_vs_class, std::abs(raw[i + 3 * j] - inv(i, j)) / eps);
            }
    }
    return e;
}

}  // namespace

TEST(InverseProperty, ThreeByThree) {
    // Measured here: |M inv - I| at most 3 eps, our inverse within 2 eps of Eigen's, and the
    // raw routine within 0.75 eps of the class inverse (its determinant subtracts its terms in
    // another order). The bounds leave room for other compilers.
    const errors all[2] = {inverse3_errors<double, cumat3>(), inverse3_errors<float, cumat3f>()};
    for (int p = 0; p < 2; ++p) {
        const errors& e = all[p];
        const std::string tag = p == 0 ? "double_" : "float_";
        EXPECT_LE(e.identity, 8.0);
        EXPECT_LE(e.vs_eigen, 8.0);
        EXPECT_LE(e.raw_vs_class, 4.0);
        ::testing::Test::RecordProperty(tag + "identity_eps", std::to_string(e.identity));
        ::testing::Test::RecordProperty(tag + "vs_eigen_eps", std::to_string(e.vs_eigen));
    }
}

namespace {
template <class R, class M>
errors inverse4_errors() {
    std::mt19937 g(777);
    errors e;
    const double eps = std::numeric_limits<R>::epsilon();
    for (int n = 0; n < 2000; ++n) {
        Eigen::Matrix<R, 4, 4> em = random_matrix<R, 4>(g);
        M m;
        for (int k = 0; k < 16; ++k) m[k] = em.data()[k];
        M inv = minverse(m);
        Eigen::Matrix<R, 4, 4> ref = em.inverse();
        M prod = m * inv;
        for (int i = 0; i < 4; ++i)
            for (int j = 0; j < 4; ++j) {
                e.identity = std::max(e.identity, std::abs(prod(i, j) - (i == j ? R(1) : R(0))) / eps);
                e.vs_eigen = std::max(e.vs_eigen, std::abs(inv(i, j) - ref(i, j)) / eps);
            }
    }
    return e;
}
}  // namespace

TEST(InverseProperty, FourByFour) {
    // Measured here: |M minverse(M) - I| at most 3 eps and minverse within 2 eps of Eigen's
    // inverse, in both precisions; the bounds leave room for other compilers.
    const errors all[2] = {inverse4_errors<double, cumat4>(), inverse4_errors<float, cumat4f>()};
    for (int p = 0; p < 2; ++p) {
        const errors& e = all[p];
        const std::string tag = p == 0 ? "double_" : "float_";
        EXPECT_LE(e.identity, 10.0);
        EXPECT_LE(e.vs_eigen, 10.0);
        ::testing::Test::RecordProperty(tag + "identity_eps", std::to_string(e.identity));
        ::testing::Test::RecordProperty(tag + "vs_eigen_eps", std::to_string(e.vs_eigen));
    }
}
