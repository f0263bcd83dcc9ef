// SPDX-License-Identifier: Apache-2.0
// Kernels with the races CUDA programmers make most often, each next to its fixed form,
// written as for nvcc. `races <case>` runs one and checks its result: a fixed kernel must
// give the right answer; a racy one runs to its end whatever it computes. Under the race
// check each racy kernel must be reported on a line marked `race: <case>`, and each fixed
// one must run without a report (tests/kernel_checks/CMakeLists.txt has the table).
#include <cstdio>
#include <cstring>
#include <vector>

#include <cuda_runtime.h>

#include "../corpus/check.cuh"

constexpr int kBlock = 128;

// ---- Tree reduction in shared memory ----

__global__ void tree_sum_racy(const int* in, int* out) {
    __shared__ int s[kBlock];
    const unsigned t = threadIdx.x;
    s[t] = in[blockIdx.x * kBlock + t];
    __syncthreads();
    for (unsigned stride = kBlock / 2; stride > 0; stride >>= 1) {
        if (t < stride) s[t] += s[t + stride];  // race: tree_barrier
        // The barrier that publishes each step is missing.
    }
    if (t == 0) out[blockIdx.x] = s[0];
}

__global__ void tree_sum(const int* in, int* out) {
    __shared__ int s[kBlock];
    const unsigned t = threadIdx.x;
    s[t] = in[blockIdx.x * kBlock + t];
    __syncthreads();
    for (unsigned stride = kBlock / 2; stride > 0; stride >>= 1) {
        if (t < stride) s[t] += s[t + stride];
        __syncthreads();
    }
    if (t == 0) out[blockIdx.x] = s[0];
}

// ---- The last warp reduced warp-synchronously through volatile shared memory ----

__device__ void warp_reduce_volatile(volatile int* s, unsigned t) {
    s[t] += s[t + 32];  // race: warp_volatile
    s[t] += s[t + 16];  // race: warp_volatile
    s[t] += s[t + 8];   // race: warp_volatile
    s[t] += s[t + 4];   // race: warp_volatile
    s[t] += s[t + 2];   // race: warp_volatile
    s[t] += s[t + 1];   // race: warp_volatile
}

// Each step reads, waits for the warp, writes, waits again.
__device__ void warp_reduce_synced(int* s, unsigned t) {
    for (unsigned offset = 32; offset > 0; offset >>= 1) {
        const int v = s[t] + s[t + offset];
        __syncwarp();
        s[t] = v;
        __syncwarp();
    }
}

template <bool Synced>
__global__ void warp_tail_sum(const int* in, int* out) {
    __shared__ int s[kBlock];
    const unsigned t = threadIdx.x;
    s[t] = in[blockIdx.x * kBlock + t];
    __syncthreads();
    for (unsigned stride = kBlock / 2; stride > 32; stride >>= 1) {
        if (t < stride) s[t] += s[t + stride];
        __syncthreads();
    }
    if (t < 32) {
        if (Synced) warp_reduce_synced(s, t);
        else warp_reduce_volatile(s, t);
    }
    if (t == 0) out[blockIdx.x] = s[0];
}

// ---- A neighbour's element read before the barrier that publishes it ----

template <bool Synced>
__global__ void left_neighbour_sum(const int* in, int* out) {
    __shared__ int s[kBlock];
    const unsigned t = threadIdx.x;
    const unsigned i = blockIdx.x * kBlock + t;
    s[t] = in[i];  // race: neighbour
    if (Synced) __syncthreads();
    const int left = t > 0 ? s[t - 1] : 0;  // race: neighbour
    out[i] = s[t] + left;
}

// ---- Write after read on a shared tile reused by a loop ----

template <bool Synced>
__global__ void rotated_tile_sum(const int* in, int* out, int tiles) {
    __shared__ int tile[kBlock];
    const unsigned t = threadIdx.x;
    int acc = 0;
    for (int k = 0; k < tiles; ++k) {
        tile[t] = in[k * kBlock + t];  // race: tile_war
        __syncthreads();
        acc += tile[(t + 1) % kBlock];  // race: tile_war
        // Without a barrier here the next tile overwrites what slower threads still read.
        if (Synced) __syncthreads();
    }
    out[blockIdx.x * kBlock + t] = acc;
}

// ---- Two blocks adding to one global word ----

template <bool Atomic>
__global__ void count_blocks(int* total) {
    if (threadIdx.x != 0) return;
    if (Atomic) atomicAdd(total, 1);
    else *total = *total + 1;  // race: two_blocks
}

// ---- The last block to finish sums the blocks' results: fences publish them ----

template <bool Fenced>
__global__ void last_block_sum(const int* in, int* partial, unsigned* done, int* out) {
    if (threadIdx.x != 0) return;
    int sum = 0;
    for (int k = 0; k < kBlock; ++k) sum += in[blockIdx.x * kBlock + k];
    partial[blockIdx.x] = sum;  // race: fence
    if (Fenced) __threadfence();
    if (atomicAdd(done, 1u) != gridDim.x - 1) return;
    if (Fenced) __threadfence();
    int total = 0;
    for (unsigned b = 0; b < gridDim.x; ++b) total += partial[b];  // race: fence
    *out = total;
}

// ---- Driver ----

struct buffers {
    int* in = nullptr;
    int* out = nullptr;
    std::vector<int> host_in;
    buffers(int n_in, int n_out) : host_in(n_in) {
        for (int k = 0; k < n_in; ++k) host_in[k] = (k * 7 + 3) % 100;
        CHECK(cudaMalloc(&in, n_in * sizeof(int)));
        CHECK(cudaMalloc(&out, n_out * sizeof(int)));
        CHECK(cudaMemcpy(in, host_in.data(), n_in * sizeof(int), cudaMemcpyHostToDevice));
        CHECK(cudaMemset(out, 0, n_out * sizeof(int)));
    }
    ~buffers() {
        cudaFree(in);
        cudaFree(out);
    }
    std::vector<int> result(int n) const {
        std::vector<int> r(n);
        CHECK(cudaMemcpy(r.data(), out, n * sizeof(int), cudaMemcpyDeviceToHost));
        return r;
    }
};

// Block sums of the input: what the reductions must give.
int block_sum(const buffers& b, int block) {
    int sum = 0;
    for (int t = 0; t < kBlock; ++t) sum += b.host_in[block * kBlock + t];
    return sum;
}

int run_reduction(void (*launch)(const int*, int*, int)) {
    const int blocks = 2;
    buffers b(blocks * kBlock, blocks);
    launch(b.in, b.out, blocks);
    CHECK_LAUNCH();
    const std::vector<int> r = b.result(blocks);
    for (int k = 0; k < blocks; ++k) EXPECT_EQ_AT(r[k], block_sum(b, k), k);
    return mismatches;
}

int run_neighbour(void (*launch)(const int*, int*)) {
    buffers b(kBlock, kBlock);
    launch(b.in, b.out);
    CHECK_LAUNCH();
    const std::vector<int> r = b.result(kBlock);
    for (int t = 0; t < kBlock; ++t) EXPECT_EQ_AT(r[t], b.host_in[t] + (t > 0 ? b.host_in[t - 1] : 0), t);
    return mismatches;
}

int run_tile(void (*launch)(const int*, int*, int)) {
    const int tiles = 3;
    buffers b(tiles * kBlock, kBlock);
    launch(b.in, b.out, tiles);
    CHECK_LAUNCH();
    const std::vector<int> r = b.result(kBlock);
    for (int t = 0; t < kBlock; ++t) {
        int want = 0;
        for (int k = 0; k < tiles; ++k) want += b.host_in[k * kBlock + (t + 1) % kBlock];
        EXPECT_EQ_AT(r[t], want, t);
    }
    return mismatches;
}

int run_count(void (*launch)(int*, int)) {
    const int blocks = 2;
    buffers b(1, 1);
    launch(b.out, blocks);
    CHECK_LAUNCH();
    EXPECT_EQ_AT(b.result(1)[0], blocks, 0);
    return mismatches;
}

int run_last_block(void (*launch)(const int*, int*, unsigned*, int*, int)) {
    const int blocks = 2;
    buffers b(blocks * kBlock, blocks + 2);  // the blocks' sums, the counter, the total
    launch(b.in, b.out, reinterpret_cast<unsigned*>(b.out + blocks), b.out + blocks + 1, blocks);
    CHECK_LAUNCH();
    EXPECT_EQ_AT(b.result(blocks + 2)[blocks + 1], block_sum(b, 0) + block_sum(b, 1), 0);
    return mismatches;
}

int main(int argc, char** argv) {
    struct entry {
        const char* name;
        bool racy;
        int (*run)();
    };
    static const entry cases[] = {
        {"tree_barrier", true, [] { return run_reduction([](const int* in, int* out, int n) { tree_sum_racy<<<n, kBlock>>>(in, out); }); }},
        {"tree_barrier_fixed", false, [] { return run_reduction([](const int* in, int* out, int n) { tree_sum<<<n, kBlock>>>(in, out); }); }},
        {"warp_volatile", true, [] { return run_reduction([](const int* in, int* out, int n) { warp_tail_sum<false><<<n, kBlock>>>(in, out); }); }},
        {"warp_volatile_fixed", false, [] { return run_reduction([](const int* in, int* out, int n) { warp_tail_sum<true><<<n, kBlock>>>(in, out); }); }},
        {"neighbour", true, [] { return run_neighbour([](const int* in, int* out) { left_neighbour_sum<false><<<1, kBlock>>>(in, out); }); }},
        {"neighbour_fixed", false, [] { return run_neighbour([](const int* in, int* out) { left_neighbour_sum<true><<<1, kBlock>>>(in, out); }); }},
        {"tile_war", true, [] { return run_tile([](const int* in, int* out, int tiles) { rotated_tile_sum<false><<<1, kBlock>>>(in, out, tiles); }); }},
        {"tile_war_fixed", false, [] { return run_tile([](const int* in, int* out, int tiles) { rotated_tile_sum<true><<<1, kBlock>>>(in, out, tiles); }); }},
        {"two_blocks", true, [] { return run_count([](int* total, int n) { count_blocks<false><<<n, 32>>>(total); }); }},
        {"two_blocks_fixed", false, [] { return run_count([](int* total, int n) { count_blocks<true><<<n, 32>>>(total); }); }},
        {"fence", true, [] { return run_last_block([](const int* in, int* partial, unsigned* done, int* out, int n) { last_block_sum<false><<<n, 32>>>(in, partial, done, out); }); }},
        {"fence_fixed", false, [] { return run_last_block([](const int* in, int* partial, unsigned* done, int* out, int n) { last_block_sum<true><<<n, 32>>>(in, partial, done, out); }); }},
    };
    if (argc == 2) {
        for (const entry& e : cases) {
            if (std::strcmp(argv[1], e.name) != 0) continue;
            const int bad = e.run();
            if (!e.racy) return finish(e.name);
            std::printf("%s: %s result\n", e.name, bad == 0 ? "right" : "wrong");
            return 0;
        }
    }
    std::fprintf(stderr, "usage: races <case>; cases:");
    for (const entry& e : cases) std::fprintf(stderr, " %s", e.name);
    std::fprintf(stderr, "\n");
    return 2;
}
