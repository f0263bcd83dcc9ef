// A kernel with a data race on purpose: every thread of every block adds to one counter
// without an atomic. Under ThreadSanitizer this must be reported; the tsan preset runs it
// to show that its options (libomp's own accesses ignored) do not hide races in kernels.
#include <quvcuda/platform.hpp>

#include <cstdio>

namespace {
QUVCU_KERNEL void count_kf(int* counter) { *counter = *counter + 1; }
}  // namespace

int main() {
    quvcuda::host::set_num_threads(2);
    int* counter = nullptr;
    if (cudaMalloc(&counter, sizeof(int)) != cudaSuccess) return 2;
    int zero = 0;
    cudaMemcpy(counter, &zero, sizeof zero, cudaMemcpyHostToDevice);
    quvcuda::launch(count_kf, 64, 32, counter);
    int total = 0;
    cudaMemcpy(&total, counter, sizeof total, cudaMemcpyDeviceToHost);
    cudaFree(counter);
    std::printf("counter %d\n", total);
    return 0;
}
