// SPDX-License-Identifier: Apache-2.0
// What unqualified min, max and fabs mean in a user's source that says
// `using namespace quvcuda`. Under nvcc the toolkit declares its own global ::min / ::max
// (with fmin's treatment of signed zeros) and ::fabs(float) (|x|, so fabs(-0.0f) = +0):
// there the library makes the floating-point calls ambiguous, so they do not compile, and
// the library's helpers are reached by writing quvcuda::min. Compiled as C++ (host backend),
// unqualified min and max are the library's. The static_asserts are the test: nvcc checks
// them when the cuda backend builds this file.
#include "helpers.hpp"

#include <quvcuda/quvcumath.hpp>

#include <math.h>

#include <type_traits>
#include <utility>

using namespace quvcuda;

namespace {

// Whether the unqualified call compiles (an ambiguous call is a substitution failure).
template <class A, class B, class = void>
struct min_compiles : std::false_type {};
template <class A, class B>
struct min_compiles<A, B, std::void_t<decltype(min(std::declval<A>(), std::declval<B>()))>> : std::true_type {};
template <class A, class B, class = void>
struct max_compiles : std::false_type {};
template <class A, class B>
struct max_compiles<A, B, std::void_t<decltype(max(std::declval<A>(), std::declval<B>()))>> : std::true_type {};
template <class A, class = void>
struct fabs_compiles : std::false_type {};
template <class A>
struct fabs_compiles<A, std::void_t<decltype(fabs(std::declval<A>()))>> : std::true_type {};

#if defined(__CUDACC__)
constexpr bool library_wins_unqualified = false;  // nvcc: ambiguous with the toolkit's ::min
#else
constexpr bool library_wins_unqualified = true;   // C++: no other min in the global namespace
#endif

static_assert(min_compiles<double, double>::value == library_wins_unqualified, "unqualified min(double, double)");
static_assert(min_compiles<float, float>::value == library_wins_unqualified, "unqualified min(float, float)");
static_assert(max_compiles<double, double>::value == library_wins_unqualified, "unqualified max(double, double)");
static_assert(max_compiles<float, float>::value == library_wins_unqualified, "unqualified max(float, float)");
// Mixed precisions never compile: the library refuses them, and under nvcc they would
// otherwise go to the toolkit's min(float, double).
static_assert(!min_compiles<float, double>::value && !min_compiles<double, float>::value, "mixed min");
static_assert(!max_compiles<float, double>::value && !max_compiles<double, float>::value, "mixed max");
// The single-precision fabs meets the C++ library's ::fabs(float) on both backends: an
// unqualified call is ambiguous; quvcuda::fabs keeps the sign of -0.0f.
static_assert(!fabs_compiles<float>::value, "unqualified fabs(float)");
// For integers both candidates give the same value; unqualified calls stay allowed.
static_assert(min_compiles<int, int>::value && max_compiles<int, int>::value, "integer min/max");

// The qualified calls are the library's on every backend, host and device.
QUVCU_KERNEL void qualified_kf(double* d, float* f) {
    d[0] = quvcuda::min(0.0, -0.0);
    d[1] = quvcuda::min(-0.0, 0.0);
    d[2] = quvcuda::max(0.0, -0.0);
    d[3] = quvcuda::min<double>(quvcuda::nan, 1.0);
    f[0] = quvcuda::fabs(-0.0f);
    f[1] = quvcuda::max(0.0f, -0.0f);
}

}  // namespace

TEST(UnqualifiedMath, QualifiedCallsKeepTheLibrarysSignedZeros) {
    qtest::device_vector<double> d(4);
    qtest::device_vector<float> f(2);
    launch(qualified_kf, 1, 1, d.ptr, f.ptr);
    ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
    auto hd = d.download();
    auto hf = f.download();
    EXPECT_EQ(qtest::bits(hd[0]), qtest::bits(0.0));
    EXPECT_EQ(qtest::bits(hd[1]), qtest::bits(-0.0));
    EXPECT_EQ(qtest::bits(hd[2]), qtest::bits(-0.0));
    EXPECT_EQ(hd[3], 1.0);
    EXPECT_EQ(qtest::bits(hf[0]), qtest::bits(-0.0f));
    EXPECT_EQ(qtest::bits(hf[1]), qtest::bits(-0.0f));
}

#if !defined(__CUDACC__)
TEST(UnqualifiedMath, UnqualifiedCallsInCppAreTheLibrarys) {
    EXPECT_EQ(qtest::bits(min(0.0, -0.0)), qtest::bits(0.0));
    EXPECT_EQ(qtest::bits(min(-0.0, 0.0)), qtest::bits(-0.0));
    EXPECT_EQ(qtest::bits(max(0.0f, -0.0f)), qtest::bits(-0.0f));
    EXPECT_EQ(qtest::bits(max(-0.0f, 0.0f)), qtest::bits(0.0f));
}
#endif
