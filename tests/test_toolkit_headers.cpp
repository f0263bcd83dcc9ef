// SPDX-License-Identifier: Apache-2.0
// A CUDA source as a user writes it, built as C++ on the host backend with the toolkit's
// include directory also on the path (after quvcuda's): the toolkit's header names reach
// the host runtime, its vector types and device functions.
#include <cuda_runtime.h>
#include <device_functions.h>
#include <device_launch_parameters.h>
#include <vector_functions.h>
#include <vector_types.h>

#include "helpers.hpp"

#include <vector>

namespace {

__global__ void bits_kf(const unsigned* in, float4* out, int n) {
    const int i = blockIdx.x * blockDim.x + threadIdx.x;
    if (i < n) {
        const unsigned v = __ldg(in + i);
        out[i] = make_float4(float(__popc(v)), float(__clz(int(v))), __uint_as_float(v), float(i));
    }
}

}  // namespace

TEST(ToolkitHeaders, ACudaSourceBuildsAgainstTheHostRuntime) {
    const std::vector<unsigned> in = {0u, 1u, 0xFFFFFFFFu, 0x3F800000u, 0x80000000u};
    const int n = int(in.size());
    unsigned* d_in = nullptr;
    float4* d_out = nullptr;
    ASSERT_EQ(cudaMalloc(&d_in, n * sizeof(unsigned)), cudaSuccess);
    ASSERT_EQ(cudaMalloc(&d_out, n * sizeof(float4)), cudaSuccess);
    ASSERT_EQ(cudaMemcpy(d_in, in.data(), n * sizeof(unsigned), cudaMemcpyHostToDevice), cudaSuccess);
    quvcuda::launch(bits_kf, dim3(2), dim3(4), d_in, d_out, n);
    ASSERT_EQ(cudaGetLastError(), cudaSuccess);
    std::vector<float4> out(n);
    ASSERT_EQ(cudaMemcpy(out.data(), d_out, n * sizeof(float4), cudaMemcpyDeviceToHost), cudaSuccess);
    EXPECT_EQ(cudaFree(d_in), cudaSuccess);
    EXPECT_EQ(cudaFree(d_out), cudaSuccess);
    const float popc[] = {0, 1, 32, 7, 1}, clz[] = {32, 31, 0, 2, 0};
    for (int i = 0; i < n; ++i) {
        EXPECT_EQ(out[i].x, popc[i]) << i;
        EXPECT_EQ(out[i].y, clz[i]) << i;
        EXPECT_EQ(qtest::bits(out[i].z), in[i]) << i;
        EXPECT_EQ(out[i].w, float(i));
    }
    EXPECT_EQ(out[3].z, 1.0f);
}
