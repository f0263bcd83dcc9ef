// SPDX-License-Identifier: Apache-2.0
// Checks the error trap against the runtime in use: one failing runtime call, then
// cuda_errortrap. With a working device the allocation of an absurd size still fails.
#include <quvcuda/quvcu_cudafunctions.hpp>

#include <cstdio>

int main() {
    void* p = nullptr;
    cudaError_t e = cudaMalloc(&p, static_cast<std::size_t>(-1) / 2);
    if (e == cudaSuccess) {
        cudaFree(p);
        std::puts("unexpected: allocation succeeded");
        return 2;
    }
    int r = quvcuda::cuda_errortrap("trapcheck");
    std::printf("expected text: %s\nreturned %d\n", cudaGetErrorString(e), r);
    return r == 1 ? 0 : 1;
}
