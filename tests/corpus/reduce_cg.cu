// SPDX-License-Identifier: Apache-2.0
// Cooperative groups: a block split into tiles of 32 and of 8, each reduced with cg::reduce,
// the tiles' results gathered by the block's first thread after block.sync().
#include <cstdio>
#include <vector>

#include <cooperative_groups.h>
#include <cooperative_groups/reduce.h>
#include <cuda_runtime.h>

#include "check.cuh"

namespace cg = cooperative_groups;

__global__ void tileSums(const float* x, float* blockSum, int* tileMax, int n) {
    extern __shared__ float tileTotals[];
    cg::thread_block block = cg::this_thread_block();
    cg::thread_block_tile<32> tile = cg::tiled_partition<32>(block);

    int i = block.group_index().x * block.size() + block.thread_rank();
    float v = i < n ? x[i] : 0.0f;
    float s = cg::reduce(tile, v, cg::plus<float>());
    if (tile.thread_rank() == 0) tileTotals[tile.meta_group_rank()] = s;

    // Tiles of 8 from the 32: the largest element (as an integer) of each eighth of a warp.
    cg::thread_block_tile<8> eighth = cg::tiled_partition<8>(tile);
    int m = cg::reduce(eighth, i < n ? int(x[i]) : -1000000, cg::greater<int>());
    if (eighth.thread_rank() == 0 && i < n) tileMax[i / 8] = m;

    block.sync();
    if (block.thread_rank() == 0) {
        float total = 0.0f;
        for (unsigned t = 0; t < tile.meta_group_size(); ++t) total += tileTotals[t];
        blockSum[blockIdx.x] = total;
    }
}

int main() {
    const int n = 10000, threads = 256, blocks = (n + threads - 1) / threads;
    std::vector<float> h(n);
    for (int i = 0; i < n; ++i) h[i] = float(int((i * 40503u) % 257) - 128);
    float *d_x, *d_sum;
    int* d_max;
    CHECK(cudaMalloc(&d_x, n * sizeof(float)));
    CHECK(cudaMalloc(&d_sum, blocks * sizeof(float)));
    CHECK(cudaMalloc(&d_max, (n + 7) / 8 * sizeof(int)));
    CHECK(cudaMemcpy(d_x, h.data(), n * sizeof(float), cudaMemcpyHostToDevice));
    tileSums<<<blocks, threads, threads / 32 * sizeof(float)>>>(d_x, d_sum, d_max, n);
    CHECK_LAUNCH();
    std::vector<float> sums(blocks);
    std::vector<int> maxes((n + 7) / 8);
    CHECK(cudaMemcpy(sums.data(), d_sum, blocks * sizeof(float), cudaMemcpyDeviceToHost));
    CHECK(cudaMemcpy(maxes.data(), d_max, maxes.size() * sizeof(int), cudaMemcpyDeviceToHost));
    for (int b = 0; b < blocks; ++b) {
        float want = 0;
        for (int i = b * threads; i < n && i < (b + 1) * threads; ++i) want += h[i];
        EXPECT_EQ_AT(sums[b], want, b);
    }
    for (size_t g = 0; g < maxes.size(); ++g) {
        int want = -1000000;
        for (size_t i = g * 8; i < size_t(n) && i < g * 8 + 8; ++i) want = std::max(want, int(h[i]));
        EXPECT_EQ_AT(maxes[g], want, g);
    }
    CHECK(cudaFree(d_x));
    CHECK(cudaFree(d_sum));
    CHECK(cudaFree(d_max));
    return finish("reduce_cg");
}
