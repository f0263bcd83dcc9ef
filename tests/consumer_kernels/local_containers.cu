// Kernels that create the library's containers as local values in device code. A device-side
// value owns nothing: constructing and destroying it touches no memory.
#include <quvcuda/quvcuarray.hpp>
#include <quvcuda/quvcurarray.hpp>

#include <cstdio>

__global__ void local_curarray_kf(int* out) {
    quvcuda::curarray<int> r;
    r.reset_fields();
    quvcuda::cuarray<int> a;
    out[threadIdx.x] = r.device + r.narrays + a.length + (r.devptr == nullptr ? 1 : 0);
}

// Reads a ragged array's device copy through a local image of it.
__global__ void sum_sub_arrays_kf(const quvcuda::curarray<int>* dev, int* out) {
    quvcuda::curarray<int> view;
    view.narrays = dev->narrays;
    int s = 0;
    for (int i = 0; i < view.narrays; ++i)
        for (int j = 0; j < dev->lengths[i]; ++j) s += dev->devarrays[i][j];
    *out = s;
}

int main() {
    int* out = nullptr;
    if (cudaMalloc(&out, 32 * sizeof(int)) != cudaSuccess) {
        std::printf("no device: %s\n", cudaGetErrorString(cudaGetLastError()));
        return 0;
    }
    quvcuda::launch(local_curarray_kf, 1, 32, out);
    int h = -1;
    cudaMemcpy(&h, out, sizeof h, cudaMemcpyDeviceToHost);
    std::printf("local curarray: %d (expected 0)\n", h);
    cudaFree(out);
    return h == 0 ? 0 : 1;
}
