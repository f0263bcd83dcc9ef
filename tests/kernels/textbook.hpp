// SPDX-License-Identifier: Apache-2.0
// Textbook CUDA kernels, written as for a GPU (tests/kernels/textbook.cu), behind host
// functions that take device pointers, launch, wait and return the runtime's last error.
#pragma once

#include <quvcuda/platform.hpp>

namespace textbook {

constexpr int histogram_bins = 64;
constexpr int transpose_tile = 32;
constexpr int transpose_rows = 8;
constexpr int stencil_block = 16;

// block_sums[b] = sum of the elements of `in` that block b visits in its grid-stride loop,
// reduced in dynamic shared memory with a tree of __syncthreads (nthreads a power of two).
cudaError_t block_sums(const float* in, int n, float* block_sums, int nblocks, int nthreads);

// out (height x width) = transpose of in (width x height, row-major), through a padded
// 32 x 33 shared tile on a 2D grid of 32 x 8 blocks.
cudaError_t transpose(float* out, const float* in, int width, int height);

// bins[v % histogram_bins] += 1 for each v of in: shared-memory bins per block, merged into
// the global bins with atomicAdd (bins are added to, not cleared).
cudaError_t histogram(const unsigned* in, int n, unsigned* bins, int nblocks, int nthreads);

// One explicit step of the heat equation on a width x height grid: interior cells get
// v + c * (west + east + north + south - 4 v), border cells are copied; 16 x 16 blocks
// with a shared tile and halo.
cudaError_t stencil5(float* out, const float* in, int width, int height, float c);

}  // namespace textbook
