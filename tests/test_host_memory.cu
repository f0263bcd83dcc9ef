// SPDX-License-Identifier: Apache-2.0
// The host runtime's memory room: the strict memory mode (guard pages, device memory closed
// to host code between launches), poisoning under AddressSanitizer, freed blocks that are
// never taken for host memory, the device of an allocation, and cudaDeviceReset.
#include "helpers.hpp"

#include <quvcuda/platform.hpp>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <thread>
#include <vector>

#include <unistd.h>

#if defined(__SANITIZE_ADDRESS__)
#define QTEST_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define QTEST_ASAN 1
#endif
#endif
#if QTEST_ASAN
#include <sanitizer/asan_interface.h>
#endif

namespace host = quvcuda::host;

namespace {

QUVCU_KERNEL void write_at_kf(int* p, long i) { p[i] = 1; }
QUVCU_KERNEL void read_at_kf(const int* p, long i, int* out) { *out = p[i]; }
QUVCU_KERNEL void add_one_kf(int* p, int n) {
    for (int i = static_cast<int>(blockIdx.x * blockDim.x + threadIdx.x); i < n;
         i += static_cast<int>(blockDim.x * gridDim.x))
        p[i] += 1;
}

std::uintptr_t address(const void* p) { return reinterpret_cast<std::uintptr_t>(p); }

// Accumulators that forget to clear what they add to: a float sum and an int count.
QUVCU_KERNEL void accumulate_kf(float* sum, int* count, int n) {
    for (int i = static_cast<int>(blockIdx.x * blockDim.x + threadIdx.x); i < n;
         i += static_cast<int>(blockDim.x * gridDim.x)) {
        sum[i] += 0.5f;
        count[i] += 1;
    }
}
// The same into the block's shared memory, dynamic and static, each block on its own.
QUVCU_KERNEL void shared_accumulate_kf(float* sum, int* count) {
    QUVCU_DYNAMIC_SHARED(float, dyn);
    __shared__ int stat[64];
    QUVCU_FRESH_SHARED(stat);
    const unsigned t = threadIdx.x, i = blockIdx.x * blockDim.x + t;
    dyn[t] += 0.5f;
    stat[t] += 1;
    sum[i] = dyn[t];
    count[i] = stat[t];
}

// Runs a test in strict memory mode and restores the mode afterwards.
class StrictMemory : public ::testing::Test {
protected:
    void SetUp() override {
        was_ = host::strict_memory();
        host::set_strict_memory(true);
    }
    void TearDown() override { host::set_strict_memory(was_); }

private:
    bool was_ = false;
};

class StrictMemoryDeathTest : public StrictMemory {
protected:
    void SetUp() override {
        GTEST_FLAG_SET(death_test_style, "threadsafe");
        StrictMemory::SetUp();
    }
};

}  // namespace

TEST_F(StrictMemory, BlocksEndAtAGuardPageAndCopiesWork) {
    const std::size_t page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
    for (std::size_t n : {std::size_t(1), std::size_t(3), std::size_t(12), std::size_t(100), std::size_t(256),
                          std::size_t(4096), std::size_t(5000), std::size_t(3) << 20}) {
        char *d = nullptr, *e = nullptr;
        ASSERT_EQ(cudaMalloc(&d, n), cudaSuccess);
        ASSERT_EQ(cudaMalloc(&e, n), cudaSuccess);
        EXPECT_EQ((address(d) + n) % page, 0u) << n;
        // The start keeps the alignment of the largest power of two dividing the size.
        const std::size_t align = n & (~n + 1);
        EXPECT_EQ(address(d) % (align < page ? align : page), 0u) << n;
        std::vector<char> in(n), out(n, 0);
        for (std::size_t i = 0; i < n; ++i) in[i] = static_cast<char>(i * 7 + 1);
        EXPECT_EQ(cudaMemcpy(d, in.data(), n, cudaMemcpyHostToDevice), cudaSuccess);
        EXPECT_EQ(cudaMemcpy(e, d, n, cudaMemcpyDeviceToDevice), cudaSuccess);
        EXPECT_EQ(cudaMemcpy(out.data(), e, n, cudaMemcpyDefault), cudaSuccess);
        EXPECT_EQ(out, in) << n;
        EXPECT_EQ(cudaFree(d), cudaSuccess);
        EXPECT_EQ(cudaFree(e), cudaSuccess);
    }
}

TEST_F(StrictMemory, KernelsReachTheLastElement) {
    const int n = 1000;
    qtest::device_vector<int> v(std::vector<int>(n, 4));
    qtest::device_vector<int> out(1);
    quvcuda::launch(write_at_kf, 1, 1, v.ptr, static_cast<long>(n - 1));
    quvcuda::launch(read_at_kf, 1, 1, v.ptr, static_cast<long>(n - 2), out.ptr);
    quvcuda::launch(add_one_kf, 7, 33, v.ptr, n);  // several blocks, on the runtime's threads
    std::vector<int> want(n, 5);
    want[n - 1] = 2;
    EXPECT_EQ(v.download(), want);
    EXPECT_EQ(out.download()[0], 4);
    EXPECT_EQ(cudaGetLastError(), cudaSuccess);
}

// Memory nothing wrote holds all-ones bytes in strict mode: an accumulator nobody cleared
// gives a NaN (float) and -1 + the count (int) from every kind of allocation and from a
// block's shared memory, not the right answer by chance.
TEST_F(StrictMemory, FreshMemoryHoldsAllOnesBytes) {
    if (host::initcheck_running()) GTEST_SKIP() << "reads memory nothing wrote, which the initialisation check reports";
    const int n = 1000;
    struct source {
        const char* name;
        void* (*make)(std::size_t bytes);
    };
    const source sources[] = {
        {"cudaMalloc", [](std::size_t b) { void* p = nullptr; return cudaMalloc(&p, b) == cudaSuccess ? p : nullptr; }},
        {"cudaMallocPitch", [](std::size_t b) {
             void* p = nullptr;
             std::size_t pitch = 0;
             return cudaMallocPitch(&p, &pitch, b / 4, 4) == cudaSuccess ? p : nullptr;
         }},
        {"cudaMallocManaged", [](std::size_t b) {
             void* p = nullptr;
             return cudaMallocManaged(&p, b) == cudaSuccess ? p : nullptr;
         }},
        {"managed block reused after a free", [](std::size_t b) {
             void* p = nullptr;
             if (cudaMallocManaged(&p, b) != cudaSuccess || cudaMemset(p, 0, b) != cudaSuccess || cudaFree(p) != cudaSuccess)
                 return static_cast<void*>(nullptr);
             return cudaMallocManaged(&p, b) == cudaSuccess ? p : nullptr;
         }},
    };
    for (const source& src : sources) {
        auto* sum = static_cast<float*>(src.make(n * sizeof(float)));
        auto* count = static_cast<int*>(src.make(n * sizeof(int)));
        ASSERT_TRUE(sum != nullptr && count != nullptr) << src.name;
        quvcuda::launch(accumulate_kf, 3, 64, sum, count, n);
        std::vector<float> s(n);
        std::vector<int> c(n);
        ASSERT_EQ(cudaMemcpy(s.data(), sum, n * sizeof(float), cudaMemcpyDeviceToHost), cudaSuccess);
        ASSERT_EQ(cudaMemcpy(c.data(), count, n * sizeof(int), cudaMemcpyDeviceToHost), cudaSuccess);
        for (int i = 0; i < n; i += 111) {
            EXPECT_TRUE(std::isnan(s[i])) << src.name << " " << i << ": " << s[i];
            EXPECT_EQ(c[i], 0) << src.name << " " << i;  // -1 + 1
        }
        EXPECT_EQ(cudaFree(sum), cudaSuccess);
        EXPECT_EQ(cudaFree(count), cudaSuccess);
    }
    // Shared memory is fresh at the start of every block, also where one worker runs them
    // all one after another.
    for (int workers : {1, 0}) {
        host::set_num_threads(workers);
        const int blocks = 9, threads = 64;
        qtest::device_vector<float> sum(blocks * threads);
        qtest::device_vector<int> count(blocks * threads);
        quvcuda::launch(shared_accumulate_kf, dim3(blocks), dim3(threads), threads * sizeof(float), sum.ptr, count.ptr);
        const std::vector<float> s = sum.download();
        const std::vector<int> c = count.download();
        for (int i = 0; i < blocks * threads; ++i) {
            EXPECT_TRUE(std::isnan(s[i])) << "workers " << workers << ", " << i << ": " << s[i];
            EXPECT_EQ(c[i], 0) << "workers " << workers << ", " << i;
        }
    }
    host::set_num_threads(0);
    EXPECT_EQ(cudaGetLastError(), cudaSuccess);
}

TEST_F(StrictMemory, ScopesNestAndOverlapAcrossThreads) {
    int* p = nullptr;
    ASSERT_EQ(cudaMalloc(&p, 2 * sizeof(int)), cudaSuccess);
    {
        host::kernel_scope outer;
        {
            host::kernel_scope inner;
            p[0] = 7;
        }
        p[1] = 8;  // still open: a scope exists
    }
    int back[2] = {};
    ASSERT_EQ(cudaMemcpy(back, p, sizeof back, cudaMemcpyDeviceToHost), cudaSuccess);
    EXPECT_EQ(back[0], 7);
    EXPECT_EQ(back[1], 8);
    cudaFree(p);

    // Grids that start and end on several threads at once: none may close memory that a
    // grid on another thread is still using, nor a block that a copy holds open.
    const int n = 257, rounds = 200;
    std::vector<std::unique_ptr<qtest::device_vector<int>>> bufs;
    for (int t = 0; t < 4; ++t) bufs.push_back(std::make_unique<qtest::device_vector<int>>(std::vector<int>(n, 0)));
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            int* d = bufs[t]->ptr;
            int probe = 0;
            for (int r = 0; r < rounds; ++r) {
                quvcuda::launch(add_one_kf, 1, 64, d, n);
                cudaMemcpy(&probe, d + (r % n), sizeof probe, cudaMemcpyDeviceToHost);
            }
        });
    }
    for (std::thread& t : threads) t.join();
    for (auto& b : bufs) EXPECT_EQ(b->download(), std::vector<int>(n, rounds));
}

TEST_F(StrictMemoryDeathTest, KernelOverrunsFault) {
    const int n = 1000;
    qtest::device_vector<int> v(std::vector<int>(n, 0));
    qtest::device_vector<int> out(1);
    EXPECT_DEATH(quvcuda::launch(write_at_kf, 1, 1, v.ptr, static_cast<long>(n)), "");
    EXPECT_DEATH(quvcuda::launch(read_at_kf, 1, 1, v.ptr, static_cast<long>(n), out.ptr), "");
}

TEST_F(StrictMemoryDeathTest, HostCodeCannotReadDeviceMemory) {
    int* p = nullptr;
    ASSERT_EQ(cudaMalloc(&p, 16 * sizeof(int)), cudaSuccess);
    int v[16] = {1, 2, 3};
    ASSERT_EQ(cudaMemcpy(p, v, sizeof v, cudaMemcpyHostToDevice), cudaSuccess);  // opens and closes again
    {
        host::kernel_scope grid;
        p[1] = 5;
    }
    volatile int* vp = p;
    EXPECT_DEATH((void)vp[1], "");
    EXPECT_DEATH(vp[15] = 1, "");
    ASSERT_EQ(cudaFree(p), cudaSuccess);
    EXPECT_DEATH((void)vp[1], "");  // after the free too
}

// The environment is read at start-up: a program started with QUVCUDA_STRICT_MEMORY=1
// runs in strict mode without calling set_strict_memory.
TEST(StrictMemoryEnvDeathTest, EnvironmentSwitchesItOnAtStartUp) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");  // the child is a new process
    const char* was = std::getenv("QUVCUDA_STRICT_MEMORY");
    const std::string saved = was != nullptr ? was : "";
    for (const char* on : {"1", "true", "ON", "Yes"}) {
        setenv("QUVCUDA_STRICT_MEMORY", on, 1);
        EXPECT_DEATH(
            {
                int* p = nullptr;
                if (cudaMalloc(&p, 64) == cudaSuccess) (void)static_cast<volatile int*>(p)[0];
            },
            "")
            << on;
    }
    // Anything else leaves strict mode off, with a line naming the variable.
    setenv("QUVCUDA_STRICT_MEMORY", "maybe", 1);
    EXPECT_EXIT(
        {
            int* p = nullptr;
            const bool host_readable = cudaMalloc(&p, 64) == cudaSuccess && !host::strict_memory();
            cudaFree(p);
            std::exit(host_readable ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "QUVCUDA_STRICT_MEMORY=\"maybe\" is not a boolean");
    if (was != nullptr) {
        setenv("QUVCUDA_STRICT_MEMORY", saved.c_str(), 1);
    } else {
        unsetenv("QUVCUDA_STRICT_MEMORY");
    }
}

#if QTEST_ASAN
TEST(HostMemoryAsan, RoundingBytesAndFreedBlocksArePoisoned) {
    if (host::strict_memory()) GTEST_SKIP() << "strict blocks end at a guard page instead";
    char* p = nullptr;
    ASSERT_EQ(cudaMalloc(&p, 100), cudaSuccess);
    EXPECT_FALSE(__asan_address_is_poisoned(p + 99));
    EXPECT_TRUE(__asan_address_is_poisoned(p + 100));
    EXPECT_TRUE(__asan_address_is_poisoned(p + 255));
    ASSERT_EQ(cudaFree(p), cudaSuccess);
    EXPECT_TRUE(__asan_address_is_poisoned(p));
}

TEST(HostMemoryAsanDeathTest, KernelOverrunsAreReported) {
    if (host::strict_memory()) GTEST_SKIP() << "covered by the strict mode";
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    qtest::device_vector<int> v(std::vector<int>(25, 0));  // 100 bytes of a 256-byte block
    EXPECT_DEATH(quvcuda::launch(write_at_kf, 1, 1, v.ptr, 25L), "AddressSanitizer");
}
#endif

// A freed block is held for a while: its addresses are neither device nor host memory.
TEST(FreedMemory, IsRefusedByEveryCopyKind) {
    char host_buf[64] = "some host bytes";
    char* live = nullptr;
    ASSERT_EQ(cudaMalloc(&live, 64), cudaSuccess);
    for (std::size_t n : {std::size_t(64), std::size_t(5) << 20}) {  // a heap block, a large one
        char* gone = nullptr;
        ASSERT_EQ(cudaMalloc(&gone, n), cudaSuccess);
        ASSERT_EQ(cudaFree(gone), cudaSuccess);
        struct row {
            void* dst;
            const void* src;
            cudaMemcpyKind kind;
        } rows[] = {
            {gone, host_buf, cudaMemcpyDefault},     {host_buf, gone, cudaMemcpyDefault},
            {host_buf, gone + 8, cudaMemcpyDefault}, {gone, live, cudaMemcpyDefault},
            {gone, live, cudaMemcpyDeviceToHost},    {live, gone, cudaMemcpyHostToDevice},
            {gone, host_buf, cudaMemcpyHostToHost},  {gone, live, cudaMemcpyDeviceToDevice},
        };
        for (const row& r : rows) {
            EXPECT_EQ(cudaMemcpy(r.dst, r.src, 16, r.kind), cudaErrorInvalidValue) << n << " bytes, kind " << r.kind;
        }
        EXPECT_EQ(cudaFree(gone), cudaErrorInvalidValue);
    }
    // The host side of a copy may not be live device memory either.
    EXPECT_EQ(cudaMemcpy(live, host_buf, 16, cudaMemcpyDeviceToHost), cudaErrorInvalidValue);
    EXPECT_EQ(cudaMemcpy(host_buf, live + 60, 16, cudaMemcpyHostToHost), cudaErrorInvalidValue);
    EXPECT_EQ(cudaMemcpy(live, host_buf, 16, cudaMemcpyDefault), cudaSuccess);
    EXPECT_EQ(std::string(host_buf), "some host bytes");
    EXPECT_EQ(cudaFree(live), cudaSuccess);
    (void)cudaGetLastError();
}

// The heap gives freed addresses back at once; host blocks made after a device free must
// still be taken for host memory.
TEST(FreedMemory, HostBlocksMadeAfterwardsAreHostMemory) {
    qtest::device_vector<char> dev(48);
    char src[48] = "forty-eight bytes of host data, more or less";
    for (int i = 0; i < 300; ++i) {
        char* d = nullptr;
        ASSERT_EQ(cudaMalloc(&d, 48), cudaSuccess);
        ASSERT_EQ(cudaFree(d), cudaSuccess);
        std::unique_ptr<char[]> h(new char[48]);
        ASSERT_EQ(cudaMemcpy(h.get(), src, 48, cudaMemcpyDefault), cudaSuccess) << i;
        ASSERT_EQ(cudaMemcpy(dev.ptr, h.get(), 48, cudaMemcpyDefault), cudaSuccess) << i;
    }
    EXPECT_EQ(std::string(dev.download().data()), src);
}

// A freed block may serve a later allocation of another size: it is then exactly that
// allocation, no more.
TEST(FreedMemory, AReusedBlockHasItsNewSize) {
    const std::size_t b0 = host::live_bytes();
    char* p = nullptr;
    ASSERT_EQ(cudaMalloc(&p, 200), cudaSuccess);
    ASSERT_EQ(cudaFree(p), cudaSuccess);
    char* q = nullptr;
    ASSERT_EQ(cudaMalloc(&q, 60), cudaSuccess);  // may be p's block again
    EXPECT_EQ(host::live_bytes(), b0 + 60);
    EXPECT_TRUE(host::is_device_range(q, 60));
    EXPECT_FALSE(host::is_device_range(q, 61));
    char h[64] = {};
    EXPECT_EQ(cudaMemcpy(q, h, 61, cudaMemcpyDefault), cudaErrorInvalidValue);
    EXPECT_EQ(cudaMemcpy(q, h, 60, cudaMemcpyHostToDevice), cudaSuccess);
#if QTEST_ASAN
    if (!host::strict_memory()) {
        EXPECT_FALSE(__asan_address_is_poisoned(q + 59));
        EXPECT_TRUE(__asan_address_is_poisoned(q + 60));
    }
#endif
    EXPECT_EQ(cudaFree(q), cudaSuccess);
    EXPECT_EQ(host::live_bytes(), b0);
    (void)cudaGetLastError();
}

TEST_F(StrictMemoryDeathTest, KernelsCannotUseFreedMemory) {
    int* p = nullptr;
    ASSERT_EQ(cudaMalloc(&p, 64), cudaSuccess);
    ASSERT_EQ(cudaFree(p), cudaSuccess);
    EXPECT_DEATH(
        {
            host::kernel_scope grid;  // what a launch on the stale pointer would do
            static_cast<volatile int*>(p)[0] = 1;
        },
        "");
}

namespace {
// Virtual devices for a test; restores one device, current on this thread, afterwards.
class Devices : public ::testing::Test {
protected:
    void SetUp() override { host::set_device_count(2); }
    void TearDown() override {
        host::set_device_count(1);
        cudaSetDevice(0);
        (void)cudaGetLastError();
    }
};
QUVCU_KERNEL void mark_kf(int* flag) { *flag = 1; }
}  // namespace

TEST_F(Devices, AThreadLeftOnAVanishedDeviceIsRefused) {
    int* flag = nullptr;
    ASSERT_EQ(cudaMalloc(&flag, sizeof(int)), cudaSuccess);
    int zero = 0, x = 0;
    ASSERT_EQ(cudaMemcpy(flag, &zero, sizeof zero, cudaMemcpyHostToDevice), cudaSuccess);
    ASSERT_EQ(cudaSetDevice(1), cudaSuccess);
    int* on1 = nullptr;
    ASSERT_EQ(cudaMalloc(&on1, sizeof(int)), cudaSuccess);
    host::set_device_count(1);
    void* p = nullptr;
    EXPECT_EQ(cudaMalloc(&p, 8), cudaErrorInvalidDevice);
    EXPECT_EQ(cudaMemcpy(&x, flag, sizeof x, cudaMemcpyDeviceToHost), cudaErrorInvalidDevice);
    EXPECT_EQ(cudaMemcpy(&x, &zero, sizeof x, cudaMemcpyHostToHost), cudaErrorInvalidDevice);
    quvcuda::launch(mark_kf, 1, 1, flag);
    EXPECT_EQ(cudaGetLastError(), cudaErrorInvalidDevice);
    EXPECT_EQ(cudaDeviceSynchronize(), cudaErrorInvalidDevice);
    EXPECT_EQ(cudaFree(flag), cudaErrorInvalidDevice);
    EXPECT_EQ(cudaDeviceReset(), cudaErrorInvalidDevice);
    ASSERT_EQ(cudaSetDevice(0), cudaSuccess);
    ASSERT_EQ(cudaMemcpy(&x, flag, sizeof x, cudaMemcpyDeviceToHost), cudaSuccess);
    EXPECT_EQ(x, 0);  // the refused launch did not run
    // Memory of the vanished device can no longer be copied, but it can be released.
    EXPECT_EQ(cudaMemcpy(&x, on1, sizeof x, cudaMemcpyDeviceToHost), cudaErrorInvalidDevice);
    EXPECT_EQ(cudaFree(on1), cudaSuccess);
    EXPECT_EQ(cudaFree(flag), cudaSuccess);
}

TEST_F(Devices, CopiesAndFreesWorkAcrossDevices) {
    int *a = nullptr, *b = nullptr;
    ASSERT_EQ(cudaMalloc(&a, sizeof(int)), cudaSuccess);  // device 0
    ASSERT_EQ(cudaSetDevice(1), cudaSuccess);
    ASSERT_EQ(cudaMalloc(&b, sizeof(int)), cudaSuccess);  // device 1
    ASSERT_EQ(cudaSetDevice(0), cudaSuccess);
    int v = 41, w = 0;
    EXPECT_EQ(cudaMemcpy(b, &v, sizeof v, cudaMemcpyHostToDevice), cudaSuccess);
    EXPECT_EQ(cudaMemcpy(a, b, sizeof v, cudaMemcpyDeviceToDevice), cudaSuccess);
    EXPECT_EQ(cudaMemcpy(&w, a, sizeof w, cudaMemcpyDefault), cudaSuccess);
    EXPECT_EQ(w, 41);
    EXPECT_EQ(cudaFree(b), cudaSuccess);  // from device 0
    ASSERT_EQ(cudaSetDevice(1), cudaSuccess);
    EXPECT_EQ(cudaFree(a), cudaSuccess);  // from device 1
    EXPECT_EQ(cudaGetLastError(), cudaSuccess);
}

TEST_F(Devices, MemoryOfAPoisonedDeviceIsRefusedFromAnother) {
    int* d = nullptr;
    ASSERT_EQ(cudaSetDevice(1), cudaSuccess);
    ASSERT_EQ(cudaMalloc(&d, 64), cudaSuccess);
    host::fail_nth(host::op::launch_sticky, 1);
    quvcuda::launch(add_one_kf, 1, 1, d, 0);
    host::clear_faults();
    ASSERT_EQ(cudaSetDevice(0), cudaSuccess);
    int v = 0;
    EXPECT_EQ(cudaMemcpy(d, &v, sizeof v, cudaMemcpyHostToDevice), cudaErrorIllegalAddress);
    EXPECT_EQ(cudaMemset(d, 0, 64), cudaErrorIllegalAddress);
    ASSERT_EQ(cudaSetDevice(1), cudaSuccess);
    EXPECT_EQ(cudaDeviceReset(), cudaSuccess);  // frees d and clears the fault
}

TEST_F(Devices, ResetDestroysWhatTheCurrentDeviceOwnsOnly) {
    const std::size_t live0 = host::live_allocations(), pinned0 = host::pinned_allocations();
    int *a = nullptr, *b = nullptr, *c = nullptr;
    void* pin = nullptr;
    cudaStream_t s0 = nullptr, s1 = nullptr;
    cudaEvent_t e0 = nullptr, e1 = nullptr;
    ASSERT_EQ(cudaMalloc(&a, 64), cudaSuccess);
    ASSERT_EQ(cudaMalloc(&b, 5 << 20), cudaSuccess);
    ASSERT_EQ(cudaMallocHost(&pin, 100), cudaSuccess);
    ASSERT_EQ(cudaStreamCreate(&s0), cudaSuccess);
    ASSERT_EQ(cudaEventCreate(&e0), cudaSuccess);
    ASSERT_EQ(cudaSetDevice(1), cudaSuccess);
    ASSERT_EQ(cudaMalloc(&c, 64), cudaSuccess);
    ASSERT_EQ(cudaStreamCreate(&s1), cudaSuccess);
    ASSERT_EQ(cudaEventCreate(&e1), cudaSuccess);
    ASSERT_EQ(cudaSetDevice(0), cudaSuccess);
    EXPECT_EQ(cudaSetDevice(9), cudaErrorInvalidDevice);  // a pending error, cleared by the reset
    EXPECT_EQ(cudaDeviceReset(), cudaSuccess);
    EXPECT_EQ(cudaGetLastError(), cudaSuccess);
    EXPECT_EQ(host::live_allocations(), live0 + 1);
    EXPECT_FALSE(host::is_device_range(a, 1));
    EXPECT_TRUE(host::is_device_range(c, 64));
    int v = 0;
    EXPECT_EQ(cudaMemcpy(a, &v, sizeof v, cudaMemcpyDefault), cudaErrorInvalidValue);
    EXPECT_EQ(cudaFree(b), cudaErrorInvalidValue);
    // Streams, events and page-locked blocks of device 0 went with it; device 1 keeps its own.
    EXPECT_EQ(host::pinned_allocations(), pinned0);
    EXPECT_EQ(cudaFreeHost(pin), cudaErrorInvalidValue);
    EXPECT_EQ(cudaStreamSynchronize(s0), cudaErrorInvalidResourceHandle);
    EXPECT_EQ(cudaEventRecord(e0, nullptr), cudaErrorInvalidResourceHandle);
    EXPECT_EQ(cudaEventRecord(e1, s1), cudaSuccess);
    EXPECT_EQ(cudaStreamDestroy(s1), cudaSuccess);
    EXPECT_EQ(cudaEventDestroy(e1), cudaSuccess);
    EXPECT_EQ(cudaFree(c), cudaSuccess);
    EXPECT_EQ(host::live_allocations(), live0);
}
