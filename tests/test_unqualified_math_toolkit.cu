// SPDX-License-Identifier: Apache-2.0
// What unqualified min and max mean in a .cu file that includes <cuda_runtime.h>: the
// toolkit's global overloads, on both backends (under nvcc from the toolkit, on the host
// backend from the runtime's header of that name), and with `using namespace quvcuda` the
// library's floating-point ones meeting them as under nvcc (test_unqualified_math.cu pins
// the other case, a file without <cuda_runtime.h>). The static_asserts are checked by both
// compilers.
#include <cuda_runtime.h>

#include "helpers.hpp"

#include <quvcuda/quvcumath.hpp>

#include <cmath>
#include <limits>
#include <type_traits>
#include <utility>

using namespace quvcuda;

namespace {

template <class A, class B, class = void>
struct min_compiles : std::false_type {};
template <class A, class B>
struct min_compiles<A, B, std::void_t<decltype(min(std::declval<A>(), std::declval<B>()))>> : std::true_type {};
template <class A, class B, class = void>
struct max_compiles : std::false_type {};
template <class A, class B>
struct max_compiles<A, B, std::void_t<decltype(max(std::declval<A>(), std::declval<B>()))>> : std::true_type {};

// The floating-point calls are ambiguous between the library's and the toolkit's.
static_assert(!min_compiles<double, double>::value && !max_compiles<double, double>::value, "min/max(double, double)");
static_assert(!min_compiles<float, float>::value && !max_compiles<float, float>::value, "min/max(float, float)");
static_assert(!min_compiles<float, double>::value && !max_compiles<double, float>::value, "mixed precisions");
// The integer calls are the toolkit's (a non-template beats the library's template), with its
// result types: a signed and an unsigned value of one width give the unsigned type.
template <class A, class B, class R>
constexpr bool gives = std::is_same_v<decltype(min(std::declval<A>(), std::declval<B>())), R> &&
                       std::is_same_v<decltype(max(std::declval<A>(), std::declval<B>())), R>;
static_assert(gives<int, int, int>, "int");
static_assert(gives<unsigned, unsigned, unsigned>, "unsigned");
static_assert(gives<int, unsigned, unsigned> && gives<unsigned, int, unsigned>, "int with unsigned");
static_assert(gives<long, long, long> && gives<unsigned long, unsigned long, unsigned long>, "long");
static_assert(gives<long, unsigned long, unsigned long> && gives<unsigned long, long, unsigned long>, "long mixed");
static_assert(gives<long long, long long, long long>, "long long");
static_assert(gives<long long, unsigned long long, unsigned long long>, "long long mixed");
static_assert(gives<unsigned long long, long long, unsigned long long>, "long long mixed");

// The calls in device code.
QUVCU_KERNEL void integer_minmax_kf(long long* out) {
    out[0] = min(-3, 2);
    out[1] = max(-3, 2);
    out[2] = static_cast<long long>(min(-1, 1u));  // -1 as unsigned: the largest
    out[3] = static_cast<long long>(max(-1, 1u));
    out[4] = min(-5000000000LL, 3LL);
    out[5] = static_cast<long long>(max(-1LL, 1ULL) == ~0ULL);
    out[6] = static_cast<long long>(umin(7u, 4u) + umax(7u, 4u));
    out[7] = llmax(-2LL, -9LL) + llmin(-2LL, -9LL);
    // The floating-point ones, named with :: past the library's.
    out[8] = static_cast<long long>(::min(2.5, 1.5) * 2);
    out[9] = static_cast<long long>(::max(1.5f, 2.5) * 2);
}

}  // namespace

TEST(UnqualifiedMathWithTheRuntimeHeader, IntegerMinAndMaxAreTheToolkits) {
    qtest::device_vector<long long> out(10);
    launch(integer_minmax_kf, 1, 1, out.ptr);
    ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
    const std::vector<long long> want = {-3, 2, 1, static_cast<long long>(std::numeric_limits<unsigned>::max()),
                                         -5000000000LL, 1, 11, -11, 3, 5};
    EXPECT_EQ(out.download(), want);
}
