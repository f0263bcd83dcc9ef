// SPDX-License-Identifier: Apache-2.0
// All-pairs gravitational accelerations: positions and masses in float4, the bodies staged
// through shared memory a tile at a time, rsqrtf for the inverse distance.
#include <cmath>
#include <cstdio>
#include <vector>

#include <cuda_runtime.h>

#include "check.cuh"

#define SOFTENING 1e-2f

__device__ float3 bodyBodyInteraction(float4 bi, float4 bj, float3 ai) {
    float3 r;
    r.x = bj.x - bi.x;
    r.y = bj.y - bi.y;
    r.z = bj.z - bi.z;
    float distSqr = r.x * r.x + r.y * r.y + r.z * r.z + SOFTENING * SOFTENING;
    float invDist = rsqrtf(distSqr);
    float invDist3 = invDist * invDist * invDist;
    float s = bj.w * invDist3;
    ai.x += r.x * s;
    ai.y += r.y * s;
    ai.z += r.z * s;
    return ai;
}

__global__ void computeAccelerations(const float4* __restrict__ pos, float3* acc, int n) {
    extern __shared__ float4 shPos[];
    int i = blockIdx.x * blockDim.x + threadIdx.x;
    float4 me = i < n ? pos[i] : make_float4(0.f, 0.f, 0.f, 0.f);
    float3 a = make_float3(0.f, 0.f, 0.f);
    int numTiles = (n + blockDim.x - 1) / blockDim.x;
    for (int tile = 0; tile < numTiles; ++tile) {
        int j = tile * blockDim.x + threadIdx.x;
        shPos[threadIdx.x] = j < n ? pos[j] : make_float4(0.f, 0.f, 0.f, 0.f);  // w = 0: no pull
        __syncthreads();
        for (unsigned k = 0; k < blockDim.x; ++k) a = bodyBodyInteraction(me, shPos[k], a);
        __syncthreads();
    }
    if (i < n) acc[i] = a;
}

int main() {
    const int n = 1000, threads = 128;
    std::vector<float4> p(n);
    unsigned s = 12345u;
    auto rnd = [&] { s = s * 1664525u + 1013904223u; return float(s >> 8) / float(1 << 24); };
    for (int i = 0; i < n; ++i) p[i] = make_float4(rnd() * 2 - 1, rnd() * 2 - 1, rnd() * 2 - 1, 0.5f + rnd());
    float4* d_pos;
    float3* d_acc;
    CHECK(cudaMalloc(&d_pos, n * sizeof(float4)));
    CHECK(cudaMalloc(&d_acc, n * sizeof(float3)));
    CHECK(cudaMemcpy(d_pos, p.data(), n * sizeof(float4), cudaMemcpyHostToDevice));
    computeAccelerations<<<(n + threads - 1) / threads, threads, threads * sizeof(float4)>>>(d_pos, d_acc, n);
    CHECK_LAUNCH();
    std::vector<float3> a(n);
    CHECK(cudaMemcpy(a.data(), d_acc, n * sizeof(float3), cudaMemcpyDeviceToHost));
    for (int i = 0; i < n; ++i) {
        double ax = 0, ay = 0, az = 0;
        for (int j = 0; j < n; ++j) {
            double rx = p[j].x - p[i].x, ry = p[j].y - p[i].y, rz = p[j].z - p[i].z;
            double d2 = rx * rx + ry * ry + rz * rz + double(SOFTENING) * SOFTENING;
            double f = p[j].w / (d2 * std::sqrt(d2));
            ax += rx * f;
            ay += ry * f;
            az += rz * f;
        }
        // rsqrtf and float sums: a relative error of a few parts in 10^5 of the magnitude.
        double mag = std::sqrt(ax * ax + ay * ay + az * az), tol = 1e-4 * mag + 1e-3;
        EXPECT_NEAR_AT(a[i].x, ax, tol, i);
        EXPECT_NEAR_AT(a[i].y, ay, tol, i);
        EXPECT_NEAR_AT(a[i].z, az, tol, i);
    }
    CHECK(cudaFree(d_pos));
    CHECK(cudaFree(d_acc));
    return finish("nbody");
}
