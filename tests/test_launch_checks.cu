// SPDX-License-Identifier: Apache-2.0
// What launch refuses in a kernel's arguments: parameters a GPU cannot take (at compile time,
// both backends: host-owning types, references, types that are not trivially copyable, lists
// beyond the parameter space; tests/compile_fail/ shows the refusals) and, on the host
// runtime, pointers that lead neither into device memory nor into page-locked host memory.
#include "helpers.hpp"

#include <quvcuda/quvcuarray.hpp>
#include <quvcuda/quvcurarray.hpp>

#include <thread>
#include <vector>

namespace {

struct user_table {
    std::vector<int> rows;
};

}  // namespace

template <>
struct quvcuda::is_host_owning<user_table> : std::true_type {};

static_assert(quvcuda::is_host_owning<quvcuda::cuarray<float>>::value);
static_assert(quvcuda::is_host_owning<quvcuda::cuarray<double>>::value);
static_assert(quvcuda::is_host_owning<quvcuda::curarray<int>>::value);
static_assert(quvcuda::is_host_owning<user_table>::value);
// The handles kernels take instead are plain pointers.
static_assert(!quvcuda::is_host_owning<quvcuda::cuarray<float>*>::value);
static_assert(!quvcuda::is_host_owning<quvcuda::curarray<int>*>::value);

// The parameter space is laid out as a GPU lays it out: in order, each parameter on its own
// alignment, 32764 bytes in all. The faults are found at the position that causes them.
namespace {
template <std::size_t N>
struct bytes_of {
    char b[N];
};
struct with_ctor {  // a constructor of its own, still copied as bytes
    int v;
    with_ctor(int x) : v(x) {}
};
using quvcuda::detail::parameter_fault;
template <class... P>
constexpr parameter_fault fault_at(int i) {
    return quvcuda::detail::parameter_faults_of<P...>.at[i];
}
}  // namespace
static_assert(quvcuda::max_kernel_parameter_bytes == 32764);
static_assert(quvcuda::detail::kernel_parameters_ok<int, bytes_of<32760>>);          // 4 + 32760
static_assert(fault_at<int, bytes_of<32761>>(2) == parameter_fault::too_large);      // 32765
static_assert(quvcuda::detail::kernel_parameters_ok<char, double, bytes_of<32748>>);  // 1 + 7 + 8 + 32748
static_assert(fault_at<char, double, bytes_of<32749>>(3) == parameter_fault::too_large);
static_assert(fault_at<bytes_of<32764>, char>(2) == parameter_fault::too_large);
static_assert(fault_at<bytes_of<32764>, char>(1) == parameter_fault::none);
static_assert(quvcuda::detail::kernel_parameters_ok<>);
static_assert(quvcuda::detail::kernel_parameters_ok<const float*, with_ctor, user_table*, quvcuda::cuarray<float>*>);
// Each parameter gets its first reason; the size counts only when every type is acceptable.
static_assert(fault_at<int, const int&>(2) == parameter_fault::reference);
static_assert(fault_at<int, int&&>(2) == parameter_fault::reference);
static_assert(fault_at<const quvcuda::cuarray<float>&>(1) == parameter_fault::reference);
static_assert(fault_at<const quvcuda::cuarray<float>>(1) == parameter_fault::host_owning);
static_assert(fault_at<int, std::vector<int>>(2) == parameter_fault::not_trivially_copyable);
static_assert(fault_at<bytes_of<40000>, std::vector<int>>(1) == parameter_fault::none);
static_assert(fault_at<bytes_of<40000>, std::vector<int>>(2) == parameter_fault::not_trivially_copyable);
// Past the 32nd position one entry holds the first fault.
static_assert(fault_at<int, int, int, int, int, int, int, int, int, int, int, int, int, int, int, int, int, int, int,
                       int, int, int, int, int, int, int, int, int, int, int, int, int, int, const int&>(33) ==
              parameter_fault::reference);

namespace {

QUVCU_KERNEL void first_kf(quvcuda::cuarray<float>* dev, float* out) {
    if (blockIdx.x == 0 && threadIdx.x == 0) *out = dev->data[0];
}

}  // namespace

// The handles of both containers pass the checks and reach the kernel.
TEST(LaunchChecks, DeviceHandlesOfTheContainersAreAccepted) {
    quvcuda::cuarray<float> a;
    a.resize(3);
    a.data[0] = 2.5f;
    quvcuda::cuarray<float>* handle = nullptr;
    ASSERT_EQ(a.device_send(&handle), 1);
    qtest::device_vector<float> out(std::vector<float>{0.0f});
    quvcuda::launch(first_kf, 3, 2, handle, out.ptr);
    EXPECT_EQ(cudaGetLastError(), cudaSuccess);
    EXPECT_EQ(out.download()[0], 2.5f);
    // unchecked() is only a conversion on either backend.
    a.data[0] = 4.0f;
    ASSERT_EQ(a.device_send(&handle), 1);
    quvcuda::launch(first_kf, 1, 1, handle, quvcuda::unchecked(out.ptr));
    EXPECT_EQ(cudaGetLastError(), cudaSuccess);
    EXPECT_EQ(out.download()[0], 4.0f);
    a.device_free(&handle);
}

// How a launch reads the arguments after the block size: as the kernel's arguments, as a
// shared-memory size and then the kernel's arguments, or refused (tests/compile_fail/ shows
// the messages). A list is ambiguous when its first is an integer and the others would fit
// the kernel's leading parameters, as they would for a kernel whose last parameter has a
// default argument.
namespace {
using quvcuda::detail::launch_reading;
template <class K, class... Args>
constexpr launch_reading reading_of = quvcuda::detail::read_launch<K, Args...>::how;
using seeds_t = void (*)(unsigned, unsigned);
using out_seed_t = void (*)(unsigned*, unsigned);
using count_ptr_t = void (*)(int, float*);
using ptr_t = void (*)(float*);
using none_t = void (*)();
}  // namespace
static_assert(reading_of<seeds_t, int, unsigned> == launch_reading::ambiguous);
static_assert(reading_of<seeds_t, std::size_t, const unsigned&> == launch_reading::ambiguous);
// One parameter, one integer: its argument (a size alone would leave the kernel none).
static_assert(reading_of<void (*)(unsigned), int> == launch_reading::arguments);
static_assert(reading_of<out_seed_t, unsigned, unsigned*> == launch_reading::ambiguous);  // out would be second
static_assert(reading_of<seeds_t, int, int, unsigned> == launch_reading::shared_size_arguments);
static_assert(reading_of<seeds_t, float, unsigned> == launch_reading::arguments);  // no size is a float
static_assert(reading_of<seeds_t, bool, unsigned> == launch_reading::arguments);   // nor a bool
static_assert(reading_of<out_seed_t, unsigned*, unsigned> == launch_reading::arguments);
static_assert(reading_of<count_ptr_t, int, float*> == launch_reading::arguments);  // a pointer is no int
static_assert(reading_of<count_ptr_t, long, int, float*> == launch_reading::shared_size_arguments);
static_assert(reading_of<ptr_t, unsigned char, float*> == launch_reading::shared_size_arguments);
static_assert(reading_of<ptr_t, bool, float*> == launch_reading::wrong_count);
static_assert(reading_of<ptr_t, float*, float*> == launch_reading::wrong_count);
static_assert(reading_of<ptr_t> == launch_reading::wrong_count);
static_assert(reading_of<none_t> == launch_reading::arguments);
static_assert(reading_of<none_t, int> == launch_reading::shared_size_arguments);

namespace {

QUVCU_KERNEL void seeds_kf(unsigned* out, unsigned seed, unsigned mult = 1000) { out[threadIdx.x] = seed * mult; }

// Goes through dynamic shared memory of one unsigned per thread.
QUVCU_KERNEL void staged_kf(unsigned* out, unsigned seed) {
    QUVCU_DYNAMIC_SHARED(unsigned, scratch);
    scratch[threadIdx.x] = seed + threadIdx.x;
    __syncthreads();
    out[threadIdx.x] = scratch[blockDim.x - 1 - threadIdx.x];
}

}  // namespace

// A shared-memory size written before the arguments reaches the grid in every form, the
// one-dimensional one included, and the arguments after it reach their parameters.
TEST(LaunchChecks, ASharedMemorySizeBeforeTheArgumentsReachesTheLaunch) {
    constexpr unsigned n = 32;
    constexpr std::size_t bytes = n * sizeof(unsigned);
    qtest::device_vector<unsigned> out(std::vector<unsigned>(n, 0u));
    const auto expect_all = [&](unsigned value, const char* what) {
        const std::vector<unsigned> got = out.download();
        for (unsigned i = 0; i < n; ++i) ASSERT_EQ(got[i], value) << what << ", thread " << i;
    };
    quvcuda::launch(seeds_kf, dim3(1), dim3(n), 0, out.ptr, 7u, 1000u);
    ASSERT_EQ(cudaGetLastError(), cudaSuccess);
    expect_all(7000u, "dim3 form, size 0");
    quvcuda::launch(seeds_kf, dim3(1), dim3(n), out.ptr, 7u, 3u);
    ASSERT_EQ(cudaGetLastError(), cudaSuccess);
    expect_all(21u, "dim3 form, no size");
    quvcuda::launch<seeds_kf>(1, n, 0u, out.ptr, 5u, 2u);
    ASSERT_EQ(cudaGetLastError(), cudaSuccess);
    expect_all(10u, "launch<k>(int, int), size 0");

    const auto expect_staged = [&](unsigned seed, const char* what) {
        const std::vector<unsigned> got = out.download();
        for (unsigned i = 0; i < n; ++i) ASSERT_EQ(got[i], seed + n - 1 - i) << what << ", thread " << i;
    };
    quvcuda::launch(staged_kf, 1, n, bytes, out.ptr, 9u);
    ASSERT_EQ(cudaGetLastError(), cudaSuccess);
    expect_staged(9u, "launch(k, int, int, size)");
    quvcuda::launch<staged_kf>(dim3(1), dim3(n), bytes, out.ptr, 4u);
    ASSERT_EQ(cudaGetLastError(), cudaSuccess);
    expect_staged(4u, "launch<k>(dim3, dim3, size)");
    // More than the 48 KiB a kernel may have without asking: refused, so the size was seen.
    quvcuda::launch(staged_kf, 1, n, 48 * 1024 + 1, out.ptr, 1u);
    EXPECT_EQ(cudaGetLastError(), cudaErrorInvalidValue);
    quvcuda::launch<staged_kf>(dim3(1), dim3(n), 48 * 1024 + 1, out.ptr, 1u);
    EXPECT_EQ(cudaGetLastError(), cudaErrorInvalidValue);
    expect_staged(4u, "after the refused launches");
}

// A stream is written as on_stream(s) right after the block size, before any shared-memory
// size; it converts from nothing implicitly, so no argument list reads it by accident.
static_assert(!std::is_convertible_v<cudaStream_t, quvcuda::on_stream>);
static_assert(!std::is_convertible_v<int, quvcuda::on_stream>);
TEST(LaunchChecks, AStreamAfterTheBlockSizeIsTheLaunchsStream) {
    constexpr unsigned n = 32;
    qtest::device_vector<unsigned> out(std::vector<unsigned>(n, 0u));
    cudaStream_t s = nullptr;
    ASSERT_EQ(cudaStreamCreate(&s), cudaSuccess);
    const auto expect_after_sync = [&](unsigned value, const char* what) {
        ASSERT_EQ(cudaGetLastError(), cudaSuccess) << what;
        ASSERT_EQ(cudaStreamSynchronize(s), cudaSuccess) << what;
        const std::vector<unsigned> got = out.download();
        for (unsigned i = 0; i < n; ++i) ASSERT_EQ(got[i], value) << what << ", thread " << i;
    };
    quvcuda::launch(seeds_kf, dim3(1), dim3(n), quvcuda::on_stream(s), out.ptr, 7u, 2u);
    expect_after_sync(14u, "dim3 form");
    quvcuda::launch(seeds_kf, 1, n, quvcuda::on_stream(s), 0, out.ptr, 3u, 3u);
    expect_after_sync(9u, "int form, size 0");
    quvcuda::launch<seeds_kf>(dim3(1), dim3(n), quvcuda::on_stream(nullptr), out.ptr, 5u, 5u);
    expect_after_sync(25u, "launch<k>, stream 0");
    quvcuda::launch(staged_kf, dim3(1), dim3(n), quvcuda::on_stream(s), n * sizeof(unsigned), out.ptr, 0u);
    ASSERT_EQ(cudaGetLastError(), cudaSuccess);
    ASSERT_EQ(cudaStreamSynchronize(s), cudaSuccess);
    const std::vector<unsigned> got = out.download();
    for (unsigned i = 0; i < n; ++i) ASSERT_EQ(got[i], n - 1 - i) << "shared memory, thread " << i;
    EXPECT_EQ(cudaStreamDestroy(s), cudaSuccess);
}

#if !QUVCUDA_BACKEND_CUDA

namespace host = quvcuda::host;

namespace {

// Marks that it ran; `p` is only carried, never dereferenced.
QUVCU_KERNEL void carry_kf(int* ran, const void* p) {
    (void)p;
    if (blockIdx.x == 0 && threadIdx.x == 0) *ran = 1;
}
QUVCU_KERNEL void read_kf(int* out, const int* from) {
    if (blockIdx.x == 0 && threadIdx.x == 0) *out = *from;
}

// Launches carry_kf with p on grids of one and of several blocks and says whether it ran
// (in `ran`, a device int); the launch error must be `want` both times.
void expect_launch(qtest::device_vector<int>& ran, const void* p, cudaError_t want, const char* what) {
    for (int blocks : {1, 8}) {
        ran.upload(std::vector<int>{0});
        quvcuda::launch(carry_kf, blocks, 4, ran.ptr, p);
        EXPECT_EQ(cudaGetLastError(), want) << what << ", " << blocks << " block(s)";
        EXPECT_EQ(ran.download()[0], want == cudaSuccess ? 1 : 0) << what << ", " << blocks << " block(s)";
    }
}

}  // namespace

TEST(LaunchChecks, PointerArgumentsMustLeadIntoDeviceOrPinnedMemory) {
    // Every device and pinned block the checks use is made before the freed ones are
    // released, so that no heap (ThreadSanitizer's and glibc's aligned allocations reuse
    // freed blocks of any size) can hand a freed address out again as a live block.
    char* d = nullptr;
    ASSERT_EQ(cudaMalloc(&d, 40), cudaSuccess);
    qtest::device_vector<int> ran(std::vector<int>{0});
    char* pinned = nullptr;
    ASSERT_EQ(cudaMallocHost(&pinned, 24), cudaSuccess);
    char* freed = nullptr;
    ASSERT_EQ(cudaMalloc(&freed, 40), cudaSuccess);
    char* freed_pinned = nullptr;
    ASSERT_EQ(cudaMallocHost(&freed_pinned, 24), cudaSuccess);
    ASSERT_EQ(cudaFree(freed), cudaSuccess);
    ASSERT_EQ(cudaFreeHost(freed_pinned), cudaSuccess);
    int on_stack = 0;
    std::vector<int> on_heap(4);
    static int in_static_storage = 0;
    struct row {
        const void* p;
        cudaError_t want;
        const char* what;
    } rows[] = {
        {nullptr, cudaSuccess, "null"},
        {d, cudaSuccess, "device block"},
        {d + 17, cudaSuccess, "inside a device block"},
        {d + 40, cudaSuccess, "one past a device block"},
        {d + 41, cudaErrorIllegalAddress, "two past a device block"},
        {freed, cudaErrorIllegalAddress, "freed device block"},
        {pinned, cudaSuccess, "pinned block"},
        {pinned + 24, cudaSuccess, "one past a pinned block"},
        {freed_pinned, cudaErrorIllegalAddress, "freed pinned block"},
        {&on_stack, cudaErrorIllegalAddress, "stack"},
        {on_heap.data(), cudaErrorIllegalAddress, "heap"},
        {&in_static_storage, cudaErrorIllegalAddress, "static storage"},
        {"literal", cudaErrorIllegalAddress, "string literal"},
    };
    for (const row& r : rows) expect_launch(ran, r.p, r.want, r.what);
    EXPECT_EQ(cudaFree(d), cudaSuccess);
    EXPECT_EQ(cudaFreeHost(pinned), cudaSuccess);
}

// A block that launches accepted is refused as soon as it is gone: freed by this thread or
// another, or destroyed with its device by a reset. Each is accepted right before it goes.
TEST(LaunchChecks, AcceptedBlocksAreRefusedOnceGone) {
    host::set_device_count(2);
    qtest::device_vector<int> ran(std::vector<int>{0});
    char *mine = nullptr, *theirs = nullptr, *pinned = nullptr, *on_one = nullptr, *pinned_on_one = nullptr;
    ASSERT_EQ(cudaMalloc(&mine, 16), cudaSuccess);
    ASSERT_EQ(cudaMalloc(&theirs, 16), cudaSuccess);
    ASSERT_EQ(cudaMallocHost(&pinned, 16), cudaSuccess);
    ASSERT_EQ(cudaSetDevice(1), cudaSuccess);
    ASSERT_EQ(cudaMalloc(&on_one, 16), cudaSuccess);
    ASSERT_EQ(cudaMallocHost(&pinned_on_one, 16), cudaSuccess);
    ASSERT_EQ(cudaSetDevice(0), cudaSuccess);

    expect_launch(ran, mine + 16, cudaSuccess, "live device block");
    ASSERT_EQ(cudaFree(mine), cudaSuccess);
    expect_launch(ran, mine + 16, cudaErrorIllegalAddress, "block freed by this thread");

    expect_launch(ran, theirs, cudaSuccess, "live device block");
    std::thread([&] { EXPECT_EQ(cudaFree(theirs), cudaSuccess); }).join();
    expect_launch(ran, theirs, cudaErrorIllegalAddress, "block freed by another thread");

    expect_launch(ran, pinned + 16, cudaSuccess, "live pinned block");
    ASSERT_EQ(cudaFreeHost(pinned), cudaSuccess);
    expect_launch(ran, pinned + 16, cudaErrorIllegalAddress, "freed pinned block");

    ASSERT_EQ(cudaDeviceEnablePeerAccess(1, 0), cudaSuccess);  // device 0's kernels may touch device 1's memory
    expect_launch(ran, on_one, cudaSuccess, "device 1's block");
    expect_launch(ran, pinned_on_one, cudaSuccess, "device 1's pinned block");
    ASSERT_EQ(cudaSetDevice(1), cudaSuccess);
    EXPECT_EQ(cudaDeviceReset(), cudaSuccess);
    ASSERT_EQ(cudaSetDevice(0), cudaSuccess);
    expect_launch(ran, on_one, cudaErrorIllegalAddress, "device 1's block after its reset");
    expect_launch(ran, pinned_on_one, cudaErrorIllegalAddress, "device 1's pinned block after its reset");
    EXPECT_EQ(cudaDeviceDisablePeerAccess(1), cudaSuccess);
    host::set_device_count(1);
}

// The check sees the argument as the kernel receives it (converted to the parameter type),
// whichever position it has; the refusal is a plain launch error, not a lasting one.
TEST(LaunchChecks, ConvertedArgumentsAreCheckedAndTheErrorIsNotSticky) {
    int host_value = 7;
    qtest::device_vector<int> ran(std::vector<int>{0});
    quvcuda::launch(carry_kf, 2, 2, ran.ptr, &host_value);  // int* converted to const void*
    EXPECT_EQ(cudaGetLastError(), cudaErrorIllegalAddress);
    quvcuda::launch(carry_kf, 2, 2, &host_value, ran.ptr);  // the first argument
    EXPECT_EQ(cudaGetLastError(), cudaErrorIllegalAddress);
    EXPECT_EQ(ran.download()[0], 0);
    EXPECT_EQ(cudaGetLastError(), cudaSuccess);  // cleared like any launch error
    quvcuda::launch(carry_kf, 2, 2, ran.ptr, nullptr);
    EXPECT_EQ(cudaGetLastError(), cudaSuccess);
    EXPECT_EQ(ran.download()[0], 1);
    // A refused grid is reported as such, whatever its pointers.
    quvcuda::launch(carry_kf, 0, 2, ran.ptr, &host_value);
    EXPECT_EQ(cudaGetLastError(), cudaErrorInvalidConfiguration);
}

TEST(LaunchChecks, UncheckedArgumentsAndTheSwitchLetOtherPointersThrough) {
    int host_value = 42;
    qtest::device_vector<int> out(std::vector<int>{0});
    quvcuda::launch(read_kf, 1, 1, out.ptr, quvcuda::unchecked(&host_value));
    EXPECT_EQ(cudaGetLastError(), cudaSuccess);
    EXPECT_EQ(out.download()[0], 42);
    // unchecked exempts its own argument only.
    int sink = 0;
    quvcuda::launch(read_kf, 1, 1, &sink, quvcuda::unchecked(&host_value));
    EXPECT_EQ(cudaGetLastError(), cudaErrorIllegalAddress);

    ASSERT_TRUE(host::check_kernel_pointers());
    host::set_check_kernel_pointers(false);
    host_value = 43;
    quvcuda::launch(read_kf, 4, 1, out.ptr, &host_value);
    EXPECT_EQ(cudaGetLastError(), cudaSuccess);
    EXPECT_EQ(out.download()[0], 43);
    host::set_check_kernel_pointers(true);
    quvcuda::launch(read_kf, 4, 1, out.ptr, &host_value);
    EXPECT_EQ(cudaGetLastError(), cudaErrorIllegalAddress);
}

// Kernels may read and write page-locked host memory, as with unified addressing.
TEST(LaunchChecks, KernelsReachPinnedMemory) {
    int* pinned = nullptr;
    ASSERT_EQ(cudaMallocHost(&pinned, sizeof(int)), cudaSuccess);
    *pinned = 9;
    int* out = nullptr;
    ASSERT_EQ(cudaMallocHost(&out, sizeof(int)), cudaSuccess);
    *out = 0;
    quvcuda::launch(read_kf, 3, 8, out, pinned);
    EXPECT_EQ(cudaGetLastError(), cudaSuccess);
    EXPECT_EQ(*out, 9);
    EXPECT_EQ(cudaFreeHost(pinned), cudaSuccess);
    EXPECT_EQ(cudaFreeHost(out), cudaSuccess);
}

#endif
