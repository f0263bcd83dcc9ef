// SPDX-License-Identifier: Apache-2.0
// CUDA error trap.
#pragma once

#include <quvcuda/common.hpp>

namespace quvcuda {

// Reports and clears the calling thread's pending CUDA error: prints "<msg> :<error text>"
// and returns 1 if there was one, returns 0 (printing nothing) otherwise. A sticky error (a
// device poisoned by a kernel fault) cannot be cleared: every call reports it again.
int cuda_errortrap(const char* msg);

// Runtime errors that the library has reported with a printed line since the program
// started (or since the last reset_runtime_errors_reported); the random-fill self-test
// counts a file it cannot open or write here too. The self-test report program exits
// non-zero when a self-test reported one.
long runtime_errors_reported();
void reset_runtime_errors_reported();

namespace detail {
// Called by every library path that prints a runtime error's line.
void count_runtime_error();
}  // namespace detail

}  // namespace quvcuda
