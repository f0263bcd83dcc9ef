// Buffer operations and random fills: results bit-exact against independent models of the
// grids and orders of addition, error lines, and (host backend) every failure point.
#include "helpers.hpp"
#include "reduction_model.hpp"

#include <quvcuda/quvcu_random.hpp>
#include <quvcuda/quvcuarray_dops.hpp>

#include <cmath>
#include <numeric>
#include <filesystem>
#include <regex>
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

TEST(BufferOps, SetAllWritesExactlyNElements) {
    struct row {
        int N, blocks, threads;
    } rows[] = {{10, quvcu_defnblocks, quvcu_defnthreads}, {1000, 3, 7}, {1, 1, 1}, {77, 1, 1024}};
    for (const row& r : rows) {
        qtest::device_vector<float> d(std::vector<float>(r.N + 8, -1.0f));
        dbuff_setall(d.ptr, r.N, 2.5f, r.blocks, r.threads);
        auto h = d.download();
        for (int i = 0; i < r.N + 8; ++i) {
            ASSERT_EQ(h[i], i < r.N ? 2.5f : -1.0f) << i;
        }
    }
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

// Element i: value number (i div stride) + 1 of thread (i mod stride).
template <class Gen>
float model_element(const std::vector<int>& seeds, long i, Gen gen) {
    const long stride = static_cast<long>(seeds.size());
    int s = seeds[i % stride];
    float v = 0;
    for (long k = 0; k <= i / stride; ++k) v = gen(&s);
    return v;
}

}  // namespace

TEST(RandomFill, ElementsFollowThePerThreadSeedChains) {
    struct row {
        int N, blocks, threads;
        bool null_seed;
    } rows[] = {{40, 3, 5, false}, {7, 3, 5, false}, {1000, 4, 64, false}, {33, 2, 8, true}};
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
                ASSERT_EQ(qtest::bits(h[i]), qtest::bits(want)) << "element " << i << " N " << r.N;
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

TEST(RandomFill, SixtyFourBitFillUsesItsOwnChain) {
    const int N = 300, blocks = 3, threads = 16;
    long seed = 15;
    std::vector<long> seeds(blocks * threads);
    long s = seed;
    for (int j = 0; j < blocks * threads; ++j) {
        s = s + j + 1;
        dpr64_nextseed(&s);
        seeds[j] = s;
    }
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

TEST(RandomFill, SelfTestWritesTwoRecordsToItsFile) {
    namespace fs = std::filesystem;
    fs::path dir = fs::path(::testing::TempDir()) / ("quvcuda_fill_" + std::to_string(::getpid()));
    fs::create_directories(dir);
    fs::path old = fs::current_path();
    fs::current_path(dir);
    std::string missing = qtest::capture_stdout([] { test_dbuff_rand_dpr32(); });
    EXPECT_EQ(missing,
              "Tests of dbuff_rand_dpr32...\nError: Could not open ./test_scripts/test_dbuff_rand_dpr32.bin for "
              "writing.\n");
    fs::create_directory("test_scripts");
    std::string out = qtest::capture_stdout([] { test_dbuff_rand_dpr32(); });
    fs::current_path(old);
    std::regex shape(
        "Tests of dbuff_rand_dpr32\\.\\.\\.\n"
        "dbuff_rand_dpr32 exec time: [0-9]+\\.[0-9]{3} msec\n"
        "copy \\(5000,5000\\) to host time: [0-9]+\\.[0-9]{3} msec\n"
        "dbuff_rand_dpr32n exec time: [0-9]+\\.[0-9]{3} msec\n"
        "copy \\(5000,5000\\) to host time: [0-9]+\\.[0-9]{3} msec\n");
    EXPECT_TRUE(std::regex_match(out, shape)) << out;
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
            EXPECT_EQ(qtest::bits(v), qtest::bits(want)) << "record " << rec << " element " << i;
        }
    }
    std::fclose(f);
    fs::remove_all(dir);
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

TEST(BufferOps, EveryFailurePointIsReportedAndSafe) {
    const int N = 500;
    std::vector<float> v = random_floats(N, 5, 10.0f);
    qtest::device_vector<float> d(v);
    const float want_sum = model_sum(v);
    std::regex line("quvcu::(dbuff_sum|dbuff_minmax|dbuff_setall|dbuff_rand_dpr32|dbuff_rand_dpr64) error: [a-z ]+\n");
    std::string out;
    float result = -1;
    int points = qtest::fault_sweep([] {}, [&] {
        out = qtest::capture_stdout([&] { result = dbuff_sum(d.ptr, N); });
        return 0;
    },
                                    [&](int, host::op, long) {
                                        EXPECT_TRUE(std::regex_match(out, line)) << out;
                                        EXPECT_EQ(result, 0.0f);
                                    },
                                    [] {});
    EXPECT_EQ(points, 3);  // partials, launch, copy back
    EXPECT_EQ(dbuff_sum(d.ptr, N), want_sum);
    float mn = 1, mx = 1;
    points = qtest::fault_sweep([&] { mn = mx = 1; }, [&] {
        out = qtest::capture_stdout([&] { dbuff_minmax(d.ptr, N, &mn, &mx); });
        return 0;
    },
                                [&](int, host::op, long) {
                                    EXPECT_TRUE(std::regex_match(out, line)) << out;
                                    EXPECT_EQ(mn, 0.0f);
                                    EXPECT_EQ(mx, 0.0f);
                                },
                                [] {});
    EXPECT_EQ(points, 5);  // two partial arrays, launch, two copies back
    points = qtest::fault_sweep([&] { d.upload(v); }, [&] {
        out = qtest::capture_stdout([&] { dbuff_setall(d.ptr, N, 3.0f, 4, 4); });
        return 0;
    },
                                [&](int, host::op, long) {
                                    EXPECT_TRUE(std::regex_match(out, line)) << out;
                                    EXPECT_EQ(d.download(), v);
                                },
                                [] {});
    EXPECT_EQ(points, 1);
    using fill_fn = void (*)(float*, int, int*, int, int);
    for (fill_fn fill : {fill_fn(dbuff_rand_dpr32), fill_fn(dbuff_rand_dpr32n)}) {
        int seed = 15;
        points = qtest::fault_sweep([&] {
            seed = 15;
            d.upload(v);
        }, [&] {
            out = qtest::capture_stdout([&] { fill(d.ptr, N, &seed, 4, 8); });
            return 0;
        },
                                    [&](int, host::op o, long) {
                                        EXPECT_TRUE(std::regex_match(out, line)) << out;
                                        EXPECT_EQ(d.download(), v);  // nothing filled
                                        // the seed moves on only once the launch is reached
                                        EXPECT_EQ(seed == 15, o != host::op::launch);
                                    },
                                    [] {});
        EXPECT_EQ(points, 3);  // device seeds, seed copy, launch
    }
}
#endif
