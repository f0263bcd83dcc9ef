// CUDA error trap.
#pragma once

#include <quvcuda/common.hpp>

namespace quvcuda {

// Reports and clears the calling thread's pending CUDA error: prints "<msg> :<error text>"
// and returns 1 if there was one, returns 0 (printing nothing) otherwise.
int cuda_errortrap(const char* msg);

}  // namespace quvcuda
