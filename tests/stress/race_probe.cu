// SPDX-License-Identifier: Apache-2.0
// A kernel with a data race on purpose: every thread of both blocks adds to one counter
// without an atomic. Under ThreadSanitizer this must be reported; the tsan preset runs it
// to show that its options (libomp's own accesses ignored) do not hide races in kernels.
#include <quvcuda/platform.hpp>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>

namespace {

// The two blocks wait for each other (relaxed: no synchronisation for the sanitizer to
// see), so that they run on different workers at the same time.
std::atomic<int> g_arrived{0};

QUVCU_KERNEL void count_kf(int* counter) {
    if (threadIdx.x == 0) {
        g_arrived.fetch_add(1, std::memory_order_relaxed);
        const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (g_arrived.load(std::memory_order_relaxed) < 2 && std::chrono::steady_clock::now() < give_up)
            std::this_thread::yield();
    }
    *counter = *counter + 1;
}

}  // namespace

int main() {
    quvcuda::host::set_num_threads(2);
    int* counter = nullptr;
    if (cudaMalloc(&counter, sizeof(int)) != cudaSuccess) return 2;
    int zero = 0;
    cudaMemcpy(counter, &zero, sizeof zero, cudaMemcpyHostToDevice);
    quvcuda::launch(count_kf, 2, 32, counter);
    int total = 0;
    cudaMemcpy(&total, counter, sizeof total, cudaMemcpyDeviceToHost);
    cudaFree(counter);
    std::printf("counter %d\n", total);
    return 0;
}
