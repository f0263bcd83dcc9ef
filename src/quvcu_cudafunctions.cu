#include <quvcuda/quvcu_cudafunctions.hpp>

#include <cstdio>

namespace quvcuda {

int cuda_errortrap(const char* msg) {
    cudaError_t err = cudaGetLastError();
    if (err == cudaSuccess) return 0;
    std::printf("%s :%s\n", msg, cudaGetErrorString(err));
    return 1;
}

}  // namespace quvcuda
