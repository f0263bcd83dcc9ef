// SPDX-License-Identifier: Apache-2.0
// The launch limits a GPU takes from what its compiler knows of a kernel: the bound of
// __launch_bounds__, the static __shared__ bytes (counted with the dynamic ones against
// 48 KiB, or against the opt-in), and on the host backend the register budget given in the
// environment (QUVCUDA_REGISTER_BUDGET=heavy:144, as a cuda build's ptxas report would say).
#include <vector>

#include "check.cuh"

__global__ void __launch_bounds__(256) bounded(int* out) { out[blockIdx.x * blockDim.x + threadIdx.x] = 1; }

// 4 KiB of static shared memory, and the dynamic shared memory of the launch: each thread
// writes its slice of both and thread 0 sums the block's.
__global__ void staged(int* out, int words) {
    __shared__ int table[1024];
    extern __shared__ int scratch[];
    for (int i = threadIdx.x; i < 1024; i += blockDim.x) table[i] = 1;
    for (int i = threadIdx.x; i < words; i += blockDim.x) scratch[i] = 2;
    __syncthreads();
    if (threadIdx.x == 0) {
        int sum = 0;
        for (int i = 0; i < 1024; ++i) sum += table[i];
        for (int i = 0; i < words; ++i) sum += scratch[i];
        out[blockIdx.x] = sum;
    }
}

__global__ void heavy(int* out) { out[threadIdx.x] = 3; }

// A bound that depends on the template's parameter: each specialization has its own.
template <int Warps>
__global__ void __launch_bounds__(Warps * 32) warps(int* out) {
    out[threadIdx.x] = Warps;
}

int main() {
    int* d;
    CUDA_OK(cudaMalloc(&d, 1024 * sizeof(int)));

    // More threads than the bound: refused as a GPU refuses it, nothing runs.
    const struct {
        int threads;
        cudaError_t want;
    } bounded_launches[] = {{256, cudaSuccess}, {128, cudaSuccess}, {257, cudaErrorLaunchOutOfResources},
                            {512, cudaErrorLaunchOutOfResources}, {1024, cudaErrorLaunchOutOfResources}};
    for (const auto& l : bounded_launches) {
        CUDA_OK(cudaMemset(d, 0, 1024 * sizeof(int)));
        bounded<<<1, l.threads>>>(d);
        EXPECT(cudaGetLastError() == l.want);
        CUDA_OK(cudaDeviceSynchronize());
        int first = -1;
        CUDA_OK(cudaMemcpy(&first, d, sizeof(int), cudaMemcpyDeviceToHost));
        EXPECT(first == (l.want == cudaSuccess ? 1 : 0));
    }
    cudaFuncAttributes a;
    CUDA_OK(cudaFuncGetAttributes(&a, bounded));
    EXPECT(a.maxThreadsPerBlock == 256);
    int grid = 0, block = 0;
    CUDA_OK(cudaOccupancyMaxPotentialBlockSize(&grid, &block, bounded, 0, 0));
    EXPECT(block > 0 && block <= 256);
    int resident = -1;
    CUDA_OK(cudaOccupancyMaxActiveBlocksPerMultiprocessor(&resident, bounded, 512, 0));
    EXPECT(resident == 0);

    const struct {
        void (*kernel)(int*);
        int bound, threads;
        cudaError_t want;
    } template_launches[] = {{warps<2>, 64, 64, cudaSuccess}, {warps<2>, 64, 96, cudaErrorLaunchOutOfResources},
                             {warps<4>, 128, 128, cudaSuccess}, {warps<4>, 128, 160, cudaErrorLaunchOutOfResources}};
    for (const auto& l : template_launches) {
        CUDA_OK(cudaFuncGetAttributes(&a, l.kernel));
        EXPECT(a.maxThreadsPerBlock == l.bound);
        l.kernel<<<1, l.threads>>>(d);
        EXPECT(cudaGetLastError() == l.want);
        CUDA_OK(cudaDeviceSynchronize());
    }

    // Static and dynamic shared memory: 4 KiB + 44 KiB fit the 48 KiB, 4 KiB + 48 KiB only
    // with the opt-in, which itself bounds the sum by 64 KiB.
    CUDA_OK(cudaFuncGetAttributes(&a, staged));
    EXPECT(a.sharedSizeBytes == 4096);
    EXPECT(a.maxDynamicSharedSizeBytes == 44 * 1024);
    auto run_staged = [&](int bytes) {
        CUDA_OK(cudaMemset(d, 0, 2 * sizeof(int)));
        staged<<<2, 128, bytes>>>(d, bytes / 4);
        const cudaError_t e = cudaGetLastError();
        CUDA_OK(cudaDeviceSynchronize());
        int got[2] = {-1, -1};
        CUDA_OK(cudaMemcpy(got, d, sizeof(got), cudaMemcpyDeviceToHost));
        const int want = e == cudaSuccess ? 1024 + 2 * (bytes / 4) : 0;
        EXPECT(got[0] == want && got[1] == want);
        return e;
    };
    EXPECT(run_staged(44 * 1024) == cudaSuccess);
    EXPECT(run_staged(48 * 1024) == cudaErrorInvalidValue);
    EXPECT(cudaFuncSetAttribute(staged, cudaFuncAttributeMaxDynamicSharedMemorySize, 60 * 1024 + 4) ==
           cudaErrorInvalidValue);
    EXPECT(cudaGetLastError() == cudaErrorInvalidValue);
    CUDA_OK(cudaFuncSetAttribute(staged, cudaFuncAttributeMaxDynamicSharedMemorySize, 48 * 1024));
    EXPECT(run_staged(48 * 1024) == cudaSuccess);
    EXPECT(run_staged(48 * 1024 + 4) == cudaErrorInvalidValue);

#if !defined(__CUDACC__)
    // 144 registers a thread: 448 threads at most on a multiprocessor of 64K registers.
    CUDA_OK(cudaFuncGetAttributes(&a, heavy));
    EXPECT(a.numRegs == 144);
    EXPECT(a.maxThreadsPerBlock == 448);
    heavy<<<1, 448>>>(d);
    EXPECT(cudaGetLastError() == cudaSuccess);
    heavy<<<1, 512>>>(d);
    EXPECT(cudaGetLastError() == cudaErrorLaunchOutOfResources);
    CUDA_OK(cudaOccupancyMaxPotentialBlockSize(&grid, &block, heavy, 0, 0));
    EXPECT(block == 448);
#endif
    CUDA_OK(cudaFree(d));
    if (failures == 0) std::printf("limits: all checks passed\n");
    return failures == 0 ? 0 : 1;
}
