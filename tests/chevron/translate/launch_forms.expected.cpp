#include <quvcuda/host/chevron.hpp>
#line 1 "translate/launch_forms.cu"
// What quvcc changes in a file, and what it keeps.
template <class T> struct Box { static constexpr int value = 32; };

template <class T, int N> __global__ void k(T* p) { p[threadIdx.x] = T(N); }
template <class T> __global__ void deduced(T* p, int n) { p[n] = T(); }

__global__ void tile(float* out) {
    float* const tile_mem = ::quvcuda::host::dynamic_shared<float>();
    tile_mem[threadIdx.x] = 1.0f;
    __syncthreads();
    out[threadIdx.x] = tile_mem[blockDim.x - 1 - threadIdx.x];
}

template <class T> void run(T* p, cudaStream_t s) {
    ::quvcuda::host::chevron_launch(k<T, 4>, 1, Box<Box<Box<T>>>::value)(p);   /* a >>> inside the configuration */
    ::quvcuda::host::chevron_launch(static_cast<void (*)(::std::decay_t<decltype(p)>, ::std::decay_t<decltype(3)>)>(deduced), dim3(1, 1),
              32, 0, s)(p, 3);
}

void go(float* out, float* f) {
    ::quvcuda::host::chevron_launch(tile, 2, 32, 32 * sizeof(float))(out);
    ::quvcuda::host::chevron_launch(static_cast<void (*)(float *, int)>(deduced), 1, 1)(f, 0);
}
