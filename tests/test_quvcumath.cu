// SPDX-License-Identifier: Apache-2.0
// Scalar helpers, on the host bit for bit and on the device through a kernel.
#include "helpers.hpp"

#include <quvcuda/quvcumath.hpp>

#include <climits>
#include <cmath>

using namespace quvcuda;

namespace {
const double dnan = std::numeric_limits<double>::quiet_NaN();
const float fnanv = std::numeric_limits<float>::quiet_NaN();

// Same value, NaN equal to NaN, and the same sign of zero.
::testing::AssertionResult same(double got, double want) {
    if ((std::isnan(got) && std::isnan(want)) || qtest::bits(got) == qtest::bits(want))
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "got " << got << " (bits " << std::hex << qtest::bits(got)
                                         << "), want " << want << " (bits " << qtest::bits(want) << ")";
}
}  // namespace

TEST(Math, AbsoluteValue) {
    EXPECT_TRUE(same(dabs(-0.0), -0.0));
    EXPECT_TRUE(same(dabs(-2.5), 2.5));
    EXPECT_TRUE(same(dabs(3.0), 3.0));
    EXPECT_TRUE(std::isnan(quvcuda::fabs(fnanv)));
    EXPECT_TRUE(same(quvcuda::fabs(-0.0f), -0.0f));
    EXPECT_TRUE(same(quvcuda::fabs(-1.5f), 1.5f));
}

TEST(Math, FloatingModuloFoldsIntoZeroToAbsN) {
    struct row {
        double x, n, want;
    } rows[] = {
        {-7, 3, 2}, {7, 3, 1}, {-6, 3, -0.0}, {6, 3, 0}, {7, -3, 1}, {-7, -3, 2},
        {5, 0, dnan}, {-0.5, 2, 1.5}, {dnan, 2, dnan}, {-1073741824.0, 7, 6},
    };
    for (const row& r : rows) {
        EXPECT_TRUE(same(quvcuda::mod(r.x, r.n), r.want)) << "mod(" << r.x << ", " << r.n << ")";
        EXPECT_TRUE(same(quvcuda::mod(static_cast<float>(r.x), static_cast<float>(r.n)), static_cast<float>(r.want)))
            << "float mod(" << r.x << ", " << r.n << ")";
    }
}

TEST(Math, IntegerModuloIsInZeroToAbsNAndNeverTraps) {
    struct row {
        long x, n, want;
    } rows[] = {
        {-7, 3, 2}, {7, -3, 1}, {-7, -3, 2}, {7, 3, 1}, {-6, 3, 0}, {0, -5, 0}, {5, 0, 0},
        {INT_MIN, -1, 0}, {INT_MIN, INT_MIN, 0}, {INT_MIN + 1, INT_MIN, 1}, {-1, INT_MIN, INT_MAX},
        {INT_MIN, 3, 1}, {INT_MAX, -2, 1},
    };
    for (const row& r : rows) {
        EXPECT_EQ(quvcuda::mod(static_cast<int>(r.x), static_cast<int>(r.n)), static_cast<int>(r.want))
            << "mod(" << r.x << ", " << r.n << ")";
    }
    const long p40 = 1L << 40, p41 = 1L << 41;
    EXPECT_EQ(quvcuda::mod(-p40 - 1, p41), p40 - 1);
    EXPECT_EQ(quvcuda::mod(-7L, -3L), 2L);
    EXPECT_EQ(quvcuda::mod(LONG_MIN, -1L), 0L);
    EXPECT_EQ(quvcuda::mod(LONG_MIN + 1, LONG_MIN), 1L);
    EXPECT_EQ(quvcuda::mod(-1L, LONG_MIN), LONG_MAX);
}

TEST(Math, TruedivIsTheFloorOfTheQuotient) {
    struct row {
        long x, y, want;
    } rows[] = {
        {7, 2, 3}, {-7, 2, -4}, {7, -3, -3}, {-7, -2, 3}, {-6, 3, -2}, {0, -3, 0}, {6, -3, -2},
        {-6, -3, 2}, {5, 0, 0}, {0, 0, 0}, {INT_MIN, -1, INT_MIN}, {INT_MIN, 1, INT_MIN}, {INT_MIN, 2, INT_MIN / 2},
        {INT_MAX, -1, -INT_MAX}, {-1, INT_MIN, 0}, {1, INT_MIN, -1},
    };
    for (const row& r : rows) {
        EXPECT_EQ(truediv(static_cast<int>(r.x), static_cast<int>(r.y)), static_cast<int>(r.want))
            << "truediv(" << r.x << ", " << r.y << ")";
        if (r.x != INT_MIN || r.y != -1) {
            EXPECT_EQ(truediv(r.x, r.y), r.want) << "long truediv(" << r.x << ", " << r.y << ")";
        }
    }
    EXPECT_EQ(truediv(1L << 40, 2L), 1L << 39);
    EXPECT_EQ(truediv(LONG_MIN, -1L), LONG_MIN);
    EXPECT_EQ(truediv(-(1L << 40) - 1, 1L << 20), -(1L << 20) - 1);
}

TEST(Math, MinMaxIgnoreNaNAndPickZerosByPosition) {
    EXPECT_EQ(quvcuda::min(dnan, 1.0), 1.0);
    EXPECT_EQ(quvcuda::max(1.0, dnan), 1.0);
    EXPECT_TRUE(std::isnan(quvcuda::min(dnan, dnan)));
    EXPECT_TRUE(same(quvcuda::min(0.0, -0.0), 0.0));
    EXPECT_TRUE(same(quvcuda::min(-0.0, 0.0), -0.0));
    EXPECT_TRUE(same(quvcuda::max(0.0, -0.0), -0.0));
    EXPECT_TRUE(same(quvcuda::max(-0.0, 0.0), 0.0));
    EXPECT_EQ(quvcuda::min(3.0f, 2.0f), 2.0f);
    EXPECT_EQ(quvcuda::max(3.0f, fnanv), 3.0f);
}

TEST(Math, PolarAngle) {
    const double two_pi = 6.283185307179587;
    struct row {
        double a, b, want;
    } rows[] = {
        {0, 0, 0},
        {1, 0, std::atan2(1.0, 0.0)},
        {-1, 0, std::atan2(-1.0, 0.0) + two_pi},
        {0, -1, std::atan2(0.0, -1.0)},
        {dnan, 1, 0},
        {1e-200, -1e-200, 0},  // squared radius underflows
        {-1e-300, 1, two_pi},  // a tiny negative angle folds to exactly 2 pi
        {-0.0, 1, -0.0},       // a negative zero angle stays
    };
    for (const row& r : rows) {
        EXPECT_TRUE(same(quvcuda::arg(r.a, r.b), r.want)) << "arg(" << r.a << ", " << r.b << ")";
    }
    EXPECT_EQ(qtest::bits(quvcuda::arg(-1e-300, 1)), 0x401921FB54442D19ull);
    EXPECT_TRUE(same(argf(1.0f, 0.0f), static_cast<double>(std::atan2(1.0f, 0.0f))));
    EXPECT_TRUE(same(argf(-1.0f, 0.0f), static_cast<double>(std::atan2(-1.0f, 0.0f)) + two_pi));
    EXPECT_TRUE(same(argf(1e-30f, 1e-30f), 0.0));  // float squares underflow
    EXPECT_TRUE(same(argf(fnanv, 1.0f), 0.0));
}

TEST(Math, AzimuthAndElevation) {
    const double half = 1.5707963267948968;
    struct row {
        double x, y, z, az, el;
    } rows[] = {
        {0, 0, 0, 0, 0},
        {0, 0, -5, 0, -half},
        {0, 0, 5, 0, half},
        {1, 0, 0, std::atan2(1.0, 0.0), 0},
        {0, 1, 1, 0, std::atan(1.0)},
        {dnan, 1, 1, 0, 0},
    };
    for (const row& r : rows) {
        double az = -9, el = -9;
        get_azel(r.x, r.y, r.z, &az, &el);
        EXPECT_TRUE(same(az, r.az)) << r.x << "," << r.y << "," << r.z;
        EXPECT_TRUE(same(el, r.el)) << r.x << "," << r.y << "," << r.z;
        double az2 = -9, el2 = -9;
        get_azel(r.x, r.y, r.z, az2, el2);
        EXPECT_TRUE(same(az2, r.az));
        EXPECT_TRUE(same(el2, r.el));
    }
    get_azel(1.0, 2.0, 3.0, static_cast<double*>(nullptr), static_cast<double*>(nullptr));
    double el = -9;
    get_azel(0.0, 0.0, 2.0, nullptr, &el);
    EXPECT_TRUE(same(el, half));
    float faz = -9, fel = -9;
    get_azelf(0, 0, -2, faz, fel);
    EXPECT_EQ(qtest::bits(fel), qtest::bits(-1.5707964f));
    EXPECT_EQ(faz, 0.0f);
    get_azelf(1, 0, 0, faz, fel);
    EXPECT_EQ(faz, static_cast<float>(std::atan2(1.0f, 0.0f)));
    EXPECT_EQ(fel, 0.0f);
}

TEST(Math, SelfTestPrintsPi) { EXPECT_EQ(qtest::capture_stdout([] { test_quvcumath1(); }), "pi = 3.1415926535897936\n"); }

namespace {
QUVCU_KERNEL void math_kf(long* i, double* d) {
    i[0] = quvcuda::mod(-7, 3);
    i[1] = quvcuda::mod(-(1L << 40) - 1, 1L << 41);
    i[2] = truediv(-7, 2);
    i[3] = truediv(-6, 3);
    i[4] = truediv(1L << 40, 2L);
    d[0] = quvcuda::mod(-7.0, 3.0);
    d[1] = quvcuda::min(quvcuda::nan, 1.0);
    d[2] = quvcuda::arg(-1.0, 0.0);
    double az = 0, el = 0;
    get_azel(0.0, 1.0, 1.0, az, el);
    d[3] = az;
    d[4] = el;
}
}  // namespace

TEST(Math, DevicePathMatchesTheHost) {
    qtest::device_vector<long> i(5);
    qtest::device_vector<double> d(5);
    launch(math_kf, 1, 1, i.ptr, d.ptr);
    ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
    ASSERT_EQ(cudaGetLastError(), cudaSuccess);
    EXPECT_EQ(i.download(), (std::vector<long>{2, (1L << 40) - 1, -4, -2, 1L << 39}));
    auto hd = d.download();
    EXPECT_EQ(hd[0], 2.0);
    EXPECT_EQ(hd[1], 1.0);
    EXPECT_NEAR(hd[2], quvcuda::arg(-1.0, 0.0), 1e-15);
    EXPECT_EQ(hd[3], 0.0);
    EXPECT_NEAR(hd[4], std::atan(1.0), 1e-15);
}
