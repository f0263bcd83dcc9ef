// SPDX-License-Identifier: Apache-2.0
// Buffer operations and random fills: results bit-exact against independent models of the
// grids and orders of addition, error lines, and (host backend) every failure point.
#include "helpers.hpp"
#include "registry_sweeps.hpp"
#include "reduction_model.hpp"

#include <quvcuda/quvcu_cudafunctions.hpp>
#include <quvcuda/quvcu_random.hpp>
#include <quvcuda/quvcuarray_dops.hpp>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstring>
#include <numeric>
#include <filesystem>
#include <fstream>
#include <set>
#include <regex>
#include <thread>
#include <chrono>
#include <unistd.h>

using namespace quvcuda;

namespace {

using qtest::model_sum;
using qtest::threads_for;

std::vector<float> random_floats(int n, int seed, float scale) {
    std::vector<float> v(n);
    for (float& x : v) x = (dpr32_randf(&seed) - 0.25f) * scale;
    return v;
}

}  // namespace

TEST(BufferOps, SumIsExactlyTheModelOfPartialsAndFold) {
    EXPECT_EQ(threads_for(101, 10, 100), 3);
    EXPECT_EQ(threads_for(1000, 10, 100), 10);
    EXPECT_EQ(threads_for(2621440, 10, 100), 512);
    EXPECT_EQ(threads_for(26, 25, 25), 1);
    const int sizes[] = {1, 2, 99, 100, 101, 1000, 4097, 99999, 2621439, 2621440, 3000001};
    for (int N : sizes) {
        std::vector<float> v = random_floats(N, N, 3.0f);
        qtest::device_vector<float> d(v);
        float got = dbuff_sum(d.ptr, N);
        EXPECT_EQ(qtest::bits(got), qtest::bits(model_sum(v))) << "N = " << N;
    }
    // Small integers: every order gives the plain sum.
    for (int N : {100, 101}) {
        std::vector<float> v(N);
        for (int i = 0; i < N; ++i) v[i] = static_cast<float>(i % 7);
        qtest::device_vector<float> d(v);
        EXPECT_EQ(dbuff_sum(d.ptr, N), std::accumulate(v.begin(), v.end(), 0.0f));
    }
}

TEST(BufferOps, DeviceKernelsComputeTheModelPartials) {
    // The public kernels, launched on the grids the wrappers choose for these sizes.
    for (int N : {101, 1000, 70001}) {
        std::vector<float> v = random_floats(N, 11 * N, 2.0f);
        qtest::device_vector<float> d(v);
        const int B = threads_for(N, 10, 100), P = 10 * B;
        qtest::device_vector<float> part(P);
        launch(dbuff_sum_kf<float>, 10, B, d.ptr, N, part.ptr);
        auto h = part.download();
        for (int t = 0; t < P; ++t) {
            float s = 0;
            for (int i = t; i < N; i += P) s = s + v[i];
            ASSERT_EQ(qtest::bits(h[t]), qtest::bits(s)) << "N " << N << " thread " << t;
        }
        const int Bm = threads_for(N, 25, 25), Pm = 25 * Bm;
        qtest::device_vector<float> mx(Pm), mn(Pm);
        launch(dbuff_minmax_kf<float>, 25, Bm, d.ptr, N, mx.ptr, mn.ptr);
        auto hx = mx.download(), hn = mn.download();
        for (int t = 0; t < Pm; ++t) {
            float a = v[t], b = v[t];
            for (int i = t + Pm; i < N; i += Pm) {
                a = v[i] > a ? v[i] : a;
                b = v[i] < b ? v[i] : b;
            }
            ASSERT_EQ(hx[t], a);
            ASSERT_EQ(hn[t], b);
        }
    }
}

TEST(BufferOps, SumForDoubleAndInt) {
    for (int N : {7, 100, 101, 50000}) {
        std::vector<double> v(N);
        std::vector<int> w(N);
        int s = N;
        long t = N;
        for (int i = 0; i < N; ++i) {
            v[i] = dpr64_randd(&t) * 1e3 - 250.0;
            dpr32_nextseed(&s);
            w[i] = s % 1000 - 500;
        }
        qtest::device_vector<double> dv(v);
        qtest::device_vector<int> dw(w);
        EXPECT_EQ(qtest::bits(dbuff_sum(dv.ptr, N)), qtest::bits(model_sum(v))) << N;
        EXPECT_EQ(dbuff_sum(dw.ptr, N), std::accumulate(w.begin(), w.end(), 0)) << N;
    }
}

TEST(BufferOps, IntSumsThatLeaveTheRangeWrapAroundAsOnAGpu) {
    // Device integer additions wrap modulo 2^32; so do the partials and the host fold,
    // whatever the grid (the wrapped sum does not depend on the order).
    for (int N : {2, 100, 101, 50000}) {
        std::vector<int> w(N);
        unsigned wrapped = 0;
        for (int i = 0; i < N; ++i) {
            w[i] = i % 3 == 2 ? INT_MIN + i : INT_MAX - i;
            wrapped += static_cast<unsigned>(w[i]);
        }
        qtest::device_vector<int> dw(w);
        EXPECT_EQ(dbuff_sum(dw.ptr, N), static_cast<int>(wrapped)) << N;
    }
}

TEST(BufferOps, NullBufferOrNoElementsGiveZero) {
    qtest::device_vector<float> d(std::vector<float>{1, 2, 3});
    float mn = 5, mx = 5;
    for (int N : {0, -5}) {
        EXPECT_EQ(dbuff_sum(d.ptr, N), 0.0f);
        dbuff_minmax(d.ptr, N, &mn, &mx);
        EXPECT_EQ(mn, 0.0f);
        EXPECT_EQ(mx, 0.0f);
    }
    EXPECT_EQ(dbuff_sum<float>(nullptr, 3), 0.0f);
    mn = mx = 5;
    dbuff_minmax<float>(nullptr, 3, &mn, &mx);
    EXPECT_EQ(mn, 0.0f);
    dbuff_minmax<float>(d.ptr, 3, nullptr, nullptr);
    dbuff_setall<float>(nullptr, 3, 1.0f, 1, 1);
    dbuff_setall<float>(d.ptr, 0, 9.0f, 1, 1);
    EXPECT_EQ(d.download(), (std::vector<float>{1, 2, 3}));
}

TEST(BufferOps, MinMaxFollowTheStrictComparisons) {
    const float nan = std::nanf("");
    struct row {
        std::vector<float> v;
        float min, max;  // NaN: expect NaN
    } rows[] = {
        {{3, nan, -1}, -1, 3}, {{nan, 3, -1}, nan, nan}, {{4.5f}, 4.5f, 4.5f}, {{2, 2}, 2, 2}, {{-0.0f, 0.0f}, -0.0f, -0.0f},
    };
    for (const row& r : rows) {
        qtest::device_vector<float> d(r.v);
        float mn = 7, mx = 7;
        dbuff_minmax(d.ptr, static_cast<int>(r.v.size()), &mn, &mx);
        EXPECT_EQ(qtest::bits(mn), qtest::bits(r.min));
        EXPECT_EQ(qtest::bits(mx), qtest::bits(r.max));
    }
    for (int N : {25, 26, 1000, 6553599, 6553600, 7000000}) {
        std::vector<float> v = random_floats(N, 3 * N, 1e3f);
        for (int i = 1; i < N; i += 97) v[i] = nan;  // ignored anywhere but at 0
        float tmin = INFINITY, tmax = -INFINITY;
        for (float x : v) {
            if (x < tmin) tmin = x;
            if (x > tmax) tmax = x;
        }
        qtest::device_vector<float> d(v);
        float mn = 0, mx = 0;
        dbuff_minmax(d.ptr, N, &mn, &mx);
        EXPECT_EQ(mn, tmin) << N;
        EXPECT_EQ(mx, tmax) << N;
        double dmn = 0;
        std::vector<double> w(v.begin(), v.end());
        qtest::device_vector<double> dw(w);
        dbuff_minmax<double>(dw.ptr, N, &dmn, nullptr);
        EXPECT_EQ(dmn, static_cast<double>(tmin));
    }
    std::vector<int> iv = {5, -3, 9, 0};
    qtest::device_vector<int> di(iv);
    int imn = 0, imx = 0;
    dbuff_minmax(di.ptr, 4, &imn, &imx);
    EXPECT_EQ(imn, -3);
    EXPECT_EQ(imx, 9);
}

#if !QUVCUDA_BACKEND_CUDA
TEST(BufferOps, CpuReductionWorkersShareStripsAndEverySlotGetsEveryGroupOnceInOrder) {
    // The work sharing of the CPU sums and min/max, driven by plain threads: worker 0 is slow
    // (it holds its first group until another worker has taken part of its strip, then takes
    // 100 us per group), so the others, done early, take parts of it. Every slot must still
    // see groups 0, 1, ... in order, each once, then its tail once; the slots' counters are
    // plain ints, so two workers on one slot at once also show as a race under
    // ThreadSanitizer. The others start once worker 0 has published its strip: a worker
    // finds nothing to take from strips not yet started.
    constexpr int kStrips = 4, kWidth = 256, kGroups = 40, kLine = 16;
    using clock = std::chrono::steady_clock;
    for (int round = 0; round < 3; ++round) {
        std::vector<detail::strip_slot> slots(kStrips);
        std::vector<int> next(kStrips * kWidth, 0), tails(kStrips * kWidth, 0), by(kStrips * kWidth, -1);
        const unsigned long long tag = detail::next_strip_tag();
        const auto halved = [&] {  // worker 0's strip no longer ends where it began
            return detail::strip_of(__atomic_load_n(&slots[0].word, __ATOMIC_ACQUIRE)).hi < kWidth;
        };
        std::vector<std::thread> workers;
        for (int w = 0; w < kStrips; ++w) {
            workers.emplace_back([&, w] {
                while (w != 0 && __atomic_load_n(&slots[0].tag, __ATOMIC_ACQUIRE) != tag) std::this_thread::yield();
                detail::share_strips(
                    slots.data(), kStrips, w, tag, w * kWidth, (w + 1) * kWidth, kGroups, kLine,
                    [&](long long a, long long b, long long g) {
                        if (w == 0 && g == 0) {
                            const auto give_up = clock::now() + std::chrono::seconds(20);
                            while (!halved() && clock::now() < give_up) std::this_thread::yield();
                        }
                        if (w == 0) std::this_thread::sleep_for(std::chrono::microseconds(100));
                        for (long long t = a; t < b; ++t) {
                            if (next[t] == g) next[t] = static_cast<int>(g) + 1;
                            else next[t] = -1000;  // out of order or twice
                            by[t] = w;
                        }
                    },
                    [&](long long a, long long b) {
                        for (long long t = a; t < b; ++t) tails[t] += next[t] == kGroups ? 1 : 1000;
                    });
            });
        }
        for (std::thread& t : workers) t.join();
        int taken = 0;
        for (int t = 0; t < kStrips * kWidth; ++t) {
            ASSERT_EQ(next[t], kGroups) << "slot " << t << ", round " << round;
            ASSERT_EQ(tails[t], 1) << "slot " << t << ", round " << round;
            taken += t < kWidth && by[t] != 0;
        }
        EXPECT_GT(taken, 0) << "round " << round;  // the other workers took part of the slow strip
    }
}
TEST(BufferOps, CpuReductionWorkersTakeNothingFromSlotsOfEarlierCallsOrOtherData) {
    // The slots are not cleared between calls: a worker alone (the others not started, as
    // when a launch runs its blocks one after another) must not take work from what an
    // earlier call, or a user's integers, left in the other slots: the last call's tag, the
    // one after it, small integers.
    constexpr int kStrips = 4, kWidth = 256, kGroups = 40, kLine = 16;
    for (unsigned long long trial = 0; trial < 16; ++trial) {
        const unsigned long long last = detail::next_strip_tag();
        const unsigned long long stale[kStrips] = {last + 1, 0, last, trial};
        std::vector<detail::strip_slot> slots(kStrips);
        for (int k = 0; k < kStrips; ++k) {
            slots[k].tag = stale[k];
            slots[k].word = detail::strip_word(k * kWidth, (k + 1) * kWidth, 0);
            slots[k].done = 0;
        }
        long long touched_elsewhere = 0, groups_done = 0;
        detail::share_strips(
            slots.data(), kStrips, 1, detail::next_strip_tag(), kWidth, 2 * kWidth, kGroups, kLine,
            [&](long long a, long long b, long long) {
                touched_elsewhere += a < kWidth || b > 2 * kWidth;
                ++groups_done;
            },
            [](long long, long long) {});
        EXPECT_EQ(touched_elsewhere, 0) << "trial " << trial;
        EXPECT_EQ(groups_done, kGroups) << "trial " << trial;
    }
}
#endif

TEST(BufferOps, SetAllWritesExactlyNElements) {
    struct row {
        int N, blocks, threads;
    } rows[] = {{10, quvcu_defnblocks, quvcu_defnthreads}, {1000, 3, 7}, {1, 1, 1}, {77, 1, 1024},
                // Large N: grids smaller than N (several grid rows), partial last blocks.
                {150001, 37, 64}, {300001, quvcu_defnblocks, quvcu_defnthreads}, {70001, 1000, 100}};
    // On the host the elements are split into runs of blocks per CPU worker; the split
    // depends on the number of workers, the result must not.
#if QUVCUDA_BACKEND_CUDA
    for (int workers : {0}) {
#else
    for (int workers : {0, 1, 3}) {
        host::set_num_threads(workers);
#endif
        for (const row& r : rows) {
            qtest::device_vector<float> d(std::vector<float>(r.N + 8, -1.0f));
            dbuff_setall(d.ptr, r.N, 2.5f, r.blocks, r.threads);
            auto h = d.download();
            for (int i = 0; i < r.N + 8; ++i) {
                ASSERT_EQ(h[i], i < r.N ? 2.5f : -1.0f) << i << " of " << r.N << ", workers " << workers;
            }
        }
    }
#if !QUVCUDA_BACKEND_CUDA
    host::set_num_threads(0);
#endif
    qtest::device_vector<int> di(std::vector<int>(5, 0));
    dbuff_setall(di.ptr, 5, 42, 2, 2);
    EXPECT_EQ(di.download(), std::vector<int>(5, 42));
}

TEST(BufferOps, RefusedGridsPrintTheErrorLineAndChangeNothing) {
    qtest::device_vector<float> d(std::vector<float>{1, 2, 3});
    for (auto grid : {std::pair<int, int>{0, 32}, {4, 0}, {1, 2048}}) {
        std::string out = qtest::capture_stdout([&] { dbuff_setall(d.ptr, 3, 9.0f, grid.first, grid.second); });
        EXPECT_EQ(out, std::string("quvcu::dbuff_setall error: ") + cudaGetErrorString(cudaErrorInvalidConfiguration) +
                           "\n");
        EXPECT_EQ(d.download(), (std::vector<float>{1, 2, 3}));
    }
}

// ---- Random fills ----

namespace {

std::vector<int> seed_chain32(int start, int count) {
    std::vector<int> seeds(count);
    long s = start;
    for (int j = 0; j < count; ++j) {
        s = static_cast<int>(static_cast<unsigned>(s) + static_cast<unsigned>(j) + 1u);
        s = ((static_cast<long long>(s) * 25137 + 1) % 536870912 + 536870912) % 536870912;
        seeds[j] = static_cast<int>(s);
    }
    return seeds;
}

std::vector<long> seed_chain64(long start, int count) {
    std::vector<long> seeds(count);
    long s = start;
    for (int j = 0; j < count; ++j) {
        s = s + j + 1;
        dpr64_nextseed(&s);
        seeds[j] = s;
    }
    return seeds;
}

// Element i: value number (i div stride) + 1 of thread (i mod stride).
template <class Gen>
float model_element(const std::vector<int>& seeds, long i, Gen gen) {
    const long stride = static_cast<long>(seeds.size());
    int s = seeds[i % stride];
    float v = 0;
    for (long k = 0; k <= i / stride; ++k) v = gen(&s);
    return v;
}

// Distance in units in the last place between two floats of the same sign (or zeros).
long ulp_distance(float a, float b) {
    if (std::isnan(a) || std::isnan(b)) return std::isnan(a) && std::isnan(b) ? 0 : LONG_MAX;
    auto ordered = [](float x) {
        std::int32_t i;
        std::memcpy(&i, &x, 4);
        return i < 0 ? -static_cast<long>(i & 0x7FFFFFFF) : static_cast<long>(i);
    };
    return std::labs(ordered(a) - ordered(b));
}

// What a fill computed on the device may differ by from the host model. Uniform values are
// integer arithmetic and bit-identical everywhere. Normal values go through the device
// maths library's logf (1 ulp) and cosf (2 ulp) on a GPU and glibc's (under 1 ulp) on the
// host; through sqrtf and the product that stays within a few units.
constexpr long normal_fill_ulps = 8;
::testing::AssertionResult fill_value_matches(float device, float host_model, bool normal) {
    const long d = ulp_distance(device, host_model);
    if (normal ? d <= normal_fill_ulps : qtest::bits(device) == qtest::bits(host_model))
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << device << " vs model " << host_model << " (" << d << " ulp)";
}

}  // namespace

TEST(RandomFill, ElementsFollowThePerThreadSeedChains) {
    struct row {
        int N, blocks, threads;
        bool null_seed;
    } rows[] = {{40, 3, 5, false}, {7, 3, 5, false}, {1000, 4, 64, false}, {33, 2, 8, true},
                // Seed counts that leave some of a CPU worker's four stretches empty.
                {9, 3, 3, false}, {3, 1, 3, false}};
    for (const row& r : rows) {
        for (bool normal : {false, true}) {
            const int count = r.blocks * r.threads;
            int seed = 15;
            std::vector<int> seeds = seed_chain32(r.null_seed ? 1 : seed, count);
            qtest::device_vector<float> d(std::vector<float>(r.N + 4, -9.0f));
            if (normal) {
                dbuff_rand_dpr32n(d.ptr, r.N, r.null_seed ? nullptr : &seed, r.blocks, r.threads);
            } else {
                dbuff_rand_dpr32(d.ptr, r.N, r.null_seed ? nullptr : &seed, r.blocks, r.threads);
            }
            if (!r.null_seed) {
                EXPECT_EQ(seed, seeds.back());
            }
            auto h = d.download();
            for (int i = 0; i < r.N; ++i) {
                float want = normal ? model_element(seeds, i, dpr32_randnf) : model_element(seeds, i, dpr32_randf);
                ASSERT_TRUE(fill_value_matches(h[i], want, normal)) << "element " << i << " N " << r.N;
            }
            for (int i = r.N; i < r.N + 4; ++i) {
                ASSERT_EQ(h[i], -9.0f);
            }
        }
    }
    EXPECT_EQ(seed_chain32(15, 2)[0], 16 * 25137 + 1);
    EXPECT_EQ(seed_chain32(15, 2)[1], static_cast<int>((static_cast<long>(16 * 25137 + 1 + 2) * 25137 + 1) % 536870912));
    EXPECT_EQ(seed_chain32(1, 1)[0], 2 * 25137 + 1);
}

TEST(RandomFill, SameInputsSameBufferAndTheSeedMovesOn) {
    const int N = 5000;
    qtest::device_vector<float> a(N), b(N), c(N);
    int s1 = 15, s2 = 15, s3 = 15;
    dbuff_rand_dpr32(a.ptr, N, &s1, 8, 32);
    dbuff_rand_dpr32(b.ptr, N, &s2, 8, 32);
    dbuff_rand_dpr32(c.ptr, N, &s3, 8, 48);  // another number of threads, other values
    EXPECT_EQ(a.download(), b.download());
    EXPECT_NE(a.download(), c.download());
    int before = s1;
    dbuff_rand_dpr32(b.ptr, N, &s1, 8, 32);  // the next fill continues the chain
    EXPECT_NE(s1, before);
    EXPECT_NE(a.download(), b.download());
    auto h = a.download();
    for (float x : h) {
        ASSERT_GE(x, 0.0f);
        ASSERT_LE(x, 1.0f);
    }
}

TEST(RandomFill, NothingToFillOrRefusedGrid) {
    qtest::device_vector<float> d(std::vector<float>{1, 2});
    int seed = 15;
    dbuff_rand_dpr32(d.ptr, 0, &seed, 2, 2);
    dbuff_rand_dpr32n(nullptr, 5, &seed, 2, 2);
    long seed64 = 15;
    dbuff_rand_dpr64(d.ptr, -1, &seed64, 2, 2);
    EXPECT_EQ(seed, 15);
    EXPECT_EQ(seed64, 15);
    const std::string refused = cudaGetErrorString(cudaErrorInvalidConfiguration);
    for (auto grid : {std::pair<int, int>{0, 4}, {4, 0}, {-1, 4}}) {
        std::string out = qtest::capture_stdout([&] { dbuff_rand_dpr32(d.ptr, 2, &seed, grid.first, grid.second); });
        EXPECT_EQ(out, "quvcu::dbuff_rand_dpr32 error: " + refused + "\n");
        out = qtest::capture_stdout([&] { dbuff_rand_dpr32n(d.ptr, 2, &seed, grid.first, grid.second); });
        EXPECT_EQ(out, "quvcu::dbuff_rand_dpr32 error: " + refused + "\n");
        out = qtest::capture_stdout([&] { dbuff_rand_dpr64(d.ptr, 2, &seed64, grid.first, grid.second); });
        EXPECT_EQ(out, "quvcu::dbuff_rand_dpr64 error: " + refused + "\n");
        EXPECT_EQ(seed, 15);  // written back unchanged: no thread seeds were derived
        EXPECT_EQ(d.download(), (std::vector<float>{1, 2}));
    }
}

TEST(RandomFill, AnErrorLeftPendingBeforehandIsReportedAndTheFillStillRuns) {
    // A failed call of the caller's whose error nobody took: the fill reports it (as every
    // operation reports the last error after its wait) and still fills and moves the seed on,
    // on a GPU as on the host.
    const int N = 100, blocks = 2, threads = 8;
    const std::vector<int> seeds = seed_chain32(15, blocks * threads);
    for (bool normal : {false, true}) {
        qtest::device_vector<float> d(std::vector<float>(N, -9.0f));
        int seed = 15, here = 0;
        const cudaError_t e = cudaFree(&here);  // not a device address
        ASSERT_NE(e, cudaSuccess);
        const std::string out = qtest::capture_stdout([&] {
            (normal ? dbuff_rand_dpr32n : dbuff_rand_dpr32)(d.ptr, N, &seed, blocks, threads);
        });
        EXPECT_EQ(out, std::string("quvcu::dbuff_rand_dpr32 error: ") + cudaGetErrorString(e) + "\n");
        EXPECT_EQ(cudaGetLastError(), cudaSuccess);
        EXPECT_EQ(seed, seeds.back());
        const auto h = d.download();
        for (int i = 0; i < N; ++i) {
            const float want = normal ? model_element(seeds, i, dpr32_randnf) : model_element(seeds, i, dpr32_randf);
            ASSERT_TRUE(fill_value_matches(h[i], want, normal)) << "element " << i;
        }
    }
}

TEST(RandomFill, SixtyFourBitFillUsesItsOwnChain) {
    const int N = 300, blocks = 3, threads = 16;
    long seed = 15;
    const std::vector<long> seeds = seed_chain64(seed, blocks * threads);
    qtest::device_vector<float> d(N);
    dbuff_rand_dpr64(d.ptr, N, &seed, blocks, threads);
    EXPECT_EQ(seed, seeds.back());
    auto h = d.download();
    const long stride = blocks * threads;
    for (long i = 0; i < N; ++i) {
        long t = seeds[i % stride];
        float v = 0;
        for (long k = 0; k <= i / stride; ++k) v = dpr64_randf(&t);
        ASSERT_EQ(qtest::bits(h[i]), qtest::bits(v)) << i;
    }
    dbuff_rand_dpr64(d.ptr, N, nullptr, blocks, threads);  // default seed 0
    long z = 1;  // 0 + 0 + 1
    dpr64_nextseed(&z);
    EXPECT_EQ(d.download()[0], [&] {
        long q = z;
        return dpr64_randf(&q);
    }());
}

TEST(RandomFill, LargeFillsGiveEveryElementItsThreadsValueWhateverTheWorkers) {
    // Above 65536 elements the host splits a fill among its CPU workers; the split depends on
    // their number, the values must not. Many grid rows with a partial last one, several long
    // rows, one and a half rows, and a grid larger than N.
    struct row {
        int N, blocks, threads;
    } rows[] = {{300001, 8, 64}, {700001, 64, 1024}, {200003, 256, 512}, {70001, 1000, 100}};
#if QUVCUDA_BACKEND_CUDA
    for (int workers : {0}) {
#else
    for (int workers : {0, 1, 3, 7}) {
        host::set_num_threads(workers);
#endif
        for (const row& r : rows) {
            const int count = r.blocks * r.threads;
            for (int kind = 0; kind < 3; ++kind) {
                qtest::device_vector<float> d(std::vector<float>(r.N + 4, -9.0f));
                std::vector<long> state;
                if (kind == 2) {
                    long seed = 15;
                    dbuff_rand_dpr64(d.ptr, r.N, &seed, r.blocks, r.threads);
                    state = seed_chain64(15, count);
                    EXPECT_EQ(seed, state.back());
                } else {
                    int seed = 15;
                    (kind == 0 ? dbuff_rand_dpr32 : dbuff_rand_dpr32n)(d.ptr, r.N, &seed, r.blocks, r.threads);
                    const std::vector<int> seeds = seed_chain32(15, count);
                    EXPECT_EQ(seed, seeds.back());
                    state.assign(seeds.begin(), seeds.end());
                }
                const auto h = d.download();
                for (long i = 0; i < r.N; ++i) {  // row by row: every thread's next value
                    long& st = state[i % count];
                    float want;
                    if (kind == 2) {
                        want = dpr64_randf(&st);
                    } else {
                        int s = static_cast<int>(st);
                        want = kind == 0 ? dpr32_randf(&s) : dpr32_randnf(&s);
                        st = s;
                    }
                    ASSERT_TRUE(fill_value_matches(h[i], want, kind == 1))
                        << "element " << i << " of " << r.N << ", fill " << kind << ", workers " << workers;
                }
                for (int i = r.N; i < r.N + 4; ++i) ASSERT_EQ(h[i], -9.0f);
            }
        }
    }
#if !QUVCUDA_BACKEND_CUDA
    host::set_num_threads(0);
#endif
}

TEST(RandomFill, NormalValuesAreComparedWithinTheDeviceMathsError) {
    // What a GPU may give: the host model with logf off by up to 1 ulp and cosf by up to 2,
    // in either direction. The fill checks above accept it for normal values, and accept no
    // difference at all in a uniform value.
    std::vector<int> seeds = seed_chain32(15, 64);
    int moved = 0;
    for (long i = 0; i < 64 * 20; ++i) {
        int s = seeds[i % 64];
        for (long k = 0; k < i / 64; ++k) dpr32_randnf(&s);
        const float u1 = dpr32_randf(&s), u2 = dpr32_randf(&s);
        float l = std::log(u1), c = std::cos(u2 * 6.2831855f);
        const float host = c * std::sqrt(-2.0f * l);
        const int dl = static_cast<int>(i % 3) - 1, dc = static_cast<int>(i % 5) - 2;
        for (int k = 0; k < std::abs(dl); ++k) l = std::nextafter(l, dl < 0 ? -INFINITY : INFINITY);
        for (int k = 0; k < std::abs(dc); ++k) c = std::nextafter(c, dc < 0 ? -INFINITY : INFINITY);
        const float device = c * std::sqrt(-2.0f * l);
        moved += qtest::bits(device) != qtest::bits(host);
        EXPECT_TRUE(fill_value_matches(device, host, true)) << i;
        ASSERT_EQ(qtest::bits(model_element(seeds, i, dpr32_randnf)), qtest::bits(host));
    }
    EXPECT_GT(moved, 64 * 20 / 2);  // most emulated device values differ from the host's
    const float u = model_element(seeds, 3, dpr32_randf);
    EXPECT_FALSE(fill_value_matches(std::nextafter(u, 2.0f), u, false));
}

TEST(RandomFill, SeedChainJumpsAheadBitForBit) {
    // From the start: every thread seed of the jump equals the serial chain's.
    for (int start : {15, 1, -5, INT_MIN, INT_MAX, 536870911}) {
        const std::vector<int> serial = seed_chain32(start, 300000);
        const detail::dpr32_chain c = detail::dpr32_chain::from(start);
        for (long j = 0; j < 300000; j += (j < 2000 ? 1 : 997)) {
            ASSERT_EQ(c.seed(j), serial[j]) << start << " thread " << j;
        }
        ASSERT_EQ(c.seed(299999), serial.back());
    }
    for (long start : {15L, 0L, -5L, 4294967294L, LONG_MIN, LONG_MAX}) {
        long s = start;
        const detail::dpr64_chain c = detail::dpr64_chain::from(start);
        for (long j = 0; j < 200000; ++j) {
            s = static_cast<long>(static_cast<unsigned long>(s) + static_cast<unsigned long>(j) + 1ul);
            dpr64_nextseed(&s);
            if (j < 3000 || j % 1009 == 0) {
                ASSERT_EQ(c.seed(j), s) << start << " thread " << j;
            }
        }
    }
    // Far out, where a 32-bit thread count would wrap (the last threads of 2097152 x 1024
    // and 4194305 x 1024 grids, and of the largest grid): the jump continues by the serial
    // links, with the thread index in 64 bits.
    const unsigned long long far[] = {2147483647ull, 2147483648ull - 700, 4194305ull * 1024 - 1,
                                      4294967296ull + 5, 2147483647ull * 1024 - 2000};
    for (unsigned long long j0 : far) {
        const detail::dpr32_chain c = detail::dpr32_chain::from(15);
        const detail::dpr64_chain c64 = detail::dpr64_chain::from(15);
        int s = c.seed(j0);
        long t = c64.seed(j0);
        for (unsigned long long j = j0 + 1; j < j0 + 1500; ++j) {
            s = static_cast<int>(static_cast<unsigned>(s) + static_cast<unsigned>(j) + 1u);
            dpr32_nextseed(&s);
            t = static_cast<long>(static_cast<unsigned long>(t) + j + 1ul);
            dpr64_nextseed(&t);
            ASSERT_EQ(c.seed(j), s) << j;
            ASSERT_EQ(c64.seed(j), t) << j;
        }
    }
}

TEST(RandomFill, SeedKernelWritesTheSerialChain) {
    // The kernel that derives a fill's thread seeds on a GPU, on grids smaller and larger
    // than the seed count: every seed is the serial chain's.
    struct row {
        long count;
        int blocks, threads;
    } rows[] = {{1000, 3, 7}, {5, 2, 8}, {4096, 16, 256}, {1, 1, 1}};
    for (const row& r : rows) {
        const std::vector<int> serial = seed_chain32(-77, static_cast<int>(r.count));
        const detail::dpr32_chain c = detail::dpr32_chain::from(-77);
        qtest::device_vector<int> d(static_cast<std::size_t>(r.count));
        launch(detail::chain_seeds_kf<detail::dpr32_chain>, r.blocks, r.threads, d.ptr, static_cast<long long>(r.count),
               c, detail::dpr32_chain::link().power(static_cast<unsigned long long>(r.blocks) * r.threads));
        EXPECT_EQ(d.download(), serial) << r.count;
        const detail::dpr64_chain c64 = detail::dpr64_chain::from(5L);
        qtest::device_vector<long> d64(static_cast<std::size_t>(r.count));
        launch(detail::chain_seeds_kf<detail::dpr64_chain>, r.blocks, r.threads, d64.ptr,
               static_cast<long long>(r.count), c64,
               detail::dpr64_chain::link().power(static_cast<unsigned long long>(r.blocks) * r.threads));
        EXPECT_EQ(d64.download(), seed_chain64(5, static_cast<int>(r.count))) << r.count;
    }
}

// ---- The GPU kernels of the fills and of dbuff_setall, run on the host ----
// On the host backend the wrappers run CPU kernels of their own over contiguous pieces; a GPU
// runs the public *_kf kernels on the caller's grid. Here those kernels run through launch
// with the grid the wrappers use on a GPU (the seeds derived by chain_seeds_kf on the
// wrapper's seed grid), and must give the wrappers' bits, and the seed they write back.

namespace {

struct gpu_grid_row {
    int N, blocks, threads;
};
// Grids smaller and larger than N, one element, partial last blocks, the default grid.
const gpu_grid_row gpu_grid_rows[] = {{1, 1, 1},       {1000, 3, 7},    {4096, 16, 256},
                                      {777, 256, 512}, {150001, 37, 64}, {300001, quvcu_defnblocks, quvcu_defnthreads},
                                      {70001, 1000, 100}};

// The CPU worker counts the host path is run with: its split depends on them, its bits not.
std::vector<int> worker_counts() {
#if QUVCUDA_BACKEND_CUDA
    return {0};
#else
    return {0, 1, 3};
#endif
}
void use_workers(int n) {
#if QUVCUDA_BACKEND_CUDA
    (void)n;
#else
    host::set_num_threads(n);
#endif
}

template <class Chain>
void expect_fill_kernel_matches(const char* what, void (*fill)(float*, int, typename Chain::seed_type*, int, int),
                                void (*kernel)(float*, int, typename Chain::seed_type*),
                                typename Chain::seed_type seed) {
    using S = typename Chain::seed_type;
    for (int workers : worker_counts()) {
        use_workers(workers);
        for (const gpu_grid_row& r : gpu_grid_rows) {
            SCOPED_TRACE(::testing::Message() << what << ", N " << r.N << ", grid " << r.blocks << " x " << r.threads
                                              << ", seed " << seed << ", workers " << workers);
            const std::vector<float> sentinel(static_cast<std::size_t>(r.N) + 8, -3.0f);
            qtest::device_vector<float> by_wrapper(sentinel), by_kernel(sentinel);
            S wrapper_seed = seed;
            fill(by_wrapper.ptr, r.N, &wrapper_seed, r.blocks, r.threads);
            ASSERT_EQ(cudaGetLastError(), cudaSuccess);
            // The GPU path: the seed grid of the wrapper, then the kernel on the caller's grid.
            const long long count = static_cast<long long>(r.blocks) * r.threads;
            qtest::device_vector<S> seeds(static_cast<std::size_t>(count));
            const int threads = 256;
            const int blocks = static_cast<int>(std::min<long long>((count + threads - 1) / threads, 8192));
            launch(detail::chain_seeds_kf<Chain>, blocks, threads, seeds.ptr, count, Chain::from(seed),
                   Chain::link().power(static_cast<unsigned long long>(blocks) * threads));
            launch(kernel, r.blocks, r.threads, by_kernel.ptr, r.N, seeds.ptr);
            ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
            ASSERT_EQ(cudaGetLastError(), cudaSuccess);
            const std::vector<float> a = by_wrapper.download(), b = by_kernel.download();
            for (std::size_t i = 0; i < a.size(); ++i) ASSERT_EQ(qtest::bits(a[i]), qtest::bits(b[i])) << "element " << i;
            EXPECT_EQ(wrapper_seed, seeds.download().back()) << "the seed written back is the last thread's";
        }
    }
    use_workers(0);
}

}  // namespace

TEST(GpuKernelsOnTheHost, FillKernelsGiveTheWrappersBits) {
    for (int seed : {1, -77, 12345, 2147483647}) {
        expect_fill_kernel_matches<detail::dpr32_chain>("dbuff_rand_dpr32", dbuff_rand_dpr32, dbuff_rand_dpr32_kf, seed);
        expect_fill_kernel_matches<detail::dpr32_chain>("dbuff_rand_dpr32n", dbuff_rand_dpr32n, dbuff_rand_dpr32n_kf,
                                                        seed);
    }
    for (long seed : {0L, 15L, -9L, 4294967294L, 9223372036854775807L}) {
        expect_fill_kernel_matches<detail::dpr64_chain>("dbuff_rand_dpr64", dbuff_rand_dpr64, dbuff_rand_dpr64_kf, seed);
    }
}

namespace {
template <class T>
void expect_setall_kernel_matches(T value, T sentinel) {
    for (int workers : worker_counts()) {
        use_workers(workers);
        for (const gpu_grid_row& r : gpu_grid_rows) {
            SCOPED_TRACE(::testing::Message() << "N " << r.N << ", grid " << r.blocks << " x " << r.threads
                                              << ", workers " << workers);
            const std::vector<T> start(static_cast<std::size_t>(r.N) + 8, sentinel);
            qtest::device_vector<T> by_wrapper(start), by_kernel(start);
            dbuff_setall(by_wrapper.ptr, r.N, value, r.blocks, r.threads);
            launch(dbuff_setall_kf<T>, r.blocks, r.threads, by_kernel.ptr, r.N, value);
            ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
            ASSERT_EQ(cudaGetLastError(), cudaSuccess);
            const std::vector<T> a = by_wrapper.download(), b = by_kernel.download();
            ASSERT_EQ(std::memcmp(a.data(), b.data(), a.size() * sizeof(T)), 0);
            ASSERT_EQ(std::memcmp(&a[r.N], start.data(), 8 * sizeof(T)), 0) << "past N";
        }
    }
    use_workers(0);
}
}  // namespace

TEST(GpuKernelsOnTheHost, SetAllKernelGivesTheWrappersBits) {
    expect_setall_kernel_matches<float>(-0.0f, 1.5f);
    expect_setall_kernel_matches<double>(1e-310, -2.0);  // a subnormal
    expect_setall_kernel_matches<int>(-5, 7);
}

TEST(RandomFill, GridsBeyondDeviceMemoryReportAndTouchNothing) {
    // 2^31 - 1 blocks of 1024 threads: a seed array of 8 TiB (32-bit family) or 16 TiB, more
    // than any device holds. Counted in 32 bits the grid would wrap to no seeds at all.
    qtest::device_vector<float> d(std::vector<float>{1, 2, 3});
    int seed = 15;
    long seed64 = 15;
    const std::string oom = std::string(" error: ") + cudaGetErrorString(cudaErrorMemoryAllocation) + "\n";
    EXPECT_EQ(qtest::capture_stdout([&] { dbuff_rand_dpr32(d.ptr, 3, &seed, INT_MAX, 1024); }),
              "quvcu::dbuff_rand_dpr32" + oom);
    EXPECT_EQ(qtest::capture_stdout([&] { dbuff_rand_dpr32n(d.ptr, 3, &seed, INT_MAX, 1024); }),
              "quvcu::dbuff_rand_dpr32" + oom);
    EXPECT_EQ(qtest::capture_stdout([&] { dbuff_rand_dpr64(d.ptr, 3, &seed64, INT_MAX, 1024); }),
              "quvcu::dbuff_rand_dpr64" + oom);
    // 2^31 - 1 blocks of 2^30 + 1 threads: 8-byte seeds for them overflow size_t.
    EXPECT_EQ(qtest::capture_stdout([&] { dbuff_rand_dpr64(d.ptr, 3, &seed64, INT_MAX, 1073741825); }),
              "quvcu::dbuff_rand_dpr64" + oom);
    EXPECT_EQ(seed, 15);
    EXPECT_EQ(seed64, 15);
    EXPECT_EQ(d.download(), (std::vector<float>{1, 2, 3}));
#if !QUVCUDA_BACKEND_CUDA
    // The grids of 2^31 and 2^32 + 1024 threads are valid; where their seed array cannot be
    // made the fill reports and touches nothing.
    for (int nblocks : {2097152, 4194305}) {
        host::fail_nth(host::op::malloc, 1);
        EXPECT_EQ(qtest::capture_stdout([&] { dbuff_rand_dpr32(d.ptr, 3, &seed, nblocks, 1024); }),
                  "quvcu::dbuff_rand_dpr32" + oom);
        EXPECT_EQ(seed, 15);
        EXPECT_EQ(d.download(), (std::vector<float>{1, 2, 3}));
    }
#endif
}

TEST(RandomFill, SelfTestWritesTwoRecordsToItsFile) {
    namespace fs = std::filesystem;
    fs::path dir = fs::path(::testing::TempDir()) / ("quvcuda_fill_" + std::to_string(::getpid()));
    fs::create_directories(dir);
    fs::path old = fs::current_path();
    fs::current_path(dir);
    long errors = runtime_errors_reported();
    std::string missing = qtest::capture_stdout([] { test_dbuff_rand_dpr32(); });
    EXPECT_EQ(missing,
              "Tests of dbuff_rand_dpr32...\nError: Could not open ./test_scripts/test_dbuff_rand_dpr32.bin for "
              "writing.\n");
    EXPECT_EQ(runtime_errors_reported() - errors, 1);  // the self-test report fails
    fs::create_directory("test_scripts");
    if (fs::exists("/dev/full")) {
        // A file that takes no data (a full disk): reported and counted, and nothing is left.
        fs::create_symlink("/dev/full", "test_scripts/test_dbuff_rand_dpr32.bin");
        errors = runtime_errors_reported();
        const std::string full = qtest::capture_stdout([] { test_dbuff_rand_dpr32(); });
        const std::string last = "Error: Could not write ./test_scripts/test_dbuff_rand_dpr32.bin.\n";
        ASSERT_GE(full.size(), last.size()) << full;
        EXPECT_EQ(full.substr(full.size() - last.size()), last);
        EXPECT_EQ(runtime_errors_reported() - errors, 1);
        EXPECT_FALSE(fs::exists(fs::symlink_status("test_scripts/test_dbuff_rand_dpr32.bin")));
    }
    errors = runtime_errors_reported();
    std::string out = qtest::capture_stdout([] { test_dbuff_rand_dpr32(); });
    fs::current_path(old);
    std::regex shape(
        "Tests of dbuff_rand_dpr32\\.\\.\\.\n"
        "dbuff_rand_dpr32 exec time: [0-9]+\\.[0-9]{3} msec\n"
        "copy \\(5000,5000\\) to host time: [0-9]+\\.[0-9]{3} msec\n"
        "dbuff_rand_dpr32n exec time: [0-9]+\\.[0-9]{3} msec\n"
        "copy \\(5000,5000\\) to host time: [0-9]+\\.[0-9]{3} msec\n");
    EXPECT_TRUE(std::regex_match(out, shape)) << out;
    EXPECT_EQ(runtime_errors_reported(), errors);
    fs::path file = dir / "test_scripts" / "test_dbuff_rand_dpr32.bin";
    const std::uintmax_t record = 4 + 8 + 100000000ull;
    ASSERT_EQ(fs::file_size(file), 2 * record);
    FILE* f = std::fopen(file.c_str(), "rb");
    std::vector<int> first = seed_chain32(15, 256 * 512);
    std::vector<int> second = seed_chain32(first.back(), 256 * 512);
    const long samples[] = {0, 1, 131071, 131072, 262145, 12345678, 24999999};
    for (int rec = 0; rec < 2; ++rec) {
        std::int32_t header[3];
        std::fseek(f, static_cast<long>(rec * record), SEEK_SET);
        ASSERT_EQ(std::fread(header, 4, 3, f), 3u);
        EXPECT_EQ(header[0], 2);
        EXPECT_EQ(header[1], 5000);
        EXPECT_EQ(header[2], 5000);
        for (long i : samples) {
            float v;
            std::fseek(f, static_cast<long>(rec * record + 12 + 4 * i), SEEK_SET);
            ASSERT_EQ(std::fread(&v, 4, 1, f), 1u);
            float want = rec == 0 ? model_element(first, i, dpr32_randf) : model_element(second, i, dpr32_randnf);
            EXPECT_TRUE(fill_value_matches(v, want, rec == 1)) << "record " << rec << " element " << i;
        }
    }
    std::fclose(f);
    fs::remove_all(dir);
}

TEST(BufferOps, PageLockedBuffersWorkAsDeviceBuffersDo) {
    // Kernels reach page-locked host memory directly (unified addressing maps it), so every
    // operation takes such a buffer and gives what it gives on a device buffer of the same
    // contents.
    const int n = 3000;
    std::vector<int> values(n);
    for (int i = 0; i < n; ++i) values[i] = (i * 7919) % 1013 - 500;
    int* pinned = nullptr;
    ASSERT_EQ(cudaMallocHost(&pinned, n * sizeof(int)), cudaSuccess);
    std::copy(values.begin(), values.end(), pinned);
    qtest::device_vector<int> dev(values);
    const long errors = runtime_errors_reported();
    EXPECT_EQ(dbuff_sum(pinned, n), dbuff_sum(dev.ptr, n));
    int mn[2] = {0, 0}, mx[2] = {0, 0};
    dbuff_minmax(pinned, n, &mn[0], &mx[0]);
    dbuff_minmax(dev.ptr, n, &mn[1], &mx[1]);
    EXPECT_EQ(mn[0], mn[1]);
    EXPECT_EQ(mx[0], mx[1]);
    dbuff_setall(pinned, n - 1, 42, 4, 64);
    EXPECT_EQ(std::count(pinned, pinned + n, 42), n - 1);
    EXPECT_EQ(pinned[n - 1], values[n - 1]);
    // The random fills, on floats in a page-locked block, against the same fill on the device.
    float* fpinned = reinterpret_cast<float*>(pinned);
    qtest::device_vector<float> fdev(static_cast<std::size_t>(n));
    int seeds[2] = {15, 15};
    long seeds64[2] = {15, 15};
    dbuff_rand_dpr32(fpinned, n, &seeds[0], 3, 128);
    dbuff_rand_dpr32(fdev.ptr, n, &seeds[1], 3, 128);
    EXPECT_EQ(std::vector<float>(fpinned, fpinned + n), fdev.download());
    dbuff_rand_dpr64(fpinned, n, &seeds64[0], 3, 128);
    dbuff_rand_dpr64(fdev.ptr, n, &seeds64[1], 3, 128);
    EXPECT_EQ(std::vector<float>(fpinned, fpinned + n), fdev.download());
    EXPECT_EQ(seeds[0], seeds[1]);
    EXPECT_EQ(seeds64[0], seeds64[1]);
    EXPECT_EQ(runtime_errors_reported(), errors);
    EXPECT_EQ(cudaFreeHost(pinned), cudaSuccess);
}

#if !QUVCUDA_BACKEND_CUDA
TEST(BufferOps, NoDeviceCallForNothingToDo) {
    long before[3];
    for (int k = 0; k < 3; ++k) before[k] = host::call_count(static_cast<host::op>(k));
    float mn, mx;
    int seed = 1;
    dbuff_sum<float>(nullptr, 10);
    dbuff_minmax<float>(reinterpret_cast<float*>(16), 0, &mn, &mx);
    dbuff_setall<float>(nullptr, 10, 1.0f, 1, 1);
    dbuff_rand_dpr32(nullptr, 10, &seed, 1, 1);
    for (int k = 0; k < 3; ++k) {
        EXPECT_EQ(host::call_count(static_cast<host::op>(k)), before[k]);
    }
}

// Every failure point of every device-touching operation (tests/device_ops.hpp): the
// documented result, the error line counted once, nothing left allocated; then the
// documented result of a run without a fault.
class FaultSweep : public ::testing::TestWithParam<const qtest::dops::entry*> {};

TEST_P(FaultSweep, EveryFailurePointIsReportedAndSafe) {
    const qtest::dops::entry& e = *GetParam();
    qtest::registry_checks routed(e);
    const qtest::dops::shape sh{500, 4, 8};
    qtest::dops::instance in = e.make(sh);
    std::string out;
    long errors = 0;
    int points = qtest::fault_sweep(
        [&] {
            in.prepare();
            errors = runtime_errors_reported();
        },
        [&] {
            int status = 0;
            out = qtest::capture_stdout([&] { status = in.run(); });
            return status;
        },
        [&](int status, host::op o, long k) {
            SCOPED_TRACE(::testing::Message() << "call " << k << " of kind " << static_cast<int>(o) << " failed");
            in.failed({status, &out, runtime_errors_reported() - errors}, {false, o, k});
        },
        [&] { in.cleanup(); });
    qtest::expect_points(points, e.faults, "call");
    qtest::expect_success(e, sh);
}

INSTANTIATE_TEST_SUITE_P(Registry, FaultSweep, ::testing::ValuesIn(qtest::registry_entries()), qtest::entry_name());

namespace {

std::vector<std::string> lines_of(const std::filesystem::path& file) {
    std::ifstream in(file);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    EXPECT_FALSE(lines.empty()) << "cannot read " << file;
    return lines;
}

}  // namespace

// The registry against what the library itself names, so that a device-touching operation
// added to the library cannot be left out of the sweeps: every function the headers of the
// device-memory units declare at namespace scope (outside detail) and every device-handle
// member of cuarray, every element type the library instantiates a buffer operation for,
// and every operation a library error line names.
TEST(Registry, CoversEveryDeviceOperationTheLibraryNames) {
    namespace fs = std::filesystem;
    const fs::path root = QUVCUDA_PROJECT_DIR;
    // Functions of these headers that work on host memory alone.
    const std::set<std::string> host_only = {
        "curarray_host_new", "curarray_resize_array",  // the host tables of a ragged array
        "fwrite_ndarray", "fread_ndarray",             // the array file: host arrays and a stream
    };
    std::set<std::string> functions;
    std::set<std::pair<std::string, std::string>> typed;
    std::set<std::string> lines;
    for (const auto& e : qtest::dops::registry()) {
        functions.insert(e.op.function);
        typed.insert({e.op.function, e.op.type});
        lines.insert(e.op.line);
    }
    const std::regex declared(R"(^(?:void|int|float|double|bool|T) (\w+)\()");
    const std::regex member(R"(^\s+(?:int|void) (\w+)\(cuarray<T>\*\* dptr\);)");
    const std::regex instantiated(R"(^extern template [^(]*\b(\w+)<(\w+)>\()");
    int found[3] = {0, 0, 0};
    for (const char* header : {"quvcuarray.hpp", "quvcuarray_dops.hpp", "quvcurarray.hpp"}) {
        bool in_detail = false;
        for (const std::string& line : lines_of(root / "include" / "quvcuda" / header)) {
            if (line == "namespace detail {") in_detail = true;
            if (line.rfind("}  // namespace detail", 0) == 0) in_detail = false;
            std::smatch m;
            if (!in_detail && std::regex_search(line, m, declared) && !host_only.count(m[1])) {
                ++found[0];
                EXPECT_TRUE(functions.count(m[1])) << m[1] << " (" << header << ") has no entry in tests/device_ops.hpp";
            }
            if (std::regex_search(line, m, member)) {
                ++found[1];
                for (const char* t : {"float", "int"}) {
                    EXPECT_TRUE(typed.count({m[1], t})) << "cuarray<" << t << ">::" << m[1] << " has no entry";
                }
            }
            if (std::regex_search(line, m, instantiated) && !host_only.count(m[1])) {
                ++found[2];
                EXPECT_TRUE(typed.count({m[1], m[2]})) << m[1] << "<" << m[2] << "> has no entry";
            }
        }
    }
    // The names of the error lines: the literal each reporting call or operation is given.
    const std::regex reported(
        R"rx(\b(?:report|print_error|checked_buffer|synced_ok|rand_fill<[^>]*>)\("(\w+)"|const char\* op = "(\w+)")rx");
    int named = 0;
    for (const fs::path& dir : {root / "include" / "quvcuda", root / "src"}) {
        for (const auto& f : fs::recursive_directory_iterator(dir)) {
            if (!f.is_regular_file()) continue;
            for (const std::string& line : lines_of(f.path())) {
                for (std::sregex_iterator m(line.begin(), line.end(), reported), end; m != end; ++m) {
                    const std::string name = (*m)[1].matched ? (*m)[1].str() : (*m)[2].str();
                    ++named;
                    EXPECT_TRUE(lines.count(name)) << "error lines of " << name << " (" << f.path() << ") have no entry";
                }
            }
        }
    }
    // Each scan must still see the library's declarations (a change of their form would
    // otherwise leave this test looking at nothing).
    EXPECT_GE(found[0], 10);
    EXPECT_EQ(found[1], 4);
    EXPECT_GE(found[2], 9);
    EXPECT_GE(named, 5);
}

// The operations whose failures print one error line of their own, "quvcu::<op> error: ...".
class ErrorLines : public ::testing::TestWithParam<const qtest::dops::entry*> {};

TEST_P(ErrorLines, CarryTheRuntimesOwnText) {
    // Each failure point made to fail with an error no fixed text would name: the printed
    // line carries that error's text, and is counted once.
    const qtest::dops::entry& e = *GetParam();
    qtest::registry_checks routed(e);
    qtest::dops::instance in = e.make({300, 2, 32});
    const cudaError_t chosen[] = {cudaErrorNoDevice, cudaErrorInvalidDevice, cudaErrorInvalidDevicePointer};
    int points = 0;
    for (host::op o : {host::op::malloc, host::op::memcpy, host::op::launch}) {
        for (long k = 1;; ++k) {
            const cudaError_t err = chosen[(k + static_cast<int>(o)) % 3];
            in.prepare();
            const long calls = host::call_count(o), errors = runtime_errors_reported();
            host::fail_nth(o, k, err);
            std::string out = qtest::capture_stdout([&] { in.run(); });
            host::clear_faults();
            const bool reached = host::call_count(o) - calls >= k;
            if (reached) {
                ++points;
                EXPECT_EQ(out, "quvcu::" + e.op.line + " error: " + cudaGetErrorString(err) + "\n");
                EXPECT_EQ(runtime_errors_reported() - errors, 1);
                EXPECT_EQ(cudaGetLastError(), cudaSuccess);  // taken by the report
            }
            in.cleanup();
            if (!reached) break;
        }
    }
    qtest::expect_points(points, e.faults, "call");
}

INSTANTIATE_TEST_SUITE_P(Registry, ErrorLines, ::testing::ValuesIn(qtest::registry_entries([](const qtest::dops::entry& e) {
                             return !e.op.line.empty() && e.op.function.rfind("test_", 0) != 0;  // not a self-test
                         })),
                         qtest::entry_name());

TEST(BufferOps, BuffersOutsideADeviceAllocationAreRefused) {
    // A host array, a freed block, N past the end of a live block and a misaligned start:
    // each operation prints
    // its line with the runtime's text for a bad device pointer, gives its failure value and
    // neither reads nor writes the buffer (no runtime call is made at all).
    std::vector<float> host_array(64, 4.0f);
    qtest::device_vector<float> live(std::vector<float>(64, 4.0f));
    float* freed = nullptr;  // freed last: the runtime may hand a freed block out again
    ASSERT_EQ(cudaMalloc(&freed, 64 * sizeof(float)), cudaSuccess);
    ASSERT_EQ(cudaFree(freed), cudaSuccess);
    struct row {
        const char* what;
        float* buffer;
        int N;
    } rows[] = {{"host array", host_array.data(), 64},
                {"freed block", freed, 64},
                {"past the end", live.ptr, 65},
                // Inside the block, but a GPU faults on a float load that is not 4-byte aligned.
                {"misaligned", reinterpret_cast<float*>(reinterpret_cast<char*>(live.ptr) + 2), 8}};
    const std::string bad = std::string(" error: ") + cudaGetErrorString(cudaErrorInvalidDevicePointer) + "\n";
    for (const row& r : rows) {
        long before[3];
        for (int k = 0; k < 3; ++k) before[k] = host::call_count(static_cast<host::op>(k));
        const long errors = runtime_errors_reported();
        float sum = 1, mn = 1, mx = 1;
        int seed = 15;
        long seed64 = 15;
        EXPECT_EQ(qtest::capture_stdout([&] { sum = dbuff_sum(r.buffer, r.N); }), "quvcu::dbuff_sum" + bad) << r.what;
        EXPECT_EQ(qtest::capture_stdout([&] { dbuff_minmax(r.buffer, r.N, &mn, &mx); }), "quvcu::dbuff_minmax" + bad);
        EXPECT_EQ(qtest::capture_stdout([&] { dbuff_setall(r.buffer, r.N, 9.0f, 2, 32); }), "quvcu::dbuff_setall" + bad);
        EXPECT_EQ(qtest::capture_stdout([&] { dbuff_rand_dpr32(r.buffer, r.N, &seed, 2, 32); }),
                  "quvcu::dbuff_rand_dpr32" + bad);
        EXPECT_EQ(qtest::capture_stdout([&] { dbuff_rand_dpr32n(r.buffer, r.N, &seed, 2, 32); }),
                  "quvcu::dbuff_rand_dpr32" + bad);
        EXPECT_EQ(qtest::capture_stdout([&] { dbuff_rand_dpr64(r.buffer, r.N, &seed64, 2, 32); }),
                  "quvcu::dbuff_rand_dpr64" + bad);
        EXPECT_EQ(runtime_errors_reported() - errors, 6);
        EXPECT_EQ(sum, 0.0f);
        EXPECT_EQ(mn, 0.0f);
        EXPECT_EQ(mx, 0.0f);
        EXPECT_EQ(seed, 15);
        EXPECT_EQ(seed64, 15);
        for (int k = 0; k < 3; ++k) {
            EXPECT_EQ(host::call_count(static_cast<host::op>(k)), before[k]) << r.what;
        }
    }
    EXPECT_EQ(host_array, std::vector<float>(64, 4.0f));
    EXPECT_EQ(live.download(), std::vector<float>(64, 4.0f));
    // double and int buffers are checked alike: a block of 64 floats holds 32 doubles.
    auto* as_double = reinterpret_cast<double*>(live.ptr);
    EXPECT_EQ(qtest::capture_stdout([&] { dbuff_sum(as_double, 33); }), "quvcu::dbuff_sum" + bad);
    EXPECT_EQ(qtest::capture_stdout([&] { dbuff_sum(as_double, 32); }), "");
    EXPECT_EQ(qtest::capture_stdout([&] { dbuff_sum(reinterpret_cast<int*>(host_array.data()), 64); }),
              "quvcu::dbuff_sum" + bad);
}

#endif
