// SPDX-License-Identifier: Apache-2.0
// Integer intrinsics over words read as vectors: uint4 and int2 loads, __popc, __clz, __brev
// and __ffs (and their 64-bit forms), checked against plain bit loops.
#include <cstdio>
#include <vector>

#include <cuda_runtime.h>

#include "check.cuh"

// out[4i..4i+3] = popc, clz, brev, ffs of the four words of in[i].
__global__ void bitStats(const uint4* in, unsigned* out, int n4) {
    int i = blockIdx.x * blockDim.x + threadIdx.x;
    if (i >= n4) return;
    uint4 w = in[i];
    unsigned pc = __popc(w.x) + __popc(w.y) + __popc(w.z) + __popc(w.w);
    unsigned lz = __clz(w.x) + __clz(w.y) + __clz(w.z) + __clz(w.w);
    unsigned br = __brev(w.x) ^ __brev(w.y) ^ __brev(w.z) ^ __brev(w.w);
    unsigned fs = __ffs(w.x) + __ffs(w.y) + __ffs(w.z) + __ffs(w.w);
    reinterpret_cast<uint4*>(out)[i] = make_uint4(pc, lz, br, fs);
}

// Pairs of ints: 64-bit forms of the same on the pair joined into one long long.
__global__ void pairStats(const int2* in, int2* out, int n) {
    int i = blockIdx.x * blockDim.x + threadIdx.x;
    if (i < n) {
        int2 p = in[i];
        long long joined = ((long long)(unsigned)p.x << 32) | (unsigned)p.y;
        out[i] = make_int2(__popcll(joined) * 100 + __clzll(joined), __ffsll(joined));
    }
}

static unsigned popcRef(unsigned x) { unsigned c = 0; for (; x; x &= x - 1) ++c; return c; }
static unsigned clzRef(unsigned x) { unsigned c = 0; for (unsigned b = 1u << 31; b && !(x & b); b >>= 1) ++c; return c; }
static unsigned brevRef(unsigned x) { unsigned r = 0; for (int k = 0; k < 32; ++k) r |= ((x >> k) & 1u) << (31 - k); return r; }
static unsigned ffsRef(unsigned x) { for (unsigned k = 0; k < 32; ++k) if (x >> k & 1u) return k + 1; return 0; }

int main() {
    const int n4 = 1000;
    std::vector<unsigned> h(4 * n4);
    unsigned s = 7u;
    for (int i = 0; i < 4 * n4; ++i) {
        s = s * 747796405u + 2891336453u;
        // Zero, all ones, single bits and random words.
        h[i] = i % 13 == 0 ? 0u : i % 13 == 1 ? ~0u : i % 13 == 2 ? 1u << (i % 32) : s >> (i % 7);
    }
    unsigned *d_in, *d_out;
    int2* d_pairs;
    CHECK(cudaMalloc(&d_in, h.size() * sizeof(unsigned)));
    CHECK(cudaMalloc(&d_out, h.size() * sizeof(unsigned)));
    CHECK(cudaMalloc(&d_pairs, 2 * n4 * sizeof(int2)));
    CHECK(cudaMemcpy(d_in, h.data(), h.size() * sizeof(unsigned), cudaMemcpyHostToDevice));
    bitStats<<<(n4 + 127) / 128, 128>>>(reinterpret_cast<const uint4*>(d_in), d_out, n4);
    CHECK_LAUNCH();
    pairStats<<<(2 * n4 + 127) / 128, 128>>>(reinterpret_cast<const int2*>(d_in), d_pairs, 2 * n4);
    CHECK_LAUNCH();
    std::vector<unsigned> got(h.size());
    std::vector<int2> pairs(2 * n4);
    CHECK(cudaMemcpy(got.data(), d_out, got.size() * sizeof(unsigned), cudaMemcpyDeviceToHost));
    CHECK(cudaMemcpy(pairs.data(), d_pairs, pairs.size() * sizeof(int2), cudaMemcpyDeviceToHost));
    for (int i = 0; i < n4; ++i) {
        const unsigned* w = &h[4 * i];
        unsigned want[4] = {0, 0, 0, 0};
        for (int k = 0; k < 4; ++k) {
            want[0] += popcRef(w[k]);
            want[1] += clzRef(w[k]);
            want[2] ^= brevRef(w[k]);
            want[3] += ffsRef(w[k]);
        }
        for (int k = 0; k < 4; ++k) EXPECT_EQ_AT(got[4 * i + k], want[k], 4 * i + k);
    }
    for (int i = 0; i < 2 * n4; ++i) {
        unsigned hi = h[2 * i], lo = h[2 * i + 1];
        int pc = int(popcRef(hi) + popcRef(lo));
        int lz = int(hi ? clzRef(hi) : 32 + clzRef(lo));
        int fs = int(lo ? ffsRef(lo) : hi ? 32 + ffsRef(hi) : 0);
        EXPECT_EQ_AT(pairs[i].x, pc * 100 + lz, i);
        EXPECT_EQ_AT(pairs[i].y, fs, i);
    }
    CHECK(cudaFree(d_in));
    CHECK(cudaFree(d_out));
    CHECK(cudaFree(d_pairs));
    return finish("bits");
}
