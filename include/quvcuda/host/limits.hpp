// SPDX-License-Identifier: Apache-2.0
// The limits and defaults of the host runtime, each defined here once: the code that
// enforces a limit and the properties that report it use these names.
#pragma once

#if defined(__CUDACC__)
#error "quvcuda/host/limits.hpp belongs to the CPU runtime of the host backend; under nvcc ask cudaGetDeviceProperties"
#endif

#include <cstddef>

namespace quvcuda::host {

// ---- Launch limits of the emulated device, those of a GPU ----
// A launch beyond them is refused with cudaErrorInvalidConfiguration (threads and
// dimensions) or cudaErrorInvalidValue (dynamic shared memory); cudaGetDeviceProperties
// reports them.
inline constexpr int max_threads_per_block = 1024;
inline constexpr int max_block_dim[3] = {1024, 1024, 64};
inline constexpr int max_grid_dim[3] = {2147483647, 65535, 65535};
inline constexpr std::size_t max_dynamic_shared_bytes = 48 * 1024;
// The most dynamic shared memory a kernel may opt in to with cudaFuncSetAttribute
// (cudaFuncAttributeMaxDynamicSharedMemorySize), sharedMemPerBlockOptin: 64 KiB, as on a GPU
// of compute capability 7.5.
inline constexpr std::size_t max_dynamic_shared_bytes_optin = 64 * 1024;
// The block's dynamic shared memory starts on this boundary.
inline constexpr std::size_t dynamic_shared_alignment = 64;
// The threads of a warp: the value of warpSize, which is no constant expression (as on a
// GPU); this constant is the one for code that needs a constant.
inline constexpr int warp_size = 32;

// ---- What cudaGetDeviceProperties and cudaDeviceGetAttribute report besides the limits ----
// The emulated device is one of compute capability 7.5; the figures a program sizes its
// work with are those of such a GPU (its multiprocessors are the launch workers,
// num_threads()). Registers are counted only for a kernel with a register budget
// (quvcuda::host::set_register_budget, QUVCUDA_REGISTER_BUDGET).
inline constexpr int compute_capability_major = 7;
inline constexpr int compute_capability_minor = 5;
inline constexpr std::size_t shared_bytes_per_multiprocessor = 64 * 1024;
inline constexpr int regs_per_block = 65536;
inline constexpr int regs_per_multiprocessor = 65536;
inline constexpr int max_threads_per_multiprocessor = 1024;
inline constexpr int max_blocks_per_multiprocessor = 16;
inline constexpr std::size_t total_constant_bytes = 64 * 1024;
inline constexpr std::size_t max_pitch_bytes = 2147483647;
inline constexpr std::size_t texture_alignment = 512;
// The multiple cudaMallocPitch rounds a row to (texturePitchAlignment).
inline constexpr std::size_t pitch_alignment = 512;
// Nominal: a CPU's memory has no such figure to read.
inline constexpr int memory_bus_width_bits = 256;
// When the machine does not tell them: the L2 size (else its last-level cache) and the
// clock rate in kHz (else its processors' highest).
inline constexpr int default_l2_cache_bytes = 4 << 20;
inline constexpr int default_clock_rate_khz = 1000000;

// ---- Device memory ----
// The largest single allocation the runtime grants (256 GiB): larger requests fail with
// cudaErrorMemoryAllocation without asking the heap. cudaMallocHost takes the same bound.
// The device's total memory, as cudaMemGetInfo and cudaGetDeviceProperties report it, is
// the machine's physical memory; no allocation of device memory may exceed it either.
inline constexpr std::size_t max_allocation = std::size_t(1) << 38;
// Start alignment of device allocations and page-locked blocks (outside strict mode).
inline constexpr std::size_t allocation_alignment = 256;
// Allocations of this size and more start on large_allocation_alignment, ask for huge
// pages, and give their pages back as soon as they are freed.
inline constexpr std::size_t large_allocation_bytes = std::size_t(4) << 20;
inline constexpr std::size_t large_allocation_alignment = std::size_t(2) << 20;
// The quarantine of freed blocks (see quvcuda/host/runtime.hpp): the most blocks it holds,
// the most resident bytes they keep, and the most address space they hold in all.
inline constexpr std::size_t freed_blocks_kept = 4096;
inline constexpr std::size_t freed_bytes_kept = std::size_t(16) << 20;
inline constexpr std::size_t freed_span_kept = std::size_t(1) << 40;

// ---- Fibers ----
// Usable stack of each fiber by default (larger under AddressSanitizer and
// ThreadSanitizer, whose frames are larger), and the least set_fiber_stack_size gives.
inline constexpr std::size_t default_fiber_stack_size = 64 * 1024;
inline constexpr std::size_t sanitizer_fiber_stack_size = 256 * 1024;
inline constexpr std::size_t min_fiber_stack_size = 16 * 1024;
// The largest size set_fiber_stack_size takes (larger requests are refused): any page
// rounding of it, with the guard page, fits a size_t.
inline constexpr std::size_t max_fiber_stack_size = ~std::size_t(0) / 2;
// The alternate signal stack of each worker, on which a fiber stack overflow is reported.
inline constexpr std::size_t signal_stack_size = 64 * 1024;

// ---- Workers ----
// The most worker threads a launch uses (max_threads()): workers_per_processor per
// processor, clamped to min_worker_limit .. max_worker_limit.
inline constexpr int workers_per_processor = 4;
inline constexpr int min_worker_limit = 64;
inline constexpr int max_worker_limit = 1024;

// ---- Kernel arguments ----
// The live blocks each thread's launches remember for the pointer check of kernel arguments,
// until any block is removed.
inline constexpr unsigned pointer_cache_blocks = 8;

// ---- Devices ----
// Virtual devices at start-up, and what set_device_count restores for 0 or less.
inline constexpr int default_device_count = 1;

}  // namespace quvcuda::host
