// SPDX-License-Identifier: Apache-2.0
// Error checking as CUDA programs usually write it: a failed runtime call prints where and
// why, and ends the program.
#pragma once
#include <cstdio>
#include <cmath>
#include <cstdlib>
#include <string>

#include <cuda_runtime.h>

#define CHECK(call)                                                                  \
    do {                                                                             \
        cudaError_t err_ = (call);                                                   \
        if (err_ != cudaSuccess) {                                                   \
            std::fprintf(stderr, "%s:%d: %s failed: %s (%s)\n", __FILE__, __LINE__,  \
                         #call, cudaGetErrorString(err_), cudaGetErrorName(err_));   \
            std::exit(EXIT_FAILURE);                                                 \
        }                                                                            \
    } while (0)

// After a launch: the launch itself, then the kernel's run.
#define CHECK_LAUNCH()                      \
    do {                                    \
        CHECK(cudaGetLastError());          \
        CHECK(cudaDeviceSynchronize());     \
    } while (0)

// A mismatch is printed (the first few) and counted; main returns non-zero if any.
static int mismatches = 0;
#define EXPECT_EQ_AT(got, want, index)                                                   \
    do {                                                                                 \
        if (!((got) == (want))) {                                                        \
            if (mismatches++ < 10)                                                       \
                std::printf("%s:%d: mismatch at %lld: got %s, want %s\n", __FILE__,     \
                            __LINE__, (long long)(index), std::to_string(got).c_str(),  \
                            std::to_string(want).c_str());                              \
        }                                                                                \
    } while (0)
#define EXPECT_NEAR_AT(got, want, tol, index)                                            \
    do {                                                                                 \
        double g_ = (got), w_ = (want);                                                  \
        if (!(std::fabs(g_ - w_) <= (tol))) {                                            \
            if (mismatches++ < 10)                                                       \
                std::printf("%s:%d: mismatch at %lld: got %.9g, want %.9g\n", __FILE__, \
                            __LINE__, (long long)(index), g_, w_);                      \
        }                                                                                \
    } while (0)

static int finish(const char* name) {
    std::printf("%s: %s (%d mismatches)\n", name, mismatches ? "FAILED" : "ok", mismatches);
    return mismatches ? EXIT_FAILURE : EXIT_SUCCESS;
}
