// SPDX-License-Identifier: Apache-2.0
// Library constants, the error trap, the banner and the version.
#include "helpers.hpp"

#include <quvcuda/quvcuda.hpp>

#include <cfloat>
#include <string>

using namespace quvcuda;

TEST(Constants, HaveTheirExactBitPatterns) {
    EXPECT_EQ(quvcu_defnblocks, 256);
    EXPECT_EQ(quvcu_defnthreads, 512);
    EXPECT_EQ(quvcu_defcputhreads, 8);
    struct row {
        const char* name;
        std::uint64_t got, want;
    } rows[] = {
        {"nan", qtest::bits(quvcuda::nan), 0x7FF8000000000000ull},
        {"fnan", qtest::bits(fnan), 0x7FC00000ull},
        {"inf", qtest::bits(inf), 0x7FF0000000000000ull},
        {"finf", qtest::bits(finf), 0x7F800000ull},
        {"pi", qtest::bits(pi), 0x400921FB54442D19ull},
        {"pif", qtest::bits(pif), 0x40490FDBull},
        {"2 pi", qtest::bits(detail::two_pi), 0x401921FB54442D19ull},
        {"pi / 2", qtest::bits(detail::half_pi), 0x3FF921FB54442D19ull},
        {"pif / 2", qtest::bits(detail::half_pif), 0x3FC90FDBull},
    };
    for (const row& r : rows) {
        EXPECT_EQ(r.got, r.want) << r.name;
    }
}

TEST(Constants, PrintAndCompareAsDocumented) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%1.16f", pi);
    EXPECT_STREQ(buf, "3.1415926535897936");
    std::snprintf(buf, sizeof buf, "%.8f", static_cast<double>(pif));
    EXPECT_STREQ(buf, "3.14159274");
    EXPECT_FALSE(quvcuda::nan == quvcuda::nan);
    EXPECT_FALSE(fnan == fnan);
    EXPECT_GT(inf, DBL_MAX);
    EXPECT_GT(finf, FLT_MAX);
}

namespace {
QUVCU_KERNEL void constants_kf(double* d, float* f) {
    d[0] = pi;
    d[1] = quvcuda::nan;
    d[2] = inf;
    f[0] = pif;
    f[1] = fnan;
    f[2] = finf;
}
}  // namespace

TEST(Constants, AreTheSameInDeviceCode) {
    qtest::device_vector<double> d(3);
    qtest::device_vector<float> f(3);
    launch(constants_kf, 1, 1, d.ptr, f.ptr);
    ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
    ASSERT_EQ(cudaGetLastError(), cudaSuccess);
    auto hd = d.download();
    auto hf = f.download();
    EXPECT_EQ(qtest::bits(hd[0]), qtest::bits(pi));
    EXPECT_EQ(qtest::bits(hd[1]), qtest::bits(quvcuda::nan));
    EXPECT_EQ(qtest::bits(hd[2]), qtest::bits(inf));
    EXPECT_EQ(qtest::bits(hf[0]), qtest::bits(pif));
    EXPECT_EQ(qtest::bits(hf[1]), qtest::bits(fnan));
    EXPECT_EQ(qtest::bits(hf[2]), qtest::bits(finf));
}

TEST(ErrorTrap, ReportsAPendingErrorOnceAndClearsIt) {
    (void)cudaGetLastError();
    int r = -1;
    EXPECT_EQ(qtest::capture_stdout([&] { r = cuda_errortrap("nothing"); }), "");
    EXPECT_EQ(r, 0);
    int here = 0;
    cudaError_t e = cudaFree(&here);  // not a device address
    ASSERT_NE(e, cudaSuccess);
    EXPECT_EQ(qtest::capture_stdout([&] { r = cuda_errortrap("place"); }),
              std::string("place :") + cudaGetErrorString(e) + "\n");
    EXPECT_EQ(r, 1);
    EXPECT_EQ(qtest::capture_stdout([&] { r = cuda_errortrap("again"); }), "");
    EXPECT_EQ(r, 0);
}


// The numbers a user's #if compares are those of the version string.
TEST(Version, NumbersSpellTheVersionString) {
    static_assert(QUVCUDA_VERSION == QUVCUDA_VERSION_MAJOR * 10000 + QUVCUDA_VERSION_MINOR * 100 + QUVCUDA_VERSION_PATCH,
                  "one number for #if");
    const std::string spelled = std::to_string(QUVCUDA_VERSION_MAJOR) + "." + std::to_string(QUVCUDA_VERSION_MINOR) + "." +
                                std::to_string(QUVCUDA_VERSION_PATCH);
    EXPECT_EQ(spelled, QUVCUDA_VERSION_STRING);
}
