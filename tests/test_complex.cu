// SPDX-License-Identifier: Apache-2.0
// Complex numbers in both precisions: layout, arithmetic and its special rules, exact
// comparisons, predicates, polar quantities, elementary functions (special values and
// accuracy against std::complex), the device path and the self-test reports.
#include "helpers.hpp"

#include <quvcuda/quvcu_comp128.hpp>
#include <quvcuda/quvcu_comp64.hpp>

#include <cmath>
#include <complex>
#include <limits>

using namespace quvcuda::cmp;

namespace {

template <class C>
struct suite : ::testing::Test {};
using types = ::testing::Types<cucomp128, cucomp64>;
TYPED_TEST_SUITE(suite, types);

template <class C>
using part_t = decltype(C().r);

template <class C>
C mk(double a, double b) {
    return C::make(static_cast<part_t<C>>(a), static_cast<part_t<C>>(b));
}

// Same value in both parts (NaN equal to NaN, signs of zero compared).
template <class C>
::testing::AssertionResult same(C got, double r, double i) {
    using R = part_t<C>;
    auto eq = [](R g, R w) { return (g != g && w != w) || qtest::bits(g) == qtest::bits(w); };
    if (eq(got.r, static_cast<R>(r)) && eq(got.i, static_cast<R>(i))) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "got (" << got.r << ", " << got.i << "), want (" << r << ", " << i << ")";
}

const double NaN = std::numeric_limits<double>::quiet_NaN();
const double Inf = std::numeric_limits<double>::infinity();

}  // namespace

TYPED_TEST(suite, IndexAccessAndAssignment) {
    using C = TypeParam;
    using R = part_t<C>;
    C a = mk<C>(3, 4);
    const C& ca = a;
    EXPECT_EQ(ca[0], 3);
    for (int k : {1, 2, -1, 100}) EXPECT_EQ(ca[k], 4);
    int zero = 0, one = 1;
    a[zero] = 7;
    a[one] = 8;
    EXPECT_TRUE(same(a, 7, 8));
    R x = 2.5f;
    C b;
    b = x;
    EXPECT_TRUE(same(b, 2.5, 0));
    b = a;
    EXPECT_TRUE(same(b, 7, 8));
    C c(R(5));
    EXPECT_TRUE(same(c, 5, 0));
    EXPECT_TRUE(same(C(), 0, 0));
}

TYPED_TEST(suite, ArithmeticAndDivisionRules) {
    using C = TypeParam;
    using R = part_t<C>;
    EXPECT_TRUE(same(mk<C>(1, 1) / mk<C>(1, -1), 0, 1));
    EXPECT_TRUE(same(mk<C>(1, 1) * mk<C>(1, -1), 2, 0));
    EXPECT_TRUE(same(mk<C>(1, 2) + mk<C>(3, -5), 4, -3));
    EXPECT_TRUE(same(mk<C>(1, 2) - mk<C>(3, -5), -2, 7));
    struct row {
        double ar, ai, br, bi, r, i;
    } rows[] = {
        {3, 4, 0, 0, Inf, Inf},  {0, 0, 0, 0, Inf, Inf}, {3, 4, NaN, 1, Inf, Inf}, {3, 4, 1, NaN, Inf, Inf},
        {NaN, 1, 1, 0, NaN, NaN}, {6, 8, 2, 0, 3, 4},      {1, 0, 0, 1, 0, -1},
    };
    for (const row& t : rows) EXPECT_TRUE(same(mk<C>(t.ar, t.ai) / mk<C>(t.br, t.bi), t.r, t.i)) << t.br << "," << t.bi;
    // Real operands act on the real part (+, -) or both parts (*, /).
    C a = mk<C>(3, -4);
    EXPECT_TRUE(same(a + R(2), 5, -4));
    EXPECT_TRUE(same(a - R(2), 1, -4));
    EXPECT_TRUE(same(a * R(2), 6, -8));
    EXPECT_TRUE(same(a / R(2), 1.5, -2));
    EXPECT_TRUE(same(a / R(0), Inf, Inf));
    EXPECT_TRUE(same(a / R(-0.0), Inf, Inf));
    EXPECT_TRUE(same(a / static_cast<R>(NaN), NaN, NaN));
    // Unscaled division: tiny divisors underflow to a zero magnitude.
    R tiny = std::is_same<R, double>::value ? R(1e-170) : R(1e-25);
    EXPECT_TRUE(same(a / mk<C>(tiny, tiny), Inf, Inf));
    EXPECT_TRUE(same(-mk<C>(0, 0), -0.0, -0.0));
    EXPECT_TRUE(same(conj(mk<C>(1, 2)), 1, -2));
    EXPECT_TRUE(same(mk<C>(1, 0).conj(), 1, -0.0));
}

TYPED_TEST(suite, ComparisonsAreExactAndLexicographic) {
    using C = TypeParam;
    EXPECT_TRUE(mk<C>(1, 5) < mk<C>(2, 0));
    EXPECT_TRUE(mk<C>(1, 2) < mk<C>(1, 3));
    EXPECT_FALSE(mk<C>(1, 3) > mk<C>(1, 3));
    EXPECT_TRUE(mk<C>(1, 3) >= mk<C>(1, 3));
    EXPECT_TRUE(mk<C>(1, 3) <= mk<C>(1, 3));
    EXPECT_TRUE(mk<C>(2, -9) > mk<C>(1, 9));
    EXPECT_TRUE(mk<C>(0.0, 0) == mk<C>(-0.0, 0));
    for (C n : {mk<C>(NaN, 1), mk<C>(1, NaN)}) {
        C o = mk<C>(1, 1);
        EXPECT_FALSE(n == n);
        EXPECT_TRUE(n != n);
        EXPECT_FALSE(n < o || n > o || n <= o || n >= o || o < n || o > n);
    }
    // The real parts decide first, even beside a NaN imaginary part.
    EXPECT_TRUE(mk<C>(1, NaN) < mk<C>(2, 0) && mk<C>(2, 0) > mk<C>(1, NaN) && mk<C>(1, NaN) <= mk<C>(2, 0));
    EXPECT_FALSE(mk<C>(NaN, 0) < mk<C>(2, 0) || mk<C>(2, 0) > mk<C>(NaN, 0));
}

TYPED_TEST(suite, PredicatesAreExact) {
    using C = TypeParam;
    struct row {
        double r, i;
        bool nan, inf, real, imag, zero;
    } rows[] = {
        {0, 0, false, false, true, true, true},     {3, -0.0, false, false, true, false, false},
        {-0.0, 0, false, false, true, true, true},  {0, 2, false, false, false, true, false},
        {NaN, 0, true, false, true, false, false},  {1, -Inf, false, true, false, false, false},
        {Inf, NaN, true, true, false, false, false}, {1e-30, 0, false, false, true, false, false},
    };
    for (const row& t : rows) {
        C z = mk<C>(t.r, t.i);
        EXPECT_EQ(z.isnan(), t.nan) << t.r << "," << t.i;
        EXPECT_EQ(z.isinf(), t.inf) << t.r << "," << t.i;
        EXPECT_EQ(z.isreal(), t.real) << t.r << "," << t.i;
        EXPECT_EQ(z.isimag(), t.imag) << t.r << "," << t.i;
        EXPECT_EQ(z.iszero(), t.zero) << t.r << "," << t.i;
    }
}

TYPED_TEST(suite, ArgumentOfTheCompassPointsAndMagnitude) {
    using C = TypeParam;
    using R = part_t<C>;
    const double p = quvcuda::pi;
    struct row {
        double r, i, arg;
    } rows[] = {
        {1, 0, 0},          {1, 1, std::atan2(1.0, 1.0)}, {0, 1, std::atan2(1.0, 0.0)},
        {-1, 1, std::atan2(1.0, -1.0)}, {-1, 0, std::atan2(0.0, -1.0)}, {-1, -1, std::atan2(-1.0, -1.0) + 2 * p},
        {0, -1, std::atan2(-1.0, 0.0) + 2 * p}, {1, -1, std::atan2(-1.0, 1.0) + 2 * p}, {0, 0, 0}, {NaN, 1, 0},
    };
    for (const row& t : rows) {
        C z = mk<C>(t.r, t.i);
        EXPECT_EQ(z.arg(), static_cast<R>(t.arg)) << t.r << "," << t.i;
        EXPECT_EQ(arg(z), z.arg());
        EXPECT_GE(z.arg(), R(0));
        EXPECT_LT(z.arg(), static_cast<R>(2 * p) + R(1e-6));
    }
    EXPECT_NEAR(static_cast<double>(mk<C>(1, -1).arg()), 7 * p / 4, 1e-6);
    EXPECT_EQ(abs(mk<C>(3, 4)), R(5));
    EXPECT_EQ(mk<C>(3, 4).mag(), R(5));
    EXPECT_EQ(real(mk<C>(3, 4)), R(3));
    EXPECT_EQ(imag(mk<C>(3, 4)), R(4));
    R big = std::is_same<R, double>::value ? R(3e200) : R(3e30);
    EXPECT_TRUE(std::isinf(mk<C>(big, big).mag()));
}

TEST(Complex, PrecisionSpecificArgumentRules) {
    // cucomp64 forms its argument in double, so tiny parts still give pi/4; cucomp128's
    // squares underflow.
    EXPECT_FLOAT_EQ(dtocomp64(1e-30f, 1e-30f).arg(), static_cast<float>(quvcuda::pi / 4));
    EXPECT_EQ(dtocomp(1e-170, 1e-170).arg(), 0.0);
    EXPECT_EQ(dtocomp64(1.0f, -1e-9f).arg(), 6.2831855f);  // just below 2 pi rounds up in float
}

TYPED_TEST(suite, ElementaryFunctionSpecialValues) {
    using C = TypeParam;
    using R = part_t<C>;
    const bool dbl = std::is_same<R, double>::value;
    const double big = dbl ? 800 : 100;  // beyond the exponential's overflow
    EXPECT_TRUE(same(exp(mk<C>(0, 0)), 1, 0));
    C e = exp(mk<C>(0, quvcuda::pi));
    EXPECT_NEAR(e.r, -1, 1e-6);
    EXPECT_NEAR(e.i, 0, dbl ? 1e-15 : 1e-6);
    EXPECT_TRUE(same(exp(mk<C>(big, 0)), Inf, NaN));
    EXPECT_TRUE(same(cosh(mk<C>(big, 0)), NaN, NaN));
    EXPECT_TRUE(same(sinh(mk<C>(big, 0)), NaN, NaN));
    EXPECT_TRUE(same(sin(mk<C>(0, big)), NaN, NaN));
    EXPECT_TRUE(same(tan(mk<C>(0, big)), Inf, Inf));
    EXPECT_TRUE(same(tanh(mk<C>(big, 0)), Inf, Inf));
    EXPECT_TRUE(same(sin(mk<C>(0, 1e-20)), 0, 0));
    EXPECT_TRUE(same(log(mk<C>(1, 0)), 0, 0));
    EXPECT_TRUE(same(log(mk<C>(0, 0)), -Inf, 0));
    EXPECT_TRUE(same(log(mk<C>(-1, 0)), 0, static_cast<R>(std::atan2(0.0, -1.0))));  // the arc tangent's pi
    EXPECT_NEAR(log(mk<C>(0, -1)).i, 3 * quvcuda::pi / 2, 1e-6);
    EXPECT_TRUE(same(pow(mk<C>(0, 0), mk<C>(2, 3)), 0, 0));
    EXPECT_TRUE(same(pow(mk<C>(0, 0), mk<C>(0, 0)), 0, 0));
    EXPECT_TRUE(same(pow(mk<C>(NaN, 0), mk<C>(1, 0)), 0, 0));
    C p = pow(mk<C>(2, 0), mk<C>(2, 0));
    EXPECT_NEAR(p.r, 4, 1e-5);
    EXPECT_NEAR(p.i, 0, 1e-5);
    C ii = pow(mk<C>(0, 1), mk<C>(0, 1));
    EXPECT_NEAR(ii.r, std::exp(-quvcuda::pi / 2), 1e-6);
    EXPECT_NEAR(ii.i, 0, 1e-6);
    C h = pow(mk<C>(-1, 0), mk<C>(0.5, 0));
    EXPECT_NEAR(h.r, 0, dbl ? 1e-15 : 1e-6);
    EXPECT_NEAR(h.i, 1, 1e-6);
}

TYPED_TEST(suite, PowTakesARealBaseOrExponent) {
    using C = TypeParam;
    using R = part_t<C>;
    const C z = mk<C>(1.5, -0.5);
    struct row {
        C got, want;
    } rows[] = {
        {pow(z, R(2)), pow(z, mk<C>(2, 0))},
        {pow(z, 2), pow(z, mk<C>(2, 0))},
        {pow(R(2), z), pow(mk<C>(2, 0), z)},
        {quvcuda::cmp::pow(z, R(0.5)), pow(z, mk<C>(0.5, 0))},
        {pow(C(), R(3)), C()},
    };
    for (const row& t : rows) EXPECT_TRUE(same(t.got, t.want.r, t.want.i));
}

namespace {
// Largest error of f against std::complex g over a grid, in units of the type's epsilon,
// relative to max(|reference|, 1).
template <class C, class F, class G>
double worst_error(F f, G g, bool skip_origin) {
    using R = part_t<C>;
    double worst = 0;
    for (int a = -12; a <= 12; ++a) {
        for (int b = -12; b <= 12; ++b) {
            if (skip_origin && a == 0 && b == 0) continue;
            double x = a * 0.25 + 0.03, y = b * 0.25 - 0.07;
            C z = mk<C>(x, y);
            std::complex<R> w(static_cast<R>(x), static_cast<R>(y));
            C got = f(z);
            std::complex<double> want(g(w));
            double scale = std::max(std::abs(want), 1.0);
            double err = std::abs(std::complex<double>(got.r, got.i) - want) / scale;
            worst = std::max(worst, err / std::numeric_limits<R>::epsilon());
        }
    }
    return worst;
}
}  // namespace

TYPED_TEST(suite, AccuracyAgainstStdComplex) {
    using C = TypeParam;
    using R = part_t<C>;
    using S = std::complex<R>;
    const R two_pi = static_cast<R>(2 * quvcuda::pi);
    // std::log with its branch moved to ours: imaginary part in [0, 2 pi).
    auto log_ours = [&](S w) {
        S l = std::log(w);
        return l.imag() < 0 ? S(l.real(), l.imag() + two_pi) : l;
    };
    struct row {
        const char* name;
        double err;
    } rows[] = {
        {"exp", worst_error<C>([](C z) { return exp(z); }, [](S w) { return std::exp(w); }, false)},
        {"log", worst_error<C>([](C z) { return log(z); }, log_ours, true)},
        // the same branch of the logarithm on both sides: exp(w log z)
        {"pow", worst_error<C>([](C z) { return pow(z, mk<C>(0.7, -0.3)); },
                               [&](S w) { return std::exp(S(R(0.7), R(-0.3)) * log_ours(w)); }, true)},
        {"sin", worst_error<C>([](C z) { return sin(z); }, [](S w) { return std::sin(w); }, false)},
        {"cos", worst_error<C>([](C z) { return cos(z); }, [](S w) { return std::cos(w); }, false)},
        {"tan", worst_error<C>([](C z) { return tan(z); }, [](S w) { return std::tan(w); }, false)},
        {"sinh", worst_error<C>([](C z) { return sinh(z); }, [](S w) { return std::sinh(w); }, false)},
        {"cosh", worst_error<C>([](C z) { return cosh(z); }, [](S w) { return std::cosh(w); }, false)},
        {"tanh", worst_error<C>([](C z) { return tanh(z); }, [](S w) { return std::tanh(w); }, false)},
    };
    // Measured on this grid (relative to max(|f|, 1)): at most 3.9 epsilon for every function
    // but pow (3.0 in double, 5.1 in float); the bound leaves some room for other libm builds.
    for (const row& r : rows) {
        EXPECT_LE(r.err, 8.0) << r.name;
        ::testing::Test::RecordProperty(std::string(r.name) + "_worst_eps", std::to_string(r.err));
    }
}

namespace {
QUVCU_KERNEL void complex_kf(cucomp128* out128, cucomp64* out64) {
    cucomp128 a = dtocomp(1, 1), b = dtocomp(1, -1);
    out128[0] = a * b;
    out128[1] = a / b;
    out128[2] = exp(dtocomp(0.5, 0.25));
    out128[3] = log(dtocomp(-1, 0));
    out128[4] = dtocomp(a.mag(), a.arg());
    cucomp64 c = dtocomp64(1, 1), d = dtocomp64(1, -1);
    out64[0] = c * d;
    out64[1] = c / d;
    out64[2] = exp(dtocomp64(0.5f, 0.25f));
    out64[3] = log(dtocomp64(-1, 0));
    out64[4] = dtocomp64(c.mag(), c.arg());
}
}  // namespace

TEST(Complex, DevicePathAgreesWithTheHost) {
    qtest::device_vector<cucomp128> d128(5);
    qtest::device_vector<cucomp64> d64(5);
    quvcuda::launch(complex_kf, 1, 1, d128.ptr, d64.ptr);
    ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
    ASSERT_EQ(cudaGetLastError(), cudaSuccess);
    auto h128 = d128.download();
    auto h64 = d64.download();
    cucomp128 a = dtocomp(1, 1), b = dtocomp(1, -1);
    cucomp128 want128[5] = {a * b, a / b, exp(dtocomp(0.5, 0.25)), log(dtocomp(-1, 0)), dtocomp(a.mag(), a.arg())};
    cucomp64 c = dtocomp64(1, 1), d = dtocomp64(1, -1);
    cucomp64 want64[5] = {c * d, c / d, exp(dtocomp64(0.5f, 0.25f)), log(dtocomp64(-1, 0)), dtocomp64(c.mag(), c.arg())};
    for (int k = 0; k < 5; ++k) {
        EXPECT_NEAR(h128[k].r, want128[k].r, 1e-15) << k;
        EXPECT_NEAR(h128[k].i, want128[k].i, 1e-15) << k;
        EXPECT_NEAR(h64[k].r, want64[k].r, 1e-6f) << k;
        EXPECT_NEAR(h64[k].i, want64[k].i, 1e-6f) << k;
    }
}

namespace {
// Tables of complex values in device constant and global memory: their initialisers must be
// constant expressions, or a GPU build refuses them.
QUVCU_CONSTANT cucomp128 table128[3] = {cucomp128(), cucomp128(2.0), dtocomp(1, -1)};
QUVCU_CONSTANT cucomp64 table64[3] = {cucomp64(), cucomp64(2.0f), dtocomp64(1, -1)};
QUVCU_DEVICE cucomp128 global128;
QUVCU_DEVICE cucomp64 global64[2];
static_assert(dtocomp(1, -1).i == -1 && cucomp128(2.0).r == 2 && cucomp128().i == 0, "constant cucomp128");
static_assert(dtocomp64(1, -1).i == -1 && cucomp64(2.0f).r == 2 && cucomp64().i == 0, "constant cucomp64");

QUVCU_KERNEL void complex_tables_kf(cucomp128* out128, cucomp64* out64) {
    out128[0] = table128[0] + table128[1] * table128[2] + global128;
    out64[0] = table64[0] + table64[1] * table64[2] + global64[1];
}
}  // namespace

TEST(Complex, ValuesInitialiseDeviceTables) {
    qtest::device_vector<cucomp128> d128(1);
    qtest::device_vector<cucomp64> d64(1);
    quvcuda::launch(complex_tables_kf, 1, 1, d128.ptr, d64.ptr);
    ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
    ASSERT_EQ(cudaGetLastError(), cudaSuccess);
    EXPECT_TRUE(same(d128.download()[0], 2, -2));
    EXPECT_TRUE(same(d64.download()[0], 2, -2));
}

TEST(Complex, SelfTestReports) {
    const std::string values =
        "a=1.0000 + 1.0000i\nb=1.0000 + -1.0000i\nc=a+b: c=2.0000 + 0.0000i\nc=a-b: c=0.0000 + 2.0000i\n"
        "c=a*b: c=2.0000 + 0.0000i\nc=a/b: c=0.0000 + 1.0000i\nabs(a)=1.4142\nabs(a)=0.2500 pi\n";
    EXPECT_EQ(qtest::capture_stdout([] { test_cucomp128_1(); }),
              "sizeof double=64\nsizeof double=64\nsizeof complex=128\nsizeof cucomp128=128\n" + values);
    EXPECT_EQ(qtest::capture_stdout([] { test_cucomp64_1(); }),
              "sizeof double=32\nsizeof double=64\nsizeof complex=64\nsizeof cucomp128=64\n" + values);
}
