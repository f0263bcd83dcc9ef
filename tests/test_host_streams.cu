// SPDX-License-Identifier: Apache-2.0
// Streams that run later: the deferred stream mode of the host runtime (work queued on a
// stream runs at the synchronisation that orders it, so a missing one shows as a stale
// result), the launch forms that take a stream, and peer access between virtual devices.
#include "helpers.hpp"

#include <quvcuda/platform.hpp>
#include <quvcuda/host/chevron.hpp>

#include <functional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace host = quvcuda::host;

namespace {

QUVCU_KERNEL void add_kf(int* v, int n, int k) {
    int i = static_cast<int>(blockIdx.x * blockDim.x + threadIdx.x);
    if (i < n) v[i] += k;
}

// Adds k to v[0..n) through a staging copy in dynamic shared memory.
QUVCU_KERNEL void add_staged_kf(int* v, int n, int k) {
    QUVCU_DYNAMIC_SHARED(int, stage);
    int i = static_cast<int>(threadIdx.x);
    if (i < n) {
        stage[i] = v[i] + k;
        v[i] = stage[i];
    }
}

QUVCU_KERNEL void throw_kf(int* v) {
    if (threadIdx.x == 1) throw std::runtime_error("from a device thread");
    v[threadIdx.x] = 1;
}

QUVCU_KERNEL void trap_kf(int* v) {
    if (threadIdx.x == 2) __trap();
    v[threadIdx.x] = 1;
}

// Every test runs in the deferred mode and leaves the mode as it found it.
class DeferredStreams : public ::testing::Test {
protected:
    void SetUp() override {
        was_ = host::deferred_streams();
        host::set_deferred_streams(true);
    }
    void TearDown() override {
        EXPECT_EQ(cudaDeviceSynchronize(), cudaSuccess);
        host::set_deferred_streams(was_);
    }

private:
    bool was_ = false;
};

struct streams3 {
    cudaStream_t blocking = nullptr, other = nullptr, nonblocking = nullptr;
    streams3() {
        EXPECT_EQ(cudaStreamCreate(&blocking), cudaSuccess);
        EXPECT_EQ(cudaStreamCreate(&other), cudaSuccess);
        EXPECT_EQ(cudaStreamCreateWithFlags(&nonblocking, cudaStreamNonBlocking), cudaSuccess);
    }
    ~streams3() {
        for (cudaStream_t s : {blocking, other, nonblocking}) EXPECT_EQ(cudaStreamDestroy(s), cudaSuccess);
    }
};

}  // namespace

// A launch and a copy back to page-locked memory on one stream, then one call: the host
// sees the result only when that call orders the stream's work before it returns.
TEST_F(DeferredStreams, QueuedWorkRunsAtTheSynchronisationThatOrdersIt) {
    streams3 st;
    int *d = nullptr, *h = nullptr, *unrelated = nullptr;
    ASSERT_EQ(cudaMalloc(&d, sizeof(int)), cudaSuccess);
    ASSERT_EQ(cudaMalloc(&unrelated, sizeof(int)), cudaSuccess);
    ASSERT_EQ(cudaMallocHost(&h, sizeof(int)), cudaSuccess);
    cudaEvent_t before = nullptr, after = nullptr;
    ASSERT_EQ(cudaEventCreate(&before), cudaSuccess);
    ASSERT_EQ(cudaEventCreate(&after), cudaSuccess);
    int spare = 0;
    struct row {
        const char* what;
        bool nonblocking;
        std::function<cudaError_t()> call;
        bool ordered;
    };
    const std::vector<row> rows = {
        {"nothing", false, [] { return cudaSuccess; }, false},
        {"cudaStreamSynchronize of the stream", false, [&] { return cudaStreamSynchronize(st.blocking); }, true},
        {"cudaStreamQuery of the stream", false, [&] { return cudaStreamQuery(st.blocking); }, true},
        {"cudaStreamSynchronize of another stream", false, [&] { return cudaStreamSynchronize(st.other); }, false},
        {"cudaDeviceSynchronize", false, [] { return cudaDeviceSynchronize(); }, true},
        {"cudaEventSynchronize, recorded after", false, [&] { return cudaEventSynchronize(after); }, true},
        {"cudaEventQuery, recorded after", false, [&] { return cudaEventQuery(after); }, true},
        {"cudaEventSynchronize, recorded before", false, [&] { return cudaEventSynchronize(before); }, false},
        {"cudaStreamSynchronize(0)", false, [] { return cudaStreamSynchronize(nullptr); }, true},
        {"cudaMemcpy of other memory", false,
         [&] { return cudaMemcpy(&spare, unrelated, sizeof(int), cudaMemcpyDeviceToHost); }, true},
        {"cudaMemset of other memory", false, [&] { return cudaMemset(unrelated, 0, sizeof(int)); }, true},
        {"a launch on stream 0", false, [&] { quvcuda::launch(add_kf, 1, 1, unrelated, 1, 1); return cudaGetLastError(); },
         true},
        {"cudaFree of other memory", false,
         [&] {
             int* tmp = nullptr;
             cudaMalloc(&tmp, 4);
             return cudaFree(tmp);
         },
         true},
        {"non-blocking: cudaStreamSynchronize(0)", true, [] { return cudaStreamSynchronize(nullptr); }, false},
        {"non-blocking: cudaMemcpy of other memory", true,
         [&] { return cudaMemcpy(&spare, unrelated, sizeof(int), cudaMemcpyDeviceToHost); }, false},
        {"non-blocking: a launch on stream 0", true,
         [&] { quvcuda::launch(add_kf, 1, 1, unrelated, 1, 1); return cudaGetLastError(); }, false},
        {"non-blocking: cudaStreamSynchronize of the stream", true,
         [&] { return cudaStreamSynchronize(st.nonblocking); }, true},
        {"non-blocking: cudaDeviceSynchronize", true, [] { return cudaDeviceSynchronize(); }, true},
    };
    for (const row& r : rows) {
        cudaStream_t s = r.nonblocking ? st.nonblocking : st.blocking;
        ASSERT_EQ(cudaMemset(d, 0, sizeof(int)), cudaSuccess);
        *h = -1;
        ASSERT_EQ(cudaEventRecord(before, s), cudaSuccess);
        quvcuda::launch(add_kf, dim3(1), dim3(1), quvcuda::on_stream(s), d, 1, 5);
        ASSERT_EQ(cudaGetLastError(), cudaSuccess) << r.what;
        ASSERT_EQ(cudaMemcpyAsync(h, d, sizeof(int), cudaMemcpyDeviceToHost, s), cudaSuccess);
        ASSERT_EQ(cudaEventRecord(after, s), cudaSuccess);
        EXPECT_EQ(r.call(), cudaSuccess) << r.what;
        EXPECT_EQ(*h, r.ordered ? 5 : -1) << r.what;
        ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
        EXPECT_EQ(*h, 5) << r.what << ", then cudaDeviceSynchronize";
    }
    EXPECT_EQ(cudaEventDestroy(before), cudaSuccess);
    EXPECT_EQ(cudaEventDestroy(after), cudaSuccess);
    EXPECT_EQ(cudaFreeHost(h), cudaSuccess);
    EXPECT_EQ(cudaFree(unrelated), cudaSuccess);
    EXPECT_EQ(cudaFree(d), cudaSuccess);
}

// An asynchronous copy reads page-locked memory when it runs, pageable memory at the call;
// a copy to pageable memory is done when it returns, its stream's earlier work first.
TEST_F(DeferredStreams, ACopyReadsPageLockedMemoryWhenItRuns) {
    cudaStream_t s = nullptr;
    ASSERT_EQ(cudaStreamCreateWithFlags(&s, cudaStreamNonBlocking), cudaSuccess);
    int* d = nullptr;
    ASSERT_EQ(cudaMalloc(&d, sizeof(int)), cudaSuccess);
    int* pinned = nullptr;
    ASSERT_EQ(cudaMallocHost(&pinned, sizeof(int)), cudaSuccess);
    int pageable = 0;
    struct row {
        const char* what;
        int* src;
        int want;  // on the device after the synchronisation
    };
    for (const row& r : {row{"page-locked", pinned, 2}, row{"pageable", &pageable, 1}}) {
        *r.src = 1;
        ASSERT_EQ(cudaMemcpyAsync(d, r.src, sizeof(int), cudaMemcpyHostToDevice, s), cudaSuccess);
        *r.src = 2;  // reused before the synchronisation
        ASSERT_EQ(cudaStreamSynchronize(s), cudaSuccess);
        int got = 0;
        ASSERT_EQ(cudaMemcpy(&got, d, sizeof(int), cudaMemcpyDeviceToHost), cudaSuccess);
        EXPECT_EQ(got, r.want) << r.what;
    }
    // To pageable memory: the launch before it has run when the copy returns.
    quvcuda::launch(add_kf, 1, 1, quvcuda::on_stream(s), d, 1, 40);
    int back = 0;
    ASSERT_EQ(cudaMemcpyAsync(&back, d, sizeof(int), cudaMemcpyDeviceToHost, s), cudaSuccess);
    EXPECT_EQ(back, 41);
    // A set waits too; the launch's argument is the value at the launch.
    int k = 3;
    ASSERT_EQ(cudaMemsetAsync(d, 0, sizeof(int), s), cudaSuccess);
    quvcuda::launch(add_kf, 1, 1, quvcuda::on_stream(s), d, 1, k);
    k = 100;
    ASSERT_EQ(cudaMemcpyAsync(&back, d, sizeof(int), cudaMemcpyDeviceToHost, s), cudaSuccess);
    EXPECT_EQ(back, 3);
    EXPECT_EQ(cudaStreamDestroy(s), cudaSuccess);
    EXPECT_EQ(cudaFreeHost(pinned), cudaSuccess);
    EXPECT_EQ(cudaFree(d), cudaSuccess);
}

// cudaStreamWaitEvent orders a stream after the work an event was recorded after, on
// another stream; without it, synchronising the second stream leaves the first's work
// queued.
TEST_F(DeferredStreams, StreamWaitEventOrdersAcrossStreams) {
    cudaStream_t a = nullptr, b = nullptr;
    ASSERT_EQ(cudaStreamCreateWithFlags(&a, cudaStreamNonBlocking), cudaSuccess);
    ASSERT_EQ(cudaStreamCreateWithFlags(&b, cudaStreamNonBlocking), cudaSuccess);
    cudaEvent_t e = nullptr;
    ASSERT_EQ(cudaEventCreate(&e), cudaSuccess);
    int *d = nullptr, *h = nullptr;
    ASSERT_EQ(cudaMalloc(&d, sizeof(int)), cudaSuccess);
    ASSERT_EQ(cudaMallocHost(&h, sizeof(int)), cudaSuccess);
    struct row {
        const char* what;
        bool wait;
        bool record_again;  // a second record of the event, after more work on `a`
        int want;
    };
    for (const row& r : {row{"no wait", false, false, 0}, row{"wait", true, false, 7},
                         row{"wait, the event recorded again after it", true, true, 7}}) {
        ASSERT_EQ(cudaMemset(d, 0, sizeof(int)), cudaSuccess);
        quvcuda::launch(add_kf, 1, 1, quvcuda::on_stream(a), d, 1, 7);
        ASSERT_EQ(cudaEventRecord(e, a), cudaSuccess);
        if (r.wait) {
            ASSERT_EQ(cudaStreamWaitEvent(b, e, 0), cudaSuccess);
        }
        if (r.record_again) {
            quvcuda::launch(add_kf, 1, 1, quvcuda::on_stream(a), d, 1, 100);
            ASSERT_EQ(cudaEventRecord(e, a), cudaSuccess);
        }
        ASSERT_EQ(cudaMemcpyAsync(h, d, sizeof(int), cudaMemcpyDeviceToHost, b), cudaSuccess);
        ASSERT_EQ(cudaStreamSynchronize(b), cudaSuccess);
        EXPECT_EQ(*h, r.want) << r.what;
        ASSERT_EQ(cudaStreamSynchronize(a), cudaSuccess);
    }
    EXPECT_EQ(cudaStreamWaitEvent(b, e, 5), cudaErrorInvalidValue);
    EXPECT_EQ(cudaStreamWaitEvent(b, reinterpret_cast<cudaEvent_t>(0x40), 0), cudaErrorInvalidResourceHandle);
    EXPECT_EQ(cudaStreamWaitEvent(reinterpret_cast<cudaStream_t>(0x40), e, 0), cudaErrorInvalidResourceHandle);
    // Stream 0 waits at once.
    quvcuda::launch(add_kf, 1, 1, quvcuda::on_stream(a), d, 1, 1);
    ASSERT_EQ(cudaEventRecord(e, a), cudaSuccess);
    float ms = 0;
    cudaEvent_t start = nullptr;
    ASSERT_EQ(cudaEventCreate(&start), cudaSuccess);
    ASSERT_EQ(cudaEventRecord(start, nullptr), cudaSuccess);
    EXPECT_EQ(cudaEventElapsedTime(&ms, start, e), cudaErrorNotReady);
    ASSERT_EQ(cudaStreamWaitEvent(nullptr, e, 0), cudaSuccess);
    EXPECT_EQ(cudaEventElapsedTime(&ms, start, e), cudaSuccess);
    (void)cudaGetLastError();
    EXPECT_EQ(cudaEventDestroy(start), cudaSuccess);
    EXPECT_EQ(cudaEventDestroy(e), cudaSuccess);
    EXPECT_EQ(cudaStreamDestroy(a), cudaSuccess);
    EXPECT_EQ(cudaStreamDestroy(b), cudaSuccess);
    EXPECT_EQ(cudaFreeHost(h), cudaSuccess);
    EXPECT_EQ(cudaFree(d), cudaSuccess);
}

// Every launch form takes the stream after the block size; in the deferred mode each waits
// for its stream's synchronisation. The launch syntax goes the same way.
TEST_F(DeferredStreams, EveryLaunchFormTakesAStream) {
    cudaStream_t s = nullptr;
    ASSERT_EQ(cudaStreamCreate(&s), cudaSuccess);
    const int n = 8;
    int* d = nullptr;  // managed: the host reads it without a synchronisation
    ASSERT_EQ(cudaMallocManaged(&d, n * sizeof(int)), cudaSuccess);
    const quvcuda::on_stream on(s);
    struct row {
        const char* what;
        std::function<void()> launch;
    };
    const std::vector<row> rows = {
        {"launch(k, int, int, stream)", [&] { quvcuda::launch(add_kf, 1, n, on, d, n, 2); }},
        {"launch(k, dim3, dim3, stream)", [&] { quvcuda::launch(add_kf, dim3(2), dim3(4), on, d, n, 2); }},
        {"launch(k, dim3, dim3, stream, shmem)",
         [&] { quvcuda::launch(add_staged_kf, dim3(1), dim3(n), on, n * sizeof(int), d, n, 2); }},
        {"launch(k, int, int, stream, 0)", [&] { quvcuda::launch(add_kf, 1, n, on, 0, d, n, 2); }},
        {"launch<k>(int, int, stream)", [&] { quvcuda::launch<add_kf>(1, n, on, d, n, 2); }},
        {"launch<k>(dim3, dim3, stream, shmem)",
         [&] { quvcuda::launch<add_staged_kf>(dim3(1), dim3(n), on, n * sizeof(int), d, n, 2); }},
        {"chevron_launch(k, g, b, shmem, stream)",
         [&] { host::chevron_launch(add_kf, dim3(1), dim3(n), 0, s)(d, n, 2); }},
    };
    for (const row& r : rows) {
        ASSERT_EQ(cudaMemset(d, 0, n * sizeof(int)), cudaSuccess);
        r.launch();
        ASSERT_EQ(cudaGetLastError(), cudaSuccess) << r.what;
        EXPECT_EQ(std::vector<int>(d, d + n), std::vector<int>(n, 0)) << r.what << ": queued";
        ASSERT_EQ(cudaStreamSynchronize(s), cudaSuccess);
        EXPECT_EQ(std::vector<int>(d, d + n), std::vector<int>(n, 2)) << r.what << ": synchronised";
    }
    // A launch on a dead stream is refused at the call.
    int* spare = nullptr;
    ASSERT_EQ(cudaMalloc(&spare, sizeof(int)), cudaSuccess);
    quvcuda::launch(add_kf, 1, 1, quvcuda::on_stream(reinterpret_cast<cudaStream_t>(0x40)), spare, 1, 1);
    EXPECT_EQ(cudaGetLastError(), cudaErrorInvalidResourceHandle);
    // cudaStreamLegacy and cudaStreamPerThread are stream 0: their launches run at once.
    for (cudaStream_t zero : {cudaStreamLegacy, cudaStreamPerThread}) {
        ASSERT_EQ(host::launch_is_deferred(zero), false);
        ASSERT_EQ(host::launch_is_deferred(s), true);
    }
    EXPECT_EQ(cudaStreamDestroy(s), cudaSuccess);
    EXPECT_EQ(cudaFree(spare), cudaSuccess);
    EXPECT_EQ(cudaFree(d), cudaSuccess);
}

// A deferred launch whose block fails reports the failure at the synchronisation, not at
// the launch; run at once, the launch reports it straight away. Either way cudaGetLastError
// then clears it, as for any failed launch.
TEST(StreamModes, AFailedLaunchReportsAtTheSynchronisationThatRunsIt) {
    const bool was = host::deferred_streams();
    cudaStream_t s = nullptr;
    ASSERT_EQ(cudaStreamCreate(&s), cudaSuccess);
    int* d = nullptr;
    ASSERT_EQ(cudaMalloc(&d, 4 * sizeof(int)), cudaSuccess);
    struct row {
        bool deferred;
        cudaError_t at_launch, at_sync;
    };
    for (const row& r : {row{true, cudaSuccess, cudaErrorLaunchFailure},
                         row{false, cudaErrorLaunchFailure, cudaErrorLaunchFailure}}) {
        host::set_deferred_streams(r.deferred);
        quvcuda::launch(throw_kf, 1, 4, quvcuda::on_stream(s), d);
        EXPECT_EQ(cudaPeekAtLastError(), r.at_launch) << "deferred " << r.deferred;
        EXPECT_EQ(cudaStreamSynchronize(s), r.at_sync) << "deferred " << r.deferred;
        EXPECT_EQ(cudaGetLastError(), cudaErrorLaunchFailure);
        EXPECT_EQ(cudaStreamSynchronize(s), cudaSuccess);
    }
    host::set_deferred_streams(was);
    EXPECT_EQ(cudaStreamDestroy(s), cudaSuccess);
    EXPECT_EQ(cudaFree(d), cudaSuccess);
}

// The environment's word, then the strict memory mode, decide the mode until a program
// sets it; switching it off runs what is queued.
TEST(StreamModes, SwitchingTheModeOffRunsTheQueuedWork) {
    const bool was = host::deferred_streams();
    host::set_deferred_streams(true);
    cudaStream_t s = nullptr;
    ASSERT_EQ(cudaStreamCreateWithFlags(&s, cudaStreamNonBlocking), cudaSuccess);
    int* d = nullptr;
    ASSERT_EQ(cudaMallocManaged(&d, sizeof(int)), cudaSuccess);
    *d = 0;
    quvcuda::launch(add_kf, 1, 1, quvcuda::on_stream(s), d, 1, 9);
    EXPECT_EQ(*d, 0);
    host::set_deferred_streams(false);
    EXPECT_EQ(*d, 9);
    quvcuda::launch(add_kf, 1, 1, quvcuda::on_stream(s), d, 1, 1);
    EXPECT_EQ(*d, 10);  // at once
    host::set_deferred_streams(was);
    EXPECT_EQ(cudaStreamDestroy(s), cudaSuccess);
    EXPECT_EQ(cudaFree(d), cudaSuccess);
}

// ---- Peer access ----

TEST(PeerAccess, CallsAnswerAsTheRuntimeDoes) {
    host::set_device_count(2);
    int can = -1;
    struct row {
        const char* what;
        std::function<cudaError_t()> call;
        cudaError_t want;
    };
    const std::vector<row> rows = {
        {"can 0 reach 1", [&] { return cudaDeviceCanAccessPeer(&can, 0, 1); }, cudaSuccess},
        {"can 0 reach 0", [&] { return cudaDeviceCanAccessPeer(&can, 0, 0); }, cudaSuccess},
        {"can 0 reach 2", [&] { return cudaDeviceCanAccessPeer(&can, 0, 2); }, cudaErrorInvalidDevice},
        {"can -1 reach 0", [&] { return cudaDeviceCanAccessPeer(&can, -1, 0); }, cudaErrorInvalidDevice},
        {"null answer", [&] { return cudaDeviceCanAccessPeer(nullptr, 0, 1); }, cudaErrorInvalidValue},
        {"enable 1", [] { return cudaDeviceEnablePeerAccess(1, 0); }, cudaSuccess},
        {"enable 1 again", [] { return cudaDeviceEnablePeerAccess(1, 0); }, cudaErrorPeerAccessAlreadyEnabled},
        {"enable itself", [] { return cudaDeviceEnablePeerAccess(0, 0); }, cudaErrorInvalidDevice},
        {"enable a device that does not exist", [] { return cudaDeviceEnablePeerAccess(2, 0); },
         cudaErrorInvalidDevice},
        {"enable with flags", [] { return cudaDeviceEnablePeerAccess(1, 1); }, cudaErrorInvalidValue},
        {"disable 1", [] { return cudaDeviceDisablePeerAccess(1); }, cudaSuccess},
        {"disable 1 again", [] { return cudaDeviceDisablePeerAccess(1); }, cudaErrorPeerAccessNotEnabled},
        {"disable a device that does not exist", [] { return cudaDeviceDisablePeerAccess(5); },
         cudaErrorInvalidDevice},
    };
    for (const row& r : rows) {
        EXPECT_EQ(r.call(), r.want) << r.what;
        (void)cudaGetLastError();
    }
    ASSERT_EQ(cudaDeviceCanAccessPeer(&can, 1, 0), cudaSuccess);
    EXPECT_EQ(can, 1);
    ASSERT_EQ(cudaDeviceCanAccessPeer(&can, 1, 1), cudaSuccess);
    EXPECT_EQ(can, 0);
    EXPECT_STREQ(cudaGetErrorName(cudaErrorPeerAccessNotEnabled), "cudaErrorPeerAccessNotEnabled");
    host::set_device_count(1);
}

// A kernel of device 0 given device 1's memory fails like an illegal address unless device 0
// enabled peer access to 1; access is one way, and a reset of the device that enabled it
// forgets it. Copies between the devices need none.
TEST(PeerAccess, AKernelReachesAnotherDevicesMemoryOnlyWithPeerAccess) {
    host::set_device_count(2);
    int *on_zero = nullptr, *on_one = nullptr;
    ASSERT_EQ(cudaMalloc(&on_zero, sizeof(int)), cudaSuccess);
    ASSERT_EQ(cudaSetDevice(1), cudaSuccess);
    ASSERT_EQ(cudaMalloc(&on_one, sizeof(int)), cudaSuccess);
    ASSERT_EQ(cudaMemset(on_one, 0, sizeof(int)), cudaSuccess);
    ASSERT_EQ(cudaSetDevice(0), cudaSuccess);
    ASSERT_EQ(cudaMemset(on_zero, 0, sizeof(int)), cudaSuccess);
    struct row {
        const char* what;
        int launch_on;
        int* target;
        std::function<void()> before;
        cudaError_t want;
    };
    // In this order: the last row resets device 0, which frees on_zero.
    const std::vector<row> rows = {
        {"0 on its own memory", 0, on_zero, [] {}, cudaSuccess},
        {"0 on 1's memory, no peer access", 0, on_one, [] {}, cudaErrorIllegalAddress},
        {"0 on 1's memory, 0 enabled 1", 0, on_one, [] { EXPECT_EQ(cudaDeviceEnablePeerAccess(1, 0), cudaSuccess); },
         cudaSuccess},
        {"1 on 0's memory, only 0 enabled 1", 1, on_zero, [] {}, cudaErrorIllegalAddress},
        {"0 on 1's memory, 0 disabled 1", 0, on_one, [] { EXPECT_EQ(cudaDeviceDisablePeerAccess(1), cudaSuccess); },
         cudaErrorIllegalAddress},
        {"0 on 1's memory, 0 reset after enabling 1", 0, on_one,
         [] {
             EXPECT_EQ(cudaDeviceEnablePeerAccess(1, 0), cudaSuccess);
             EXPECT_EQ(cudaDeviceReset(), cudaSuccess);
         },
         cudaErrorIllegalAddress},
    };
    for (const row& r : rows) {
        r.before();
        ASSERT_EQ(cudaSetDevice(r.launch_on), cudaSuccess);
        quvcuda::launch(add_kf, 1, 1, r.target, 1, 1);
        EXPECT_EQ(cudaDeviceSynchronize(), r.want) << r.what;
        (void)cudaGetLastError();
        ASSERT_EQ(cudaSetDevice(0), cudaSuccess);
    }
    int got = -1;
    ASSERT_EQ(cudaMemcpy(&got, on_one, sizeof(int), cudaMemcpyDeviceToHost), cudaSuccess);
    EXPECT_EQ(got, 1);  // the one launch that was allowed
    int* again = nullptr;
    ASSERT_EQ(cudaMalloc(&again, sizeof(int)), cudaSuccess);
    EXPECT_EQ(cudaMemcpyPeer(again, 0, on_one, 1, sizeof(int)), cudaSuccess);
    EXPECT_EQ(cudaMemcpyPeer(again, 0, on_one, 3, sizeof(int)), cudaErrorInvalidDevice);
    (void)cudaGetLastError();
    got = -1;
    ASSERT_EQ(cudaMemcpy(&got, again, sizeof(int), cudaMemcpyDeviceToHost), cudaSuccess);
    EXPECT_EQ(got, 1);
    EXPECT_EQ(cudaFree(again), cudaSuccess);
    EXPECT_EQ(cudaFree(on_one), cudaSuccess);
    host::set_device_count(1);
}

// The launch call with an array of argument pointers: the kernel runs on the stream with
// the values pointed to at the call; a refused configuration or stream is its result.
TEST_F(DeferredStreams, LaunchKernelTakesPointersToTheArguments) {
    cudaStream_t s = nullptr;
    ASSERT_EQ(cudaStreamCreateWithFlags(&s, cudaStreamNonBlocking), cudaSuccess);
    int* d = nullptr;
    ASSERT_EQ(cudaMallocManaged(&d, 4 * sizeof(int)), cudaSuccess);
    for (int i = 0; i < 4; ++i) d[i] = 0;
    int n = 4, k = 6;
    void* args[] = {&d, &n, &k};
    struct row {
        const char* what;
        dim3 block;
        cudaStream_t stream;
        cudaError_t want;
    };
    for (const row& r : {row{"accepted", dim3(4), s, cudaSuccess},
                         row{"too many threads", dim3(2048), s, cudaErrorInvalidConfiguration},
                         row{"dead stream", dim3(4), reinterpret_cast<cudaStream_t>(0x40), cudaErrorInvalidResourceHandle}}) {
        EXPECT_EQ(cudaLaunchKernel(add_kf, dim3(1), r.block, args, 0, r.stream), r.want) << r.what;
        EXPECT_EQ(cudaGetLastError(), r.want) << r.what;
    }
    k = 50;  // after the launch: not seen
    EXPECT_EQ(d[0], 0);
    ASSERT_EQ(cudaStreamSynchronize(s), cudaSuccess);
    EXPECT_EQ(std::vector<int>(d, d + 4), std::vector<int>(4, 6));
    EXPECT_EQ(cudaLaunchKernel(add_kf, dim3(1), dim3(1), nullptr, 0, s), cudaErrorInvalidValue);
    EXPECT_EQ(cudaStreamDestroy(s), cudaSuccess);
    EXPECT_EQ(cudaFree(d), cudaSuccess);
}

// The asynchronous calls that do their work at the call still come after their stream's
// queued work.
TEST_F(DeferredStreams, CallsRunAtOnceKeepTheirStreamsOrder) {
    cudaStream_t s = nullptr;
    ASSERT_EQ(cudaStreamCreateWithFlags(&s, cudaStreamNonBlocking), cudaSuccess);
    int* d = nullptr;
    ASSERT_EQ(cudaMalloc(&d, 2 * sizeof(int)), cudaSuccess);
    int* pinned = nullptr;
    ASSERT_EQ(cudaMallocHost(&pinned, 2 * sizeof(int)), cudaSuccess);
    struct row {
        const char* what;
        std::function<cudaError_t()> call;
        int want;  // pinned[0] once the call has returned
    };
    const std::vector<row> rows = {
        {"cudaMemcpy2DAsync", [&] { return cudaMemcpy2DAsync(pinned, 4, d, 4, 4, 2, cudaMemcpyDeviceToHost, s); }, 5},
        {"cudaMemset2DAsync, then a copy", [&] {
             EXPECT_EQ(cudaMemset2DAsync(d, 4, 0, 4, 2, s), cudaSuccess);
             return cudaMemcpy2DAsync(pinned, 4, d, 4, 4, 2, cudaMemcpyDeviceToHost, s);
         }, 0},
    };
    for (const row& r : rows) {
        ASSERT_EQ(cudaMemset(d, 0, 2 * sizeof(int)), cudaSuccess);
        pinned[0] = -1;
        quvcuda::launch(add_kf, 1, 2, quvcuda::on_stream(s), d, 2, 5);
        EXPECT_EQ(r.call(), cudaSuccess) << r.what;
        EXPECT_EQ(pinned[0], r.want) << r.what;
        ASSERT_EQ(cudaStreamSynchronize(s), cudaSuccess);
    }
    EXPECT_EQ(cudaStreamDestroy(s), cudaSuccess);
    EXPECT_EQ(cudaFreeHost(pinned), cudaSuccess);
    EXPECT_EQ(cudaFree(d), cudaSuccess);
}

// Host threads that queue and synchronise their own streams at the same time, one of them
// also waiting on the other's events: each sees its own work done, in order.
TEST_F(DeferredStreams, ThreadsSynchroniseTheirStreamsConcurrently) {
    constexpr int rounds = 200;
    cudaEvent_t mark = nullptr;
    ASSERT_EQ(cudaEventCreateWithFlags(&mark, cudaEventDisableTiming), cudaSuccess);
    const auto worker = [&](bool waits, int* result) {
        cudaStream_t s = nullptr;
        EXPECT_EQ(cudaStreamCreateWithFlags(&s, cudaStreamNonBlocking), cudaSuccess);
        int* d = nullptr;
        EXPECT_EQ(cudaMallocManaged(&d, sizeof(int)), cudaSuccess);
        *d = 0;
        int bad = 0;
        for (int r = 0; r < rounds; ++r) {
            quvcuda::launch(add_kf, 1, 1, quvcuda::on_stream(s), d, 1, 1);
            const cudaError_t e = waits ? cudaStreamWaitEvent(s, mark, 0) : cudaEventRecord(mark, s);
            EXPECT_EQ(e, cudaSuccess);
            quvcuda::launch(add_kf, 1, 1, quvcuda::on_stream(s), d, 1, 1);
            EXPECT_EQ(cudaStreamSynchronize(s), cudaSuccess);
            if (*d != 2 * (r + 1)) ++bad;
        }
        *result = bad;
        EXPECT_EQ(cudaFree(d), cudaSuccess);
        EXPECT_EQ(cudaStreamDestroy(s), cudaSuccess);
    };
    int bad_a = -1, bad_b = -1;
    std::thread a(worker, false, &bad_a), b(worker, true, &bad_b);
    a.join();
    b.join();
    EXPECT_EQ(bad_a, 0);
    EXPECT_EQ(bad_b, 0);
    EXPECT_EQ(cudaEventDestroy(mark), cudaSuccess);
}

// A queued copy or set counts for fault injection once, at the call, which an injected
// failure refuses there; the queued work does not count again when it runs.
TEST_F(DeferredStreams, FaultInjectionCountsAtTheCall) {
    cudaStream_t s = nullptr;
    ASSERT_EQ(cudaStreamCreateWithFlags(&s, cudaStreamNonBlocking), cudaSuccess);
    int* d = nullptr;
    ASSERT_EQ(cudaMalloc(&d, sizeof(int)), cudaSuccess);
    int* pinned = nullptr;
    ASSERT_EQ(cudaMallocHost(&pinned, sizeof(int)), cudaSuccess);
    struct row {
        const char* what;
        std::function<cudaError_t()> call;
    };
    const std::vector<row> rows = {
        {"cudaMemcpyAsync", [&] { return cudaMemcpyAsync(d, pinned, sizeof(int), cudaMemcpyHostToDevice, s); }},
        {"cudaMemsetAsync", [&] { return cudaMemsetAsync(d, 0, sizeof(int), s); }},
    };
    for (const row& r : rows) {
        const long before = host::call_count(host::op::memcpy);
        EXPECT_EQ(r.call(), cudaSuccess) << r.what;
        ASSERT_EQ(cudaStreamSynchronize(s), cudaSuccess);
        EXPECT_EQ(host::call_count(host::op::memcpy), before + 1) << r.what;
        host::fail_nth(host::op::memcpy, 1);
        EXPECT_EQ(r.call(), cudaErrorInvalidValue) << r.what;
        EXPECT_EQ(cudaGetLastError(), cudaErrorInvalidValue) << r.what;
        EXPECT_EQ(cudaStreamSynchronize(s), cudaSuccess) << r.what << ": nothing was queued";
    }
    host::clear_faults();
    EXPECT_EQ(cudaStreamDestroy(s), cudaSuccess);
    EXPECT_EQ(cudaFreeHost(pinned), cudaSuccess);
    EXPECT_EQ(cudaFree(d), cudaSuccess);
}

// A queued kernel that traps poisons the device when it runs: the work queued behind it does
// not run, the synchronisation reports the error, and so does every call after, until
// cudaDeviceReset.
TEST_F(DeferredStreams, AQueuedTrapPoisonsTheDeviceAtTheSynchronisation) {
    cudaStream_t s = nullptr;
    ASSERT_EQ(cudaStreamCreate(&s), cudaSuccess);
    int* d = nullptr;
    ASSERT_EQ(cudaMallocManaged(&d, 4 * sizeof(int)), cudaSuccess);
    quvcuda::launch(trap_kf, 1, 4, quvcuda::on_stream(s), d);
    EXPECT_EQ(cudaPeekAtLastError(), cudaSuccess);
    quvcuda::launch(add_kf, 1, 4, quvcuda::on_stream(s), d, 4, 1);  // queued behind it
    const cudaError_t poisoned = cudaStreamSynchronize(s);
    EXPECT_NE(poisoned, cudaSuccess);
    EXPECT_EQ(cudaGetLastError(), poisoned);
    EXPECT_EQ(cudaDeviceSynchronize(), poisoned);  // sticky
    EXPECT_EQ(cudaGetLastError(), poisoned);
    int* other = nullptr;
    EXPECT_EQ(cudaMalloc(&other, 4), poisoned);
    EXPECT_EQ(d[0], 1) << "the launch queued behind the trap ran";
    ASSERT_EQ(cudaDeviceReset(), cudaSuccess);  // frees d, destroys s
    EXPECT_EQ(cudaStreamSynchronize(s), cudaErrorInvalidResourceHandle);
    (void)cudaGetLastError();
}
