// SPDX-License-Identifier: Apache-2.0
// Host runtime at the system's count of memory mappings (vm.max_map_count): strict blocks
// and fiber stacks are mappings of their own. Each case runs in a child process that fills
// the mappings left with a filler of its own, so that the runtime meets the real limit; the
// runtime's calls then fail with an error and a line naming the cause, and work again once
// the filler is gone. Its own test executable (label `mappings`): the children hold every
// mapping the system allows, which ThreadSanitizer's runtime does not survive.
#include "helpers.hpp"

#include <quvcuda/host/launch.hpp>

#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace host = quvcuda::host;

namespace {

// Takes every mapping the process may still make: one reservation, every other page of it
// made accessible (each such page splits the reservation), until the system refuses. Then
// gives `slack` mappings back (the heap and the C library need a few).
struct filler {
    void* base = nullptr;
    std::size_t len = 0;
    explicit filler(long slack) {
        const std::size_t page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
        long limit = -1;
        if (std::FILE* f = std::fopen("/proc/sys/vm/max_map_count", "r")) {
            if (std::fscanf(f, "%ld", &limit) != 1) limit = -1;
            std::fclose(f);
        }
        len = static_cast<std::size_t>(limit > 0 ? limit : 65530) * 2 * page + 4 * page;
        base = mmap(nullptr, len, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
        if (base == MAP_FAILED) std::_Exit(90);
        char* p = static_cast<char*>(base);
        std::size_t k = 1;
        for (; (2 * k + 1) * page < len; ++k)
            if (mprotect(p + 2 * k * page, page, PROT_READ) != 0) break;
        if (errno != ENOMEM) std::_Exit(91);
        // Each page closed again joins its neighbours: two mappings back.
        for (long j = 0; j < slack / 2 && k > 1; ++j) mprotect(p + 2 * --k * page, page, PROT_NONE);
    }
    ~filler() { munmap(base, len); }
};

__global__ void add_kf(int** blocks, int n) {
    for (int i = 0; i < n; ++i) *blocks[i] += 1;
}

cudaError_t finish() {
    const cudaError_t sync = cudaDeviceSynchronize();
    const cudaError_t last = cudaGetLastError();
    return sync != cudaSuccess ? sync : last;
}

// Exit codes name the step that went wrong.
int strict_blocks_at_the_limit(int nblocks) {
    host::set_num_threads(1);
    host::set_strict_memory(true);
    std::vector<int*> blocks(nblocks, nullptr);
    for (int*& b : blocks)
        if (cudaMalloc(&b, sizeof(int)) != cudaSuccess) return 2;
    int** table = nullptr;
    if (cudaMalloc(&table, nblocks * sizeof(int*)) != cudaSuccess) return 3;
    if (cudaMemcpy(table, blocks.data(), nblocks * sizeof(int*), cudaMemcpyHostToDevice) != cudaSuccess) return 4;
    for (int* b : blocks)
        if (cudaMemset(b, 0, sizeof(int)) != cudaSuccess) return 5;
    quvcuda::launch(add_kf, 1, 1, table, nblocks);  // makes the fiber stacks
    if (finish() != cudaSuccess) return 6;
    {
        filler full(qtest::sanitized ? 64 : 8);
        quvcuda::launch(add_kf, 1, 1, table, nblocks);
        if (finish() != cudaErrorLaunchOutOfResources) return 7;
        int one = 1;
        filler tight(0);
        if (cudaMemcpy(blocks[0], &one, sizeof one, cudaMemcpyHostToDevice) != cudaErrorMemoryAllocation) return 8;
        (void)cudaGetLastError();
    }
    quvcuda::launch(add_kf, 1, 1, table, nblocks);
    if (finish() != cudaSuccess) return 9;
    for (int* b : blocks) {
        int v = 0;
        if (cudaMemcpy(&v, b, sizeof v, cudaMemcpyDeviceToHost) != cudaSuccess || v != 2) return 10;
        cudaFree(b);
    }
    cudaFree(table);
    return host::live_allocations() == 0 ? 0 : 11;
}

// Fiber stacks when no mapping is left: the launch fails naming the limit, the next works.
__global__ void barrier_kf(int* out) {
    __syncthreads();
    atomicAdd(out, 1);
}

int fiber_stacks_at_the_limit() {
    host::set_num_threads(1);
    int* out = nullptr;
    if (cudaMalloc(&out, sizeof(int)) != cudaSuccess || cudaMemset(out, 0, sizeof(int)) != cudaSuccess) return 2;
    quvcuda::launch(barrier_kf, 1, 1, out);  // the stacks of a one-thread block
    if (finish() != cudaSuccess) return 6;
    {
        filler full(qtest::sanitized ? 64 : 8);
        quvcuda::launch(barrier_kf, 1, 1024, out);
        if (finish() != cudaErrorLaunchFailure) return 3;
    }
    quvcuda::launch(barrier_kf, 1, 1024, out);
    if (finish() != cudaSuccess) return 4;
    int v = 0;
    if (cudaMemcpy(&v, out, sizeof v, cudaMemcpyDeviceToHost) != cudaSuccess || v != 1025) return 5;
    cudaFree(out);
    return 0;
}

TEST(HostMappings, AtTheSystemsLimitCallsFailWithTheCauseAndWorkAfter) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const std::string limit = "out of memory mappings or of memory \\(the process holds [0-9]+ mappings; the system's "
                              "limit, vm.max_map_count, is [0-9]+\\)";
    EXPECT_EXIT(std::exit(strict_blocks_at_the_limit(300)), ::testing::ExitedWithCode(0),
                "strict memory: kernel launch failed: cannot open [0-9]+ strict blocks: " + limit +
                    "(.|\n)*strict memory: a copy or set of device memory: cannot open 1 strict block: " + limit);
    EXPECT_EXIT(std::exit(fiber_stacks_at_the_limit()), ::testing::ExitedWithCode(0),
                "cannot make 1024 fiber stacks of [0-9]+ bytes: " + limit);
}

}  // namespace
