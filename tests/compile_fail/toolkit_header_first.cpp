// SPDX-License-Identifier: Apache-2.0
// Must not compile: a host-backend source whose include path finds the CUDA toolkit's
// runtime headers before quvcuda's. Built only by the toolkit_header_first_* tests, which
// expect the host runtime's message naming the include-path fix.
#if QUVCUDA_CASE == 1
#include <cuda_runtime.h>
#elif QUVCUDA_CASE == 2
#include <vector_types.h>
#else
#error "QUVCUDA_CASE selects the toolkit header"
#endif

#include <quvcuda/platform.hpp>

int main() { return 0; }
