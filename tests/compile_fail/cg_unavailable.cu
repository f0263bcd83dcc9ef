// SPDX-License-Identifier: Apache-2.0
// Must not compile: the cooperative groups the host backend does not provide. Built only by
// the cg_unavailable_* tests, which expect the header's message naming the call.
#include <quvcuda/platform.hpp>
#include <quvcuda/host/cooperative_groups.hpp>

namespace cg = cooperative_groups;

#if QUVCUDA_CASE == 1
QUVCU_KERNEL void grid_sync_kf() { cg::this_grid().sync(); }
#elif QUVCUDA_CASE == 2
QUVCU_KERNEL void coalesced_kf(int* out) { out[0] = static_cast<int>(cg::coalesced_threads().size()); }
#elif QUVCUDA_CASE == 3
QUVCU_KERNEL void labeled_kf(int* out) {
    auto g = cg::labeled_partition(cg::this_thread_block(), static_cast<int>(threadIdx.x % 3));
    out[0] = static_cast<int>(g.size());
}
#elif QUVCUDA_CASE == 4
QUVCU_KERNEL void binary_kf(int* out) {
    auto g = cg::binary_partition(cg::tiled_partition<32>(cg::this_thread_block()), threadIdx.x % 2 == 0);
    out[0] = static_cast<int>(g.size());
}
#elif QUVCUDA_CASE == 5
QUVCU_KERNEL void grid_free_sync_kf() { cg::sync(cg::this_grid()); }
#else
#error "QUVCUDA_CASE selects the call"
#endif
