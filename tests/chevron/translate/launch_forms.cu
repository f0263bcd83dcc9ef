// SPDX-License-Identifier: Apache-2.0
// What quvcc changes in a file, and what it keeps.
template <class T> struct Box { static constexpr int value = 32; };

template <class T, int N> __global__ void k(T* p) { p[threadIdx.x] = T(N); }
template <class T> __global__ void deduced(T* p, int n) { p[n] = T(); }

__global__ void tile(float* out) {
    extern __shared__ float tile_mem[];
    tile_mem[threadIdx.x] = 1.0f;
    __syncthreads();
    out[threadIdx.x] = tile_mem[blockDim.x - 1 - threadIdx.x];
}

template <class T> void run(T* p, cudaStream_t s) {
    k<T, 4><<<1, Box<Box<Box<T>>>::value>>>(p);   /* a >>> inside the configuration */
    deduced<<<dim3(1, 1),
              32, 0, s>>>(p, 3);
}

void go(float* out, float* f) {
    tile<<<2, 32, 32 * sizeof(float)>>>(out);
    deduced<<<1, 1>>>(f, 0);
}

// What a GPU compiler knows of a kernel, registered after its closing brace: the bound as
// written, the static __shared__ bytes of its body and of what it calls (each counted once).
#define BOUND 128
__device__ float staged(float v) {
    __shared__ float stage[64];
    stage[threadIdx.x % 64] = v;
    return stage[0];
}
__global__ void __launch_bounds__(BOUND,
                                  2) bounded(float* out) {
    __shared__ double sums[32];
    sums[threadIdx.x % 32] = staged(out[0]) + staged(out[1]);
    out[threadIdx.x] = float(sums[0]);
}
namespace ns {
extern "C" __global__ void plain(int* p) { p[0] = 1; }
}

// `#pragma unroll` as the host compiler takes it.
#define STEPS 8
template <int N> __global__ void unrolled(float* out) {
    float s = 0;
#pragma unroll
    for (int i = 0; i < 16; ++i) s += out[i];
#pragma unroll 4
    for (int i = 0; i < 16; ++i) s += out[i];
  # pragma unroll (STEPS)
    for (int i = 0; i < 16; ++i) s += out[i];
#pragma unroll 1
    for (int i = 0; i < 16; ++i) s += out[i];
#pragma unroll N
    for (int i = 0; i < 16; ++i) s += out[i];
    out[0] = s;  // #pragma unroll in a comment stays
}

// A kernel template's bound, registered by each specialization.
template <class T, int... Ns>
__global__ void __launch_bounds__(sizeof...(Ns) * 64) bounded_template(T* out) {
    out[0] = T(sizeof...(Ns));
}
