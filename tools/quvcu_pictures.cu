// SPDX-License-Identifier: Apache-2.0
// Samples of the library's random fills, generators and hashes for python/pictures.py,
// written as one array file (fwrite_ndarray, float):
//
//   quvcu_pictures OUT [N] [GRID]
//
// Records, in order (N values each unless stated):
//   0  dbuff_rand_dpr32 of a device buffer (uniform), seed 15, default grid
//   1  dbuff_rand_dpr32n (normal), continuing from the seed the first fill left
//   2  dbuff_rand_dpr64 (uniform, 64-bit family), seed 15
//   3  dpr32_randf called N times in a row on one seed (consecutive values of the generator)
//   4  dpr32_randnf likewise
//   5  dpr64_randf likewise
//   6  fhash3d_su(x, y, 0) on the GRID x GRID integer points x, y = 0 .. GRID - 1 (row y,
//      column x)
// Exit status 0 when every fill, copy and write succeeded, 1 otherwise.
#include <quvcuda/quvcuda.hpp>

#include <cstdio>
#include <cstdlib>

namespace {

bool put(FILE* fp, quvcuda::cuarray<float> const& data, int rows, int cols) {
    quvcuda::cuarray<int> shape;
    shape.resize(rows > 0 ? 2 : 1);
    if (rows > 0) {
        shape.data[0] = rows;
        shape.data[1] = cols;
    } else {
        shape.data[0] = cols;
    }
    return quvcuda::fwrite_ndarray(fp, &shape, &data) == 1;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2 || argc > 4) {
        std::fprintf(stderr, "usage: quvcu_pictures OUT [N] [GRID]\n");
        return 2;
    }
    const int n = argc > 2 ? std::atoi(argv[2]) : 1000000;
    const int grid = argc > 3 ? std::atoi(argv[3]) : 512;
    if (n <= 0 || grid <= 0) return 2;
    FILE* fp = std::fopen(argv[1], "wb");
    if (fp == nullptr) {
        std::fprintf(stderr, "quvcu_pictures: cannot open %s\n", argv[1]);
        return 1;
    }
    bool ok = true;
    quvcuda::cuarray<float> host;
    host.resize(n);
    float* dbuf = nullptr;
    ok = cudaMalloc(&dbuf, sizeof(float) * static_cast<size_t>(n)) == cudaSuccess;
    int seed = 15;
    long seed64 = 15;
    for (int k = 0; ok && k < 3; ++k) {
        if (k == 0) quvcuda::dbuff_rand_dpr32(dbuf, n, &seed, quvcuda::quvcu_defnblocks, quvcuda::quvcu_defnthreads);
        if (k == 1) quvcuda::dbuff_rand_dpr32n(dbuf, n, &seed, quvcuda::quvcu_defnblocks, quvcuda::quvcu_defnthreads);
        if (k == 2) quvcuda::dbuff_rand_dpr64(dbuf, n, &seed64, quvcuda::quvcu_defnblocks, quvcuda::quvcu_defnthreads);
        ok = cudaGetLastError() == cudaSuccess &&
             cudaMemcpy(host.data, dbuf, sizeof(float) * static_cast<size_t>(n), cudaMemcpyDeviceToHost) == cudaSuccess &&
             put(fp, host, 0, n);
    }
    cudaFree(dbuf);
    int s32 = 15;
    long s64 = 15;
    for (int k = 0; ok && k < 3; ++k) {
        for (int j = 0; j < n; ++j)
            host.data[j] = k == 0 ? quvcuda::dpr32_randf(&s32) : (k == 1 ? quvcuda::dpr32_randnf(&s32) : quvcuda::dpr64_randf(&s64));
        ok = put(fp, host, 0, n);
    }
    if (ok) {
        quvcuda::cuarray<float> image;
        image.resize(grid * grid);
        for (int y = 0; y < grid; ++y)
            for (int x = 0; x < grid; ++x)
                image.data[y * grid + x] = quvcuda::fhash3d_su(static_cast<float>(x), static_cast<float>(y), 0.0f);
        ok = put(fp, image, grid, grid);
    }
    if (std::fclose(fp) != 0) ok = false;
    if (!ok) std::fprintf(stderr, "quvcu_pictures: a fill, copy or write failed\n");
    return ok ? 0 : 1;
}
