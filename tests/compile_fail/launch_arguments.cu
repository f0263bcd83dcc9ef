// SPDX-License-Identifier: Apache-2.0
// Must not compile: launches whose arguments after the block size are refused. Built only by
// the launch_arguments_* tests, which expect the refusal to be the first and only error line
// of the compiler's output.
#include <quvcuda/platform.hpp>

// A GPU launch through the launch syntax can leave `mult` to its default; a function pointer
// cannot, so launch(seeds, grid, block, 0, 7u) is either seed 0 and mult 7 or no shared
// memory and seed 7.
QUVCU_KERNEL void seeds(unsigned* out, unsigned seed, unsigned mult = 1000) { out[threadIdx.x] = seed * mult; }
QUVCU_KERNEL void count_kf(unsigned seed, unsigned mult = 1000) { (void)(seed * mult); }
QUVCU_KERNEL void scale_kf(float* out, int n) { out[n] *= 2.0f; }

#if QUVCUDA_CASE == 1
void start() { quvcuda::launch(count_kf, dim3(1), dim3(32), 0, 7u); }
#elif QUVCUDA_CASE == 2
void start() { quvcuda::launch<count_kf>(1, 32, 0, 7u); }
#elif QUVCUDA_CASE == 3
// Meant as no shared memory, out, seed 7: as the kernel's arguments 0u is no pointer, but
// the list is refused as one that can be read two ways, before any conversion is tried.
void start() { quvcuda::launch(seeds, 1, 32, 0u, static_cast<unsigned*>(nullptr), 7u); }
#elif QUVCUDA_CASE == 4
void start() { quvcuda::launch(scale_kf, 1, 1, static_cast<float*>(nullptr)); }
#elif QUVCUDA_CASE == 5
void start() { quvcuda::launch<scale_kf>(dim3(1), dim3(1), static_cast<float*>(nullptr), 1, 2, 3); }
#elif QUVCUDA_CASE == 6
// One more than the parameters, but the first is no size.
void start() { quvcuda::launch(scale_kf, dim3(1), dim3(1), static_cast<float*>(nullptr), 1, 2); }
#elif QUVCUDA_CASE == 7
void start() { quvcuda::launch(scale_kf, 1, 1, static_cast<float*>(nullptr), "n"); }
#elif QUVCUDA_CASE == 8
// After a shared-memory size, positions count from the kernel's first argument.
void start() { quvcuda::launch(scale_kf, dim3(1), dim3(1), 64, 1.0, 3); }
#elif QUVCUDA_CASE == 9
void start() { quvcuda::launch(scale_kf, 1, 1); }
#elif QUVCUDA_CASE == 10
#include <quvcuda/host/chevron.hpp>
void start() { quvcuda::host::chevron_launch(scale_kf, 1, 1)(static_cast<float*>(nullptr)); }
#elif QUVCUDA_CASE == 11
#include <quvcuda/host/chevron.hpp>
void start() { quvcuda::host::chevron_launch(scale_kf, 1, 1, 0)(static_cast<float*>(nullptr), "n"); }
#elif QUVCUDA_CASE == 12
// A kernel that takes the stream type itself: its argument and the launch's stream would
// read alike.
QUVCU_KERNEL void streamed_kf(quvcuda::on_stream s, int n) { (void)s, (void)n; }
void start() { quvcuda::launch(streamed_kf, 1, 1, quvcuda::on_stream(0), 3); }
#elif QUVCUDA_CASE == 13
// The stream goes before the shared-memory size: after it, it is a kernel argument.
void start() { quvcuda::launch(scale_kf, 1, 1, 0, quvcuda::on_stream(0), static_cast<float*>(nullptr)); }
#elif QUVCUDA_CASE == 14
// The stream is not counted among the kernel's arguments.
void start() { quvcuda::launch(scale_kf, dim3(1), dim3(1), quvcuda::on_stream(0), static_cast<float*>(nullptr)); }
#else
#error "QUVCUDA_CASE selects the refused launch"
#endif
