// SPDX-License-Identifier: Apache-2.0
// Shared by the launch-syntax programs: counts failed checks, with the line of each.
#pragma once
#include <cstdio>

static int failures = 0;
#define EXPECT(cond)                                                      \
    do {                                                                  \
        if (!(cond)) {                                                    \
            std::printf("%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond); \
            ++failures;                                                   \
        }                                                                 \
    } while (0)
// A runtime call that must succeed.
#define CUDA_OK(call) EXPECT((call) == cudaSuccess)
