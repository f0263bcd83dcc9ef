// SPDX-License-Identifier: Apache-2.0
// Generators and hashes: exact steps and mappings, null seeds, host and device agreement,
// the self-test reports.
#include "helpers.hpp"

#include <quvcuda/quvcu_random.hpp>

#include <cmath>
#include <regex>

using namespace quvcuda;

namespace {
// Independent models of the two steps, in wide arithmetic.
long model32(long s) {
    long long t = static_cast<long long>(static_cast<int>(static_cast<unsigned>(s) * 25137u + 1u));  // wrapped t
    long long r = t % 536870912;
    return r < 0 ? r + 536870912 : r;
}
long model64(long s) {
    __int128 t = static_cast<__int128>(s) * 1201633 + 1;
    // the 64-bit wrap, then the truncated remainder
    long w = static_cast<long>(static_cast<unsigned long>(t));
    long r = w % 4294967295L;
    return r < 0 ? r + 4294967295L : r;
}
// The seed in 0 .. m - 1 that steps to `target`: (target - 1) / mult modulo m.
long pre_image(long target, long mult, long m) {
    long long r0 = m, r1 = mult, t0 = 0, t1 = 1;  // extended Euclid for the inverse of mult
    while (r1 != 0) {
        long long q = r0 / r1;
        long long r2 = r0 - q * r1, t2 = t0 - q * t1;
        r0 = r1;
        r1 = r2;
        t0 = t1;
        t1 = t2;
    }
    long long inv = ((t0 % m) + m) % m;
    long long x = static_cast<long long>((static_cast<__int128>((target - 1 + m) % m) * inv) % m);
    return static_cast<long>(x);
}
}  // namespace

TEST(Generators, StepsAreTheNonNegativeResidues) {
    const long seeds32[] = {0, 1, 133, -5, 2147483647, -2147483648L, 536870911, 3343330, 123456789};
    for (long s : seeds32) {
        int v = static_cast<int>(s);
        dpr32_nextseed(&v);
        EXPECT_EQ(v, model32(s)) << s;
        EXPECT_GE(v, 0);
        EXPECT_LT(v, 536870912);
    }
    int v = 0;
    dpr32_nextseed(&v);
    EXPECT_EQ(v, 1);
    v = -5;
    dpr32_nextseed(&v);
    EXPECT_EQ(v, 536870912 + (-5 * 25137 + 1));
    v = 133;
    dpr32_nextseed(&v);
    EXPECT_EQ(v, 133 * 25137 + 1);
    dpr32_nextseed(&v);  // 25137 * s overflows 32 bits here
    EXPECT_EQ(v, static_cast<int>((3343222L * 25137 + 1) % 536870912));

    const long seeds64[] = {0, 133, -5, 4294967294L, 4294967295L, 9223372036854775807L, -9223372036854775807L - 1};
    for (long s : seeds64) {
        long w = s;
        dpr64_nextseed(&w);
        EXPECT_EQ(w, model64(s)) << s;
        EXPECT_GE(w, 0);
        EXPECT_LE(w, 4294967294L);
    }
    long w = -5;
    dpr64_nextseed(&w);
    EXPECT_EQ(w, 4294967295L + (-5 * 1201633L + 1));
    dpr32_nextseed(nullptr);
    dpr64_nextseed(nullptr);
}

TEST(Generators, InRangeStepOfTheFillsIsTheStep) {
    // The fills step their 64-bit generators with a division-free form, valid for seeds in
    // 0 .. 2^32 - 2 (all a running generator has): it must be the step itself there.
    const long edges[] = {0, 1, 2, 3574, 4294967293L, 4294967294L, 2147483647L, 2147483648L};
    for (long s : edges) EXPECT_EQ(detail::dpr64_step_in_range(s), model64(s)) << s;
    long s = 133;
    for (int k = 0; k < 1000000; ++k) {
        const long next = model64(s);
        ASSERT_EQ(detail::dpr64_step_in_range(s), next) << s;
        s = next;
    }
}

TEST(Generators, MappingsUseTheNewSeed) {
    int s = 133;
    float f = dpr32_randf(&s);
    EXPECT_EQ(s, 133 * 25137 + 1);
    EXPECT_EQ(f, static_cast<float>(s) * std::ldexp(1.0f, -29));
    EXPECT_EQ(qtest::bits(1.8626451e-09f), qtest::bits(std::ldexp(1.0f, -29)));
    long t = 133;
    double d = dpr64_randd(&t);
    EXPECT_EQ(t, 133L * 1201633 + 1);
    EXPECT_EQ(d, static_cast<double>(t) / 4294967294.0);
    long t2 = 133;
    float g = dpr64_randf(&t2);
    EXPECT_EQ(g, static_cast<float>(t2) * std::ldexp(1.0f, -32));
    EXPECT_NE(static_cast<double>(g), d);  // different scales
    EXPECT_NEAR(static_cast<double>(g), d, 1e-8);
    // The ends of the ranges: seeds that step to 0 and to the top.
    int zero_pre = static_cast<int>(pre_image(0, 25137, 536870912));  // the one seed that steps to 0
    ASSERT_EQ(model32(zero_pre), 0);
    int z = zero_pre;
    EXPECT_EQ(dpr32_randf(&z), 0.0f);
    EXPECT_TRUE(std::isinf(dpr32_randnf(&(z = zero_pre))));  // u1 = 0
    long top = pre_image(4294967294L, 1201633, 4294967295L);
    ASSERT_EQ(model64(top), 4294967294L);
    long tt = top;
    EXPECT_EQ(dpr64_randd(&tt), 1.0);
    EXPECT_EQ(dpr64_randf(&(tt = top)), 1.0f);
}

TEST(Generators, NullSeedsGiveTheSameValueEveryTime) {
    for (int k = 0; k < 3; ++k) {
        EXPECT_EQ(dpr32_randf(nullptr), static_cast<float>(25137 + 1) * std::ldexp(1.0f, -29));
        EXPECT_EQ(dpr64_randd(nullptr), 1.0 / 4294967294.0);
        EXPECT_EQ(dpr64_randf(nullptr), std::ldexp(1.0f, -32));
        int one = 1;
        EXPECT_EQ(qtest::bits(dpr32_randnf(nullptr)), qtest::bits(dpr32_randnf(&one)));
    }
}

TEST(Generators, NormalValuesCostTwoSteps) {
    int a = 133, b = 133;
    float n = dpr32_randnf(&a);
    float u1 = dpr32_randf(&b), u2 = dpr32_randf(&b);
    EXPECT_EQ(a, b);
    EXPECT_EQ(qtest::bits(n), qtest::bits(std::cos(u2 * 6.2831855f) * std::sqrt(-2.0f * std::log(u1))));
    // Sample moments of a long run are those of a standard normal.
    int s = 7;
    double m1 = 0, m2 = 0;
    const int n_samples = 200000;
    for (int k = 0; k < n_samples; ++k) {
        double x = dpr32_randnf(&s);
        m1 += x;
        m2 += x * x;
    }
    EXPECT_NEAR(m1 / n_samples, 0.0, 0.01);
    EXPECT_NEAR(m2 / n_samples, 1.0, 0.02);
}

namespace {
QUVCU_KERNEL void generators_kf(int seed32, long seed64, int n, float* f32, int* s32, double* d64, float* f64,
                                long* s64) {
    int s = seed32;
    long t = seed64, u = seed64;
    for (int k = 0; k < n; ++k) {
        f32[k] = dpr32_randf(&s);
        s32[k] = s;
        d64[k] = dpr64_randd(&t);
        f64[k] = dpr64_randf(&u);
        s64[k] = t;
    }
}
QUVCU_KERNEL void hash_kf(const float* x, int n, float* out) {
    for (int k = 0; k < n; ++k) out[k] = fhash1d_su(x[k]);
}
// The second and third coordinates come in computed: formed in the kernel, a product could
// be fused into the hash's first multiply-add, and the expected device form assumes it is not.
QUVCU_KERNEL void hashes_kf(const float* x, const float* y, const float* z, int n, float* out1, float* out3,
                            float* out4) {
    for (int k = 0; k < n; ++k) {
        out1[k] = fhash1d_su(x[k]);
        out3[k] = fhash3d_su(x[k], y[k], z[k]);
        out4[k] = fhash4d_su(x[k], y[k], z[k], -x[k]);
    }
}
}  // namespace

TEST(Generators, HostAndDeviceGiveIdenticalUniformValues) {
    const int n = 50;
    qtest::device_vector<float> f32(n), f64(n);
    qtest::device_vector<int> s32(n);
    qtest::device_vector<double> d64(n);
    qtest::device_vector<long> s64(n);
    launch(generators_kf, 1, 1, -77, 133L, n, f32.ptr, s32.ptr, d64.ptr, f64.ptr, s64.ptr);
    ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
    ASSERT_EQ(cudaGetLastError(), cudaSuccess);
    auto hf32 = f32.download();
    auto hs32 = s32.download();
    auto hd64 = d64.download();
    auto hf64 = f64.download();
    auto hs64 = s64.download();
    int s = -77;
    long t = 133, u = 133;
    for (int k = 0; k < n; ++k) {
        EXPECT_EQ(qtest::bits(hf32[k]), qtest::bits(dpr32_randf(&s)));
        EXPECT_EQ(hs32[k], s);
        EXPECT_EQ(qtest::bits(hd64[k]), qtest::bits(dpr64_randd(&t)));
        EXPECT_EQ(qtest::bits(hf64[k]), qtest::bits(dpr64_randf(&u)));
        EXPECT_EQ(hs64[k], t);
    }
}

TEST(Generators, SelfTestReports) {
    auto lines = [](const std::string& text) {
        std::vector<std::string> v;
        std::size_t a = 0, b;
        while ((b = text.find('\n', a)) != std::string::npos) {
            v.push_back(text.substr(a, b - a));
            a = b + 1;
        }
        return v;
    };
    char buf[80];
    std::vector<std::string> want64 = {"Tests for dprg:", "dpr64_randd test"};
    long seed = 133;
    for (int k = 0; k < 10; ++k) {
        double r = dpr64_randd(&seed);
        std::snprintf(buf, sizeof buf, "seed: %ld rand: %1.4f", seed, r);
        want64.push_back(buf);
    }
    want64.insert(want64.end(), {"", "", "dpr64_randf test"});
    seed = 133;
    for (int k = 0; k < 10; ++k) {
        double r = dpr64_randf(&seed);
        std::snprintf(buf, sizeof buf, "seed: %ld rand: %1.4f", seed, r);
        want64.push_back(buf);
    }
    EXPECT_EQ(lines(qtest::capture_stdout([] { test_dprg64(); })), want64);
    EXPECT_EQ(want64[2], "seed: 159817190 rand: 0.0372");

    std::vector<std::string> got32 = lines(qtest::capture_stdout([] { test_dprg32(); }));
    ASSERT_EQ(got32.size(), 2u + 10 + 3 + 10);
    EXPECT_EQ(got32[0], "Tests for dprg:");
    EXPECT_EQ(got32[1], "dpr32_randf test");
    EXPECT_EQ(got32[2], "seed: 3343222 rand: 0.0062");
    EXPECT_EQ(got32[12], "");
    EXPECT_EQ(got32[13], "");
    EXPECT_EQ(got32[14], "dpr32_randnf test");
    int s = 133;
    for (int k = 0; k < 10; ++k) {
        double r = dpr32_randnf(&s);
        std::snprintf(buf, sizeof buf, "seed: %d rand: %1.4f", s, r);
        EXPECT_EQ(got32[15 + k], buf);
    }
}

namespace {
// Independent model of the one-dimensional hash, each operation rounded to float.
float hash_model(float x) {
    volatile float M = 10000.0f;
    float a = std::fabs(x);
    if (!std::isfinite(x)) return std::nanf("");
    a = std::fmod(a, M);
    float t = 3678.452880859375f + a;
    t = t * a;
    t = t + 7890.453125f;
    float b = std::fmod(t, M);
    float u = 8927.2138671875f + b;
    u = u * b;
    float c = std::fmod(u, M);
    float v = 3656.23388671875f + c;
    v = v * c;
    float d = std::fmod(v, M);
    return d / M;
}
}  // namespace

TEST(Hashes, MatchAnIndependentModelBitForBit) {
    EXPECT_EQ(3678.453f, 3678.452880859375f);
    EXPECT_EQ(8927.214f, 8927.2138671875f);
    int s = 99;
    for (int k = 0; k < 20000; ++k) {
        float x = (dpr32_randf(&s) - 0.5f) * 2e5f;
        if (k % 4 == 0) x = std::floor(x);
        float h = fhash1d_su(x);
        ASSERT_EQ(qtest::bits(h), qtest::bits(hash_model(x))) << x;
        ASSERT_GE(h, 0.0f);
        ASSERT_LT(h, 1.0f);
        EXPECT_EQ(qtest::bits(fhash1d_su(-x)), qtest::bits(h));
        float y = x * 0.37f, z = x * 1.91f, w = -x;
        auto chain = [](float h0, float v) {
            float k = 1000.0f * h0;
            k = k * h0;
            return hash_model(k + v);
        };
        ASSERT_EQ(qtest::bits(fhash3d_su(x, y, z)), qtest::bits(chain(chain(hash_model(z), y), x)));
        ASSERT_EQ(qtest::bits(fhash4d_su(x, y, z, w)), qtest::bits(chain(chain(chain(hash_model(w), z), y), x)));
    }
    EXPECT_EQ(fhash1d_su(10000.0f), fhash1d_su(0.0f));
    const float bad[] = {INFINITY, -INFINITY, NAN};
    for (float b : bad) {
        EXPECT_TRUE(std::isnan(fhash1d_su(b)));
        EXPECT_TRUE(std::isnan(fhash3d_su(1, b, 2)));
        EXPECT_TRUE(std::isnan(fhash4d_su(1, 2, 3, b)));
    }
}

TEST(Hashes, ZeroAndOneAgreeOnTheDevice) {
    std::vector<float> xs = {0.0f, 1.0f, -1.0f, 10000.0f};
    qtest::device_vector<float> x(xs), out(xs.size());
    launch(hash_kf, 1, 1, static_cast<const float*>(x.ptr), static_cast<int>(xs.size()), out.ptr);
    auto h = out.download();
    for (std::size_t k = 0; k < xs.size(); ++k) EXPECT_EQ(qtest::bits(h[k]), qtest::bits(fhash1d_su(xs[k]))) << xs[k];
}

namespace {
// x * y + z rounded once to float, without fmaf: the product of two floats is exact in
// double; the sum in double plus its exact error (two-sum) decides the one case where
// rounding the double sum to float could go the wrong way, a sum that lands on the midpoint
// between two floats.
float fused_model(float x, float y, float z) {
    const double p = static_cast<double>(x) * static_cast<double>(y);
    const double s = p + static_cast<double>(z);
    const double bv = s - p;
    const double err = (p - (s - bv)) + (static_cast<double>(z) - bv);
    float r = static_cast<float>(s);
    if (static_cast<double>(r) != s && err != 0) {
        const float other = std::nextafter(r, static_cast<double>(r) < s ? INFINITY : -INFINITY);
        const double mid = (static_cast<double>(r) + static_cast<double>(other)) / 2;
        if (s == mid) r = (err > 0) == (other > r) ? other : r;
    }
    return r;
}
// The hash as a GPU computes it: step 3 and the chain steps fused, the rest as on the host.
float device_hash_model(float x) {
    const float M = 10000.0f;
    if (!std::isfinite(x)) return std::nanf("");
    float a = std::fmod(std::fabs(x), M);
    float b = std::fmod(fused_model(3678.452880859375f + a, a, 7890.453125f), M);
    float u = 8927.2138671875f + b;
    u = u * b;
    float c = std::fmod(u, M);
    float v = 3656.23388671875f + c;
    v = v * c;
    return std::fmod(v, M) / M;
}
float device_chain_model(float h, float v) { return device_hash_model(fused_model(h * 1000.0f, h, v)); }
}  // namespace

TEST(Hashes, DeviceFormsMatchAnEmulationOfTheFusedSteps) {
    // Inputs spread over the whole period of the hash (|x| mod 10000), integers among them.
    int s = 4242;
    const int n = 60000;
    int differ1 = 0, differ3 = 0, differ4 = 0;
    for (int k = 0; k < n; ++k) {
        float x = (dpr32_randf(&s) - 0.5f) * 2e4f;
        if (k % 8 == 0) x = std::floor(x);
        const float y = 0.37f * x, z = 1.91f * x, w = -x;
        const float d1 = fhash1d_su_device(x);
        ASSERT_EQ(qtest::bits(d1), qtest::bits(device_hash_model(x))) << x;
        const float d3 = fhash3d_su_device(x, y, z);
        ASSERT_EQ(qtest::bits(d3), qtest::bits(device_chain_model(device_chain_model(device_hash_model(z), y), x)));
        const float d4 = fhash4d_su_device(x, y, z, w);
        ASSERT_EQ(qtest::bits(d4), qtest::bits(device_chain_model(
                                       device_chain_model(device_chain_model(device_hash_model(w), z), y), x)));
        ASSERT_GE(d1, 0.0f);
        ASSERT_LT(d1, 1.0f);
        differ1 += qtest::bits(d1) != qtest::bits(fhash1d_su(x));
        differ3 += qtest::bits(d3) != qtest::bits(fhash3d_su(x, y, z));
        differ4 += qtest::bits(d4) != qtest::bits(fhash4d_su(x, y, z, w));
    }
    // The two forms are different functions for most inputs (the line below prints the shares).
    std::printf("host and device forms differ: fhash1d_su %.1f%%, fhash3d_su %.1f%%, fhash4d_su %.1f%%\n",
                100.0 * differ1 / n, 100.0 * differ3 / n, 100.0 * differ4 / n);
    EXPECT_GT(differ1, n / 5);
    EXPECT_GT(differ3, n / 2);
    EXPECT_GT(differ4, differ3);
    EXPECT_EQ(fhash1d_su_device(0.0f), fhash1d_su(0.0f));  // a = 0 and a = 1: one rounding either way
    EXPECT_EQ(fhash1d_su_device(1.0f), fhash1d_su(1.0f));
    EXPECT_TRUE(std::isnan(fhash3d_su_device(1, INFINITY, 2)));
}

TEST(Hashes, AKernelComputesTheFormOfItsSide) {
    // A kernel's hash is the host form where kernels run on the CPU and the fused device form
    // on a GPU; neither is assumed to equal the other.
    std::vector<float> xs, ys, zs;
    int s = 77;
    for (int k = 0; k < 500; ++k) {
        xs.push_back((dpr32_randf(&s) - 0.5f) * 3e4f);
        ys.push_back(0.37f * xs.back());
        zs.push_back(1.91f * xs.back());
    }
    const int n = static_cast<int>(xs.size());
    qtest::device_vector<float> x(xs), y(ys), z(zs), o1(n), o3(n), o4(n);
    launch(hashes_kf, 1, 1, static_cast<const float*>(x.ptr), static_cast<const float*>(y.ptr),
           static_cast<const float*>(z.ptr), n, o1.ptr, o3.ptr, o4.ptr);
    auto h1 = o1.download(), h3 = o3.download(), h4 = o4.download();
    for (int k = 0; k < n; ++k) {
        const float v = xs[k], y = ys[k], z = zs[k];
        if constexpr (platform::kernels_run_on_cpu) {
            ASSERT_EQ(qtest::bits(h1[k]), qtest::bits(fhash1d_su(v)));
            ASSERT_EQ(qtest::bits(h3[k]), qtest::bits(fhash3d_su(v, y, z)));
            ASSERT_EQ(qtest::bits(h4[k]), qtest::bits(fhash4d_su(v, y, z, -v)));
        } else {
            ASSERT_EQ(qtest::bits(h1[k]), qtest::bits(fhash1d_su_device(v)));
            ASSERT_EQ(qtest::bits(h3[k]), qtest::bits(fhash3d_su_device(v, y, z)));
            ASSERT_EQ(qtest::bits(h4[k]), qtest::bits(fhash4d_su_device(v, y, z, -v)));
        }
    }
}
