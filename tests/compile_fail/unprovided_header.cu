// SPDX-License-Identifier: Apache-2.0
// Must not compile on the host backend: a header of the toolkit that the host backend does
// not provide stops the build with a message naming it. Built only by the
// unprovided_header_* tests.
#if QUVCUDA_CASE == 1
#include <cuda_fp16.h>
#elif QUVCUDA_CASE == 2
#include <cuda_bf16.h>
#elif QUVCUDA_CASE == 3
#include <curand_kernel.h>
#elif QUVCUDA_CASE == 4
#include <mma.h>
#else
#error "QUVCUDA_CASE selects the header"
#endif
