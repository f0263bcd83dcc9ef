#include <quvcuda/host/chevron.hpp>
#include <quvcuda/host/global_minmax.hpp>
#line 1 "translate/launch_forms.cu"
// SPDX-License-Identifier: Apache-2.0
// What quvcc changes in a file, and what it keeps.
template <class T> struct Box { static constexpr int value = 32; };

template <class T, int N> __global__ void k(T* p) { p[threadIdx.x] = T(N); }
template <class T> __global__ void deduced(T* p, int n) { p[n] = T(); }

__global__ void tile(float* out) {
    float* const tile_mem = ::quvcuda::host::dynamic_shared<float>();
    tile_mem[threadIdx.x] = 1.0f;
    __syncthreads();
    out[threadIdx.x] = tile_mem[blockDim.x - 1 - threadIdx.x];
} [[maybe_unused]] static const int quvcc_kernel_8_0 = ::quvcuda::host::register_kernel(reinterpret_cast<const void*>(static_cast<void (*)(float *)>(&tile)), "_Z4tilePf", "tile", ::quvcuda::host::launch_bounds_of(), 0);

template <class T> void run(T* p, cudaStream_t s) {
    ::quvcuda::host::chevron_launch(k<T, 4>, 1, Box<Box<Box<T>>>::value)(p);   /* a >>> inside the configuration */
    ::quvcuda::host::chevron_launch(static_cast<void (*)(::std::decay_t<decltype(p)>, ::std::decay_t<decltype(3)>)>(deduced), dim3(1, 1),
              32, 0, s)(p, 3);
}

void go(float* out, float* f) {
    ::quvcuda::host::chevron_launch(tile, 2, 32, 32 * sizeof(float))(out);
    ::quvcuda::host::chevron_launch(static_cast<void (*)(float *, int)>(deduced), 1, 1)(f, 0);
}

// What a GPU compiler knows of a kernel, registered after its closing brace: the bound as
// written, the static __shared__ bytes of its body and of what it calls (each counted once).
#define BOUND 128
__device__ float staged(float v) {
    __shared__ float stage[64]; { static thread_local unsigned long long quvcu_fresh_seen_ = 0; ::quvcuda::host::fresh_shared_at_block_start(&stage, sizeof(stage), &quvcu_fresh_seen_); }
    stage[threadIdx.x % 64] = v;
    return stage[0];
}
__global__ void __launch_bounds__(BOUND,
                                  2) bounded(float* out) {
    __shared__ double sums[32]; { static thread_local unsigned long long quvcu_fresh_seen_ = 0; ::quvcuda::host::fresh_shared_at_block_start(&sums, sizeof(sums), &quvcu_fresh_seen_); }
    sums[threadIdx.x % 32] = staged(out[0]) + staged(out[1]);
    out[threadIdx.x] = float(sums[0]);
} [[maybe_unused]] static const int quvcc_kernel_35_1 = ::quvcuda::host::register_kernel(reinterpret_cast<const void*>(static_cast<void (*)(float *)>(&bounded)), "_Z7boundedPf", "bounded", ::quvcuda::host::launch_bounds_of(BOUND,                                   2), 512);
namespace ns {
extern "C" __global__ void plain(int* p) { p[0] = 1; } [[maybe_unused]] static const int quvcc_kernel_41_2 = ::quvcuda::host::register_kernel(reinterpret_cast<const void*>(static_cast<void (*)(int *)>(&plain)), "plain", "plain", ::quvcuda::host::launch_bounds_of(), 0);
}

// `#pragma unroll` as the host compiler takes it.
#define STEPS 8
template <int N> __global__ void unrolled(float* out) {
    float s = 0;
#pragma GCC unroll 64
    for (int i = 0; i < 16; ++i) s += out[i];
#pragma GCC unroll 4
    for (int i = 0; i < 16; ++i) s += out[i];
  #pragma GCC unroll 8
    for (int i = 0; i < 16; ++i) s += out[i];
#pragma GCC unroll 1
    for (int i = 0; i < 16; ++i) s += out[i];

    for (int i = 0; i < 16; ++i) s += out[i];
    out[0] = s;  // #pragma unroll in a comment stays
}

// A kernel template's bound, registered by each specialization.
template <class T, int... Ns>
__global__ void __launch_bounds__(sizeof...(Ns) * 64) bounded_template(T* out) { (void)::quvcuda::host::kernel_registration<&bounded_template<T, Ns...>, ::quvcuda::host::launch_bounds_of(sizeof...(Ns) * 64).max_threads, ::quvcuda::host::launch_bounds_of(sizeof...(Ns) * 64).min_blocks>::done;
    out[0] = T(sizeof...(Ns));
}
