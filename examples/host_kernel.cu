// SPDX-License-Identifier: Apache-2.0
// A user's kernel written once for a GPU and for the host backend: value types, a mirrored
// array that travels to the device and back, and a random fill.
//
//   host backend: runs on the CPU, here in the strict memory mode, so a host dereference of
//                 device memory or an overrun faults as it would on a GPU;
//   cuda backend: the same source, compiled by nvcc, runs on the GPU.
#include <quvcuda/quvcuda.hpp>

#include <cmath>
#include <cstdio>

using namespace quvcuda;

// Rotates every point about z and lifts it by a uniform random height.
__global__ void rotate_and_lift(cuarray<cuvect3>* points, const float* heights, cumat3 rotation) {
    int i = blockIdx.x * blockDim.x + threadIdx.x;
    if (i < points->length) points->data[i] = rotation * points->data[i] + cuvect3(0, 0, heights[i]);
}

int main() {
#if !QUVCUDA_BACKEND_CUDA
    host::set_strict_memory(true);  // also: QUVCUDA_STRICT_MEMORY=1 in the environment
#endif
    const int n = 1000;
    cuarray<cuvect3> points;
    points.resize(n);
    for (int i = 0; i < n; ++i) points.data[i] = cuvect3(1, 0, 0);

    cuarray<cuvect3>* dpoints = nullptr;  // handle of the device copy
    float* heights = nullptr;
    int status = points.device_send(&dpoints);
    if (status != 1 || cudaMalloc(&heights, n * sizeof(float)) != cudaSuccess) {
        std::printf("device setup failed (%d): %s\n", status, cudaGetErrorString(cudaGetLastError()));
        points.device_free(&dpoints);
        return 1;
    }
    int seed = 15;
    dbuff_rand_dpr32(heights, n, &seed, quvcu_defnblocks, quvcu_defnthreads);  // uniform in [0, 1]

    const cumat3 quarter_turn = rotmat_from_axisangle(cuvect3(0, 0, 1), pi / 2);
    launch(rotate_and_lift, (n + 127) / 128, 128, dpoints, heights, quarter_turn);
    cudaDeviceSynchronize();
    if (cuda_errortrap("rotate_and_lift") != 0) return 1;

    status = points.device_pull(&dpoints);  // the kernel's results, back on the host
    float lo = 0, hi = 0;
    dbuff_minmax(heights, n, &lo, &hi);
    cudaFree(heights);
    points.device_free(&dpoints);
    if (status != 1) {
        std::printf("device_pull failed: %d\n", status);
        return 1;
    }

    // The same value types on the host: where the kernel should have put every point before
    // the lift (a GPU may fuse the products, hence the tolerance).
    const cuvect3 turned = quarter_turn * cuvect3(1, 0, 0);
    int good = 0;
    for (int i = 0; i < n; ++i) {
        const cuvect3& p = points.data[i];
        if (std::fabs(p[0] - turned[0]) < 1e-12 && std::fabs(p[1] - turned[1]) < 1e-12 && p[2] >= lo && p[2] <= hi) ++good;
    }
    std::printf("%d of %d points turned a quarter about z and lifted into [%.3f, %.3f]\n", good, n, lo, hi);
    return good == n ? 0 : 1;
}
