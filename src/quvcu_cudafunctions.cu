// SPDX-License-Identifier: Apache-2.0
#include <quvcuda/quvcu_cudafunctions.hpp>
#include <quvcuda/messages.hpp>

#include <atomic>
#include <string>

namespace quvcuda {

namespace {
std::atomic<long> g_runtime_errors{0};
}

long runtime_errors_reported() { return g_runtime_errors.load(); }
void reset_runtime_errors_reported() { g_runtime_errors.store(0); }
void detail::count_runtime_error() { g_runtime_errors.fetch_add(1); }

int cuda_errortrap(const char* msg) {
    cudaError_t err = cudaGetLastError();
    if (err == cudaSuccess) return 0;
    message(message_kind::library, (std::string(msg) + " :" + cudaGetErrorString(err)).c_str());
    detail::count_runtime_error();
    return 1;
}

}  // namespace quvcuda
