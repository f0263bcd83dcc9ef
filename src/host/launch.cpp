// Host runtime, launch room: grid validation and the execution of blocks on host threads.
#include "internal.hpp"

#include <omp.h>

#include <atomic>

namespace {

std::atomic<int> g_num_threads{0};

}  // namespace

// Every launch has completed when launch_grid returns, so there is nothing to wait for.
cudaError_t cudaDeviceSynchronize() { return cudaSuccess; }

namespace quvcuda::host {

using internal::record;

launch_plan plan_launch(long long nblocks, long long nthreads) {
    if (internal::injected(op::launch)) {
        record(cudaErrorLaunchFailure);
        return launch_plan::refused;
    }
    if (nblocks < 1 || nblocks > 2147483647LL || nthreads < 1 || nthreads > 1024) {
        record(cudaErrorInvalidConfiguration);
        return launch_plan::refused;
    }
    if (nblocks == 1 || num_threads() == 1) return launch_plan::inline_serial;
    return launch_plan::parallel;
}

void run_parallel(long long nblocks, long long nthreads, void (*run_block)(void*, unsigned), void* ctx) {
    const unsigned nb = static_cast<unsigned>(nblocks);
    const unsigned nt = static_cast<unsigned>(nthreads);
    const int threads = num_threads();
    const int workers = nblocks < threads ? static_cast<int>(nblocks) : threads;  // no idle workers
    // Blocks are independent: hand them out in chunks, a few chunks per worker for balance.
    long long chunk = nblocks / (8LL * workers);
    if (chunk < 1) chunk = 1;
#pragma omp parallel for num_threads(workers) schedule(dynamic, chunk)
    for (long long b = 0; b < nblocks; ++b) {
        blockIdx = uint3{static_cast<unsigned>(b), 0, 0};
        blockDim = dim3(nt);
        gridDim = dim3(nb);
        run_block(ctx, nt);
    }
}

void launch_grid(long long nblocks, long long nthreads, void (*run_block)(void*, unsigned), void* ctx) {
    launch_plan plan = plan_launch(nblocks, nthreads);
    if (plan == launch_plan::refused) return;
    kernel_scope running;
    if (plan == launch_plan::inline_serial) {
        blockDim = dim3(static_cast<unsigned>(nthreads));
        gridDim = dim3(static_cast<unsigned>(nblocks));
        for (long long b = 0; b < nblocks; ++b) {
            blockIdx = uint3{static_cast<unsigned>(b), 0, 0};
            run_block(ctx, static_cast<unsigned>(nthreads));
        }
        return;
    }
    run_parallel(nblocks, nthreads, run_block, ctx);
}

// Four workers per processor are plenty for any test of concurrency; more only cost thread
// stacks, and tens of thousands end the process when thread creation fails.
int max_threads() {
    const int procs = omp_get_num_procs();
    if (procs >= 256) return 1024;
    return procs * 4 > 64 ? procs * 4 : 64;
}

void set_num_threads(int n) { g_num_threads.store(n > 0 ? (n < max_threads() ? n : max_threads()) : 0); }

// The default (OMP_NUM_THREADS may ask for anything) is clamped like a request.
int num_threads() {
    int n = g_num_threads.load();
    if (n <= 0) n = omp_get_max_threads();
    return n < max_threads() ? n : max_threads();
}

}  // namespace quvcuda::host
