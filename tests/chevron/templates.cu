// SPDX-License-Identifier: Apache-2.0
// Kernel templates: named with their arguments, deduced from the launch's arguments (in a
// function and in a function template), launched from a template and from a lambda, with
// template argument lists whose `>>>` closes nested templates next to the launch syntax.
#include <vector>

#include "check.cuh"

template <class T>
struct Box {
    static constexpr int value = 64;
    T v;
};

template <class T, int Block>
__global__ void scale(T* p, int n, T f) {
    int i = blockIdx.x * Block + threadIdx.x;
    if (i < n) p[i] *= f;
}

template <class T>
__global__ void fill(T* p, int n, T v) {
    int i = blockIdx.x * blockDim.x + threadIdx.x;
    if (i < n) p[i] = v + T(i % 3);
}

// Each block adds its dynamic shared copy of the segment back, in reverse.
template <class T>
__global__ void mirror_add(T* p) {
    extern __shared__ unsigned char raw[];
    T* s = reinterpret_cast<T*>(raw);
    const unsigned t = threadIdx.x, base = blockIdx.x * blockDim.x;
    s[t] = p[base + t];
    __syncthreads();
    p[base + t] += s[blockDim.x - 1 - t];
}

template <class T>
__global__ void unbox(Box<Box<T>> b, T* out) {
    out[threadIdx.x] = b.v.v + T(threadIdx.x);
}

// Kernel launches inside a function template: the arguments of `scale` named, those of
// `fill` deduced from a dependent call, the block size a member of a nested template.
template <class T>
void run(T* d, int n) {
    fill<<<(n + 63) / 64, 64>>>(d, n, T(3));
    scale<T, 64><<<(n + 63) / 64, 64>>>(d, n, T(2));
    mirror_add<T><<<n / Box<Box<Box<T>>>::value, Box<Box<Box<T>>>::value, Box<Box<T>>::value * sizeof(T)>>>(d);
}

template <class T>
bool check(int n) {
    T* d;
    if (cudaMalloc(&d, n * sizeof(T)) != cudaSuccess) return false;
    run(d, n);
    std::vector<T> got(n);
    bool ok = cudaGetLastError() == cudaSuccess &&
              cudaMemcpy(got.data(), d, n * sizeof(T), cudaMemcpyDeviceToHost) == cudaSuccess;
    const int b = Box<int>::value;
    for (int i = 0; ok && i < n; ++i) {
        const int mirror = (i / b) * b + (b - 1 - i % b);
        const T want = (T(3) + T(i % 3)) * T(2) + (T(3) + T(mirror % 3)) * T(2);
        if (got[i] != want) {
            std::printf("element %d: got %g, want %g\n", i, double(got[i]), double(want));
            ok = false;
        }
    }
    return cudaFree(d) == cudaSuccess && ok;
}

int main() {
    EXPECT(check<int>(256));
    EXPECT(check<double>(640));

    int* d;
    CUDA_OK(cudaMalloc(&d, 32 * sizeof(int)));
    // Deduced outside a template, and launched from a lambda.
    auto refill = [&](int v) { fill<<<1, 32>>>(d, 32, v); };
    refill(10);
    std::vector<int> got(32);
    CUDA_OK(cudaMemcpy(got.data(), d, 32 * sizeof(int), cudaMemcpyDeviceToHost));
    for (int i = 0; i < 32; ++i) EXPECT(got[i] == 10 + i % 3);

    Box<Box<int>> nested{{7}};
    unbox<int><<<1, 32>>>(nested, d);
    unbox<<<1, 16>>>(nested, d + 16);
    CUDA_OK(cudaGetLastError());
    CUDA_OK(cudaMemcpy(got.data(), d, 32 * sizeof(int), cudaMemcpyDeviceToHost));
    for (int i = 0; i < 32; ++i) EXPECT(got[i] == 7 + i % 16);
    CUDA_OK(cudaFree(d));
    std::printf("templates: %d failed checks\n", failures);
    return failures == 0 ? 0 : 1;
}
