// Sticky device faults: the host runtime's model (an illegal address that poisons the device
// until cudaDeviceReset) and a sweep over every device-touching library operation with the
// fault at each of its launch points and before it starts.
#include "helpers.hpp"

#include <quvcuda/quvcuarray.hpp>
#include <quvcuda/quvcuarray_dops.hpp>
#include <quvcuda/quvcurarray.hpp>
#include <quvcuda/quvcu_cudafunctions.hpp>

#include <atomic>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

namespace host = quvcuda::host;
using namespace quvcuda;

namespace {

const std::string sticky_text = "an illegal memory access was encountered";

std::atomic<int> g_runs{0};
QUVCU_KERNEL void count_kf() { g_runs.fetch_add(1); }

void poison() {
    host::fail_nth(host::op::launch_sticky, 1);
    quvcuda::launch(count_kf, 1, 1);
    host::clear_faults();
}

bool has_line(const std::string& out, const std::string& prefix) { return out.find(prefix) != std::string::npos; }

}  // namespace

TEST(StickyFault, PoisonsTheDeviceUntilReset) {
    EXPECT_STREQ(cudaGetErrorString(cudaErrorIllegalAddress), sticky_text.c_str());
    EXPECT_STREQ(cudaGetErrorName(cudaErrorIllegalAddress), "cudaErrorIllegalAddress");
    host::set_device_count(2);
    int* d = nullptr;
    ASSERT_EQ(cudaMalloc(&d, 16), cudaSuccess);
    const std::size_t live = host::live_allocations();
    const int runs0 = g_runs.load();
    const long calls0 = host::call_count(host::op::launch_sticky);
    const long launches0 = host::call_count(host::op::launch);
    host::fail_nth(host::op::launch_sticky, 2);
    quvcuda::launch(count_kf, 1, 1);
    EXPECT_EQ(cudaGetLastError(), cudaSuccess);
    quvcuda::launch(count_kf, 1, 1);  // poisons the device and does not run
    EXPECT_EQ(host::call_count(host::op::launch_sticky), calls0 + 2);
    EXPECT_EQ(host::call_count(host::op::launch) - launches0, 2);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(cudaGetLastError(), cudaErrorIllegalAddress);  // never cleared
        EXPECT_EQ(cudaPeekAtLastError(), cudaErrorIllegalAddress);
    }
    int v = 0, w = 0;
    void* p = nullptr;
    EXPECT_EQ(cudaMalloc(&p, 8), cudaErrorIllegalAddress);
    EXPECT_EQ(cudaMemcpy(&v, d, sizeof v, cudaMemcpyDeviceToHost), cudaErrorIllegalAddress);
    EXPECT_EQ(cudaMemcpy(&v, &w, sizeof v, cudaMemcpyHostToHost), cudaErrorIllegalAddress);
    EXPECT_EQ(cudaDeviceSynchronize(), cudaErrorIllegalAddress);
    quvcuda::launch(count_kf, 4, 8);
    EXPECT_EQ(cudaFree(d), cudaErrorIllegalAddress);
    EXPECT_EQ(host::live_allocations(), live);  // nothing was freed
    EXPECT_EQ(g_runs.load(), runs0 + 1);        // only the first launch ran

    // The error belongs to the device: another thread sees it there, not on device 1.
    cudaError_t there = cudaSuccess, elsewhere = cudaErrorLaunchFailure;
    std::thread t([&] {
        there = cudaGetLastError();
        cudaSetDevice(1);
        void* q = nullptr;
        elsewhere = cudaMalloc(&q, 8);
        cudaFree(q);
    });
    t.join();
    EXPECT_EQ(there, cudaErrorIllegalAddress);
    EXPECT_EQ(elsewhere, cudaSuccess);

    EXPECT_EQ(cudaDeviceReset(), cudaSuccess);
    EXPECT_EQ(cudaGetLastError(), cudaSuccess);
    EXPECT_FALSE(host::is_device_range(d, 16));  // destroyed by the reset
    EXPECT_EQ(host::live_allocations(), live - 1);
    qtest::device_vector<int> fresh(std::vector<int>{5});
    quvcuda::launch(count_kf, 1, 1);
    EXPECT_EQ(cudaGetLastError(), cudaSuccess);
    EXPECT_EQ(g_runs.load(), runs0 + 2);
    EXPECT_EQ(fresh.download()[0], 5);
    host::set_device_count(1);
}

// Page-locked memory, streams and events belong to the device as well: making or freeing
// them fails on a poisoned device (and on one that no longer exists), and the reset frees
// what was made before the fault.
TEST(StickyFault, PinnedStreamAndEventCallsFailOnAPoisonedDevice) {
    void* before = nullptr;
    ASSERT_EQ(cudaMallocHost(&before, 64), cudaSuccess);
    const std::size_t pinned = host::pinned_allocations();
    const auto calls_fail_with = [&](cudaError_t want) {
        void* p = nullptr;
        cudaStream_t s = nullptr;
        cudaEvent_t e = nullptr;
        EXPECT_EQ(cudaMallocHost(&p, 64), want);
        EXPECT_EQ(cudaFreeHost(before), want);
        EXPECT_EQ(cudaStreamCreate(&s), want);
        EXPECT_EQ(cudaStreamCreateWithFlags(&s, cudaStreamNonBlocking), want);
        EXPECT_EQ(cudaEventCreate(&e), want);
        EXPECT_EQ(cudaEventCreateWithFlags(&e, cudaEventDisableTiming), want);
        EXPECT_EQ(p, nullptr);
        EXPECT_EQ(s, nullptr);
        EXPECT_EQ(e, nullptr);
        EXPECT_EQ(host::pinned_allocations(), pinned);  // nothing made, nothing freed
    };
    poison();
    calls_fail_with(cudaErrorIllegalAddress);
    host::set_device_count(2);
    ASSERT_EQ(cudaSetDevice(1), cudaSuccess);
    host::set_device_count(1);
    calls_fail_with(cudaErrorInvalidDevice);
    ASSERT_EQ(cudaSetDevice(0), cudaSuccess);
    EXPECT_EQ(cudaDeviceReset(), cudaSuccess);
    EXPECT_EQ(host::pinned_allocations(), pinned - 1);  // the reset freed the earlier block
    EXPECT_EQ(cudaGetLastError(), cudaSuccess);
}

// cuda_errortrap cannot clear a sticky error: each call prints the line and returns 1.
TEST(StickyFault, ErrorTrapReportsItEveryTime) {
    poison();
    for (int i = 0; i < 3; ++i) {
        int r = 0;
        EXPECT_EQ(qtest::capture_stdout([&] { r = cuda_errortrap("trap"); }), "trap :" + sticky_text + "\n");
        EXPECT_EQ(r, 1);
    }
    EXPECT_EQ(cudaDeviceReset(), cudaSuccess);
    int r = 1;
    EXPECT_EQ(qtest::capture_stdout([&] { r = cuda_errortrap("trap"); }), "");
    EXPECT_EQ(r, 0);
}

// ---- The sweep ----

template <class T>
class StickyArrays : public ::testing::Test {};
using element_types = ::testing::Types<float, int>;
TYPED_TEST_SUITE(StickyArrays, element_types);

TYPED_TEST(StickyArrays, MirroredArrayStepsReportTheFault) {
    using T = TypeParam;
    cuarray<T> a;
    cuarray<T>* h = nullptr;
    // Each row: whether the array has a device copy before, and the step under test.
    enum step { send, send_resized, overwrite, release };
    for (step s : {send, send_resized, overwrite, release}) {
        for (bool with_copy : {false, true}) {
            if (s == release && !with_copy) continue;
            int points = qtest::sticky_sweep(
                [&] {
                    a.resize(10);
                    h = nullptr;
                    if (with_copy) {
                        ASSERT_EQ(a.device_send(&h), 1);
                    }
                    if (s == send_resized) a.resize(12);
                },
                [&] {
                    switch (s) {
                        case send:
                        case send_resized: return a.device_send(&h);
                        case overwrite: return a._device_send_overwrite(&h);
                        case release: {
                            cuarray<T>* before = h;
                            a.device_free(&h);
                            return h == before ? -1 : 1;  // an unreadable copy keeps its handle
                        }
                    }
                    return 0;
                },
                [&](int status, long) { EXPECT_LT(status, 0) << "step " << s << (with_copy ? " with" : " without") << " a copy"; },
                [&] {
                    a.device_free(&h);
                    h = nullptr;  // reset destroys what the poisoned device kept
                });
            EXPECT_EQ(points, 1);  // no launches: the device is poisoned beforehand
        }
    }
}

TYPED_TEST(StickyArrays, RaggedArrayStepsReportTheFault) {
    using T = TypeParam;
    enum step { make, push, pull, remove };
    for (step s : {make, push, pull, remove}) {
        curarray<T> a;
        std::string out;
        qtest::sticky_sweep(
            [&] {
                curarray_host_new(&a, 0, 3);
                curarray_resize_array(&a, 0, 4);
                curarray_resize_array(&a, 2, 2);
                if (s != make) {
                    ASSERT_EQ(curarray_device_new(&a), 1);
                }
                curarray_resize_array(&a, 1, 3);
            },
            [&] {
                int status = 0;
                out = qtest::capture_stdout([&] {
                    switch (s) {
                        case make: status = curarray_device_new(&a); break;
                        case push: status = curarray_push(&a); break;
                        case pull: status = curarray_pull(&a); break;
                        case remove: status = curarray_device_delete(&a); break;
                    }
                });
                return status;
            },
            [&](int status, long) {
                EXPECT_LT(status, 0) << "step " << s;
                if (s == push || s == pull) {
                    EXPECT_TRUE(has_line(out, " :" + sticky_text)) << "step " << s << ": " << out;
                }
            },
            [&] {
                curarray<T> gone;
                a = std::move(gone);  // releases what it can; the reset destroys the rest
            });
    }
}

template <class T>
class StickyBuffers : public ::testing::Test {};
using buffer_types = ::testing::Types<float, double, int>;
TYPED_TEST_SUITE(StickyBuffers, buffer_types);

TYPED_TEST(StickyBuffers, OperationsReportTheFault) {
    using T = TypeParam;
    const int N = 5000;
    std::unique_ptr<qtest::device_vector<T>> buf;
    auto prepare = [&] { buf = std::make_unique<qtest::device_vector<T>>(std::vector<T>(N, T(3))); };
    auto cleanup = [&] { buf.reset(); };
    std::string out;
    auto printed = [&](const char* op) {
        return [&out, op](int status, long k) {
            EXPECT_EQ(status, 0) << op << ", sticky fault at launch " << k;
            EXPECT_TRUE(has_line(out, std::string("quvcu::") + op + " error: ")) << op << ", launch " << k << ": " << out;
        };
    };
    int points = qtest::sticky_sweep(
        prepare,
        [&] {
            T sum = 1;
            out = qtest::capture_stdout([&] { sum = dbuff_sum(buf->ptr, N); });
            return sum == T(0) ? 0 : 1;
        },
        printed("dbuff_sum"), cleanup);
    EXPECT_EQ(points, 2);
    points = qtest::sticky_sweep(
        prepare,
        [&] {
            T mn = 1, mx = 1;
            out = qtest::capture_stdout([&] { dbuff_minmax(buf->ptr, N, &mn, &mx); });
            return mn == T(0) && mx == T(0) ? 0 : 1;
        },
        printed("dbuff_minmax"), cleanup);
    EXPECT_EQ(points, 2);
    points = qtest::sticky_sweep(
        prepare,
        [&] {
            out = qtest::capture_stdout([&] { dbuff_setall(buf->ptr, N, T(7), 16, 64); });
            return 0;
        },
        printed("dbuff_setall"), cleanup);
    EXPECT_EQ(points, 2);
}

TEST(StickyBuffers, RandomFillsReportTheFault) {
    const int N = 5000;
    std::unique_ptr<qtest::device_vector<float>> buf;
    std::string out;
    struct fill {
        const char* name;  // the name its error line carries
        void (*run)(float*, int);
    } fills[] = {
        {"dbuff_rand_dpr32", [](float* b, int n) { int s = 5; dbuff_rand_dpr32(b, n, &s, 16, 64); }},
        {"dbuff_rand_dpr32", [](float* b, int n) { int s = 5; dbuff_rand_dpr32n(b, n, &s, 16, 64); }},
        {"dbuff_rand_dpr64", [](float* b, int n) { long s = 5; dbuff_rand_dpr64(b, n, &s, 16, 64); }},
    };
    for (const fill& f : fills) {
        int points = qtest::sticky_sweep(
            [&] { buf = std::make_unique<qtest::device_vector<float>>(std::vector<float>(N, 2.0f)); },
            [&] {
                out = qtest::capture_stdout([&] { f.run(buf->ptr, N); });
                return 0;
            },
            [&](int, long k) {
                EXPECT_TRUE(has_line(out, std::string("quvcu::") + f.name + " error: ")) << f.name << ", launch " << k << ": " << out;
            },
            [&] { buf.reset(); });
        EXPECT_EQ(points, 3) << f.name;  // the seed array, the seed launch, the fill
    }
}

// The self-tests that touch the device print an error line carrying the runtime's text.
namespace {
void sweep_selftest(const char* name, void (*run)()) {
    namespace fs = std::filesystem;
    const fs::path dir = fs::path(::testing::TempDir()) / ("quvcuda_sticky_" + std::to_string(::getpid()));
    fs::create_directories(dir / "test_scripts");  // where the fill's self-test writes
    const fs::path old = fs::current_path();
    fs::current_path(dir);
    std::string out;
    int points = qtest::sticky_sweep(
        [] {},
        [&] {
            out = qtest::capture_stdout(run);
            return 0;
        },
        [&](int, long k) { EXPECT_TRUE(has_line(out, sticky_text)) << name << ", launch " << k << ":\n" << out; },
        [] {});
    EXPECT_GE(points, 2) << name;
    fs::current_path(old);
    fs::remove_all(dir);
}
}  // namespace

TEST(StickySelfTests, ReportTheFault) {
    sweep_selftest("test_cuarray", [] { test_cuarray(); });
    sweep_selftest("test_cuarray_sum", [] {
        cuarray<float> a;
        a.resize(10);
        std::printf("result %g\n", static_cast<double>(test_cuarray_sum(&a)));
    });
    sweep_selftest("test_quvcurarray1", [] { test_quvcurarray1(); });
}

TEST(StickySelfTests, RandomFillSelfTestReportsTheFault) {
    sweep_selftest("test_dbuff_rand_dpr32", [] { test_dbuff_rand_dpr32(); });
}
