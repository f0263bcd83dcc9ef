// SPDX-License-Identifier: Apache-2.0
// Launch fixtures shared by the kernel suites: the launch's outcome, and a body run with
// one worker and with the default pool.
#pragma once

#include "helpers.hpp"

namespace qtest {

// Waits for the device and returns (and clears) the last error.
inline cudaError_t finish() {
    cudaDeviceSynchronize();
    return cudaGetLastError();
}

// Runs body once in serial mode and once on the default pool (host backend), once on a GPU.
template <class F>
void on_each_pool(F body) {
#if QUVCUDA_BACKEND_CUDA
    body();
#else
    for (int threads : {1, 0}) {
        SCOPED_TRACE(threads == 1 ? "serial" : "parallel");
        quvcuda::host::set_num_threads(threads);
        body();
    }
    quvcuda::host::set_num_threads(0);
#endif
}

}  // namespace qtest
