// SPDX-License-Identifier: Apache-2.0
// Host runtime, peer access between virtual devices: which device's kernels may touch which
// other device's memory, and the peer copies.
#include "internal.hpp"

#include <mutex>
#include <set>
#include <utility>

namespace {

using quvcuda::host::internal::record;

// The pairs are directed: (0, 1) lets device 0's kernels touch device 1's memory and says nothing
// of the reverse. Hold mu for every use of the set.
struct peer_table {
    std::mutex mu;
    std::set<std::pair<int, int>> enabled;  // (from, to)
};
peer_table& peers() {
    static peer_table* t = new peer_table;  // never destroyed: usable from any static destructor
    return *t;
}

// n starts at 0, so if the count is not filled in, no device number passes.
bool device_exists(int d) {
    int n = 0;
    cudaGetDeviceCount(&n);
    return d >= 0 && d < n;
}

}  // namespace

bool quvcuda::host::internal::peer_access(int from, int to) {
    // A device reaches its own memory without an entry; cudaDeviceEnablePeerAccess refuses such a
    // pair, so the set never holds one.
    if (from == to) return true;
    peer_table& t = peers();
    std::lock_guard<std::mutex> lock(t.mu);
    return t.enabled.count({from, to}) != 0;
}

void quvcuda::host::internal::reset_device_peers(int device) {
    peer_table& t = peers();
    std::lock_guard<std::mutex> lock(t.mu);
    // Drops only the access this device was given to others. Pairs naming it as the peer stay:
    // resetting 1 removes (1, 0) and keeps (0, 1).
    for (auto it = t.enabled.begin(); it != t.enabled.end();)
        it = it->first == device ? t.enabled.erase(it) : std::next(it);
}

cudaError_t cudaDeviceCanAccessPeer(int* can, int device, int peer) {
    if (can == nullptr) return record(cudaErrorInvalidValue);
    if (!device_exists(device) || !device_exists(peer)) return record(cudaErrorInvalidDevice);
    *can = device != peer ? 1 : 0;
    return cudaSuccess;
}

cudaError_t cudaDeviceEnablePeerAccess(int peer, unsigned flags) {
    if (flags != 0) return record(cudaErrorInvalidValue);
    const int self = quvcuda::host::internal::current_device();
    if (!device_exists(peer) || peer == self) return record(cudaErrorInvalidDevice);
    // Checked after the arguments, so a bad flag or peer is reported ahead of a device fault.
    if (cudaError_t e = quvcuda::host::internal::context_fault()) return record(e);
    peer_table& t = peers();
    std::lock_guard<std::mutex> lock(t.mu);
    // Looking up and inserting are one step under the lock, so of two threads enabling the same
    // pair just one succeeds.
    if (!t.enabled.insert({self, peer}).second) return record(cudaErrorPeerAccessAlreadyEnabled);
    return cudaSuccess;
}

cudaError_t cudaDeviceDisablePeerAccess(int peer) {
    if (!device_exists(peer)) return record(cudaErrorInvalidDevice);
    const int self = quvcuda::host::internal::current_device();
    peer_table& t = peers();
    std::lock_guard<std::mutex> lock(t.mu);
    // The current device itself passes the check above but ends here, as its own pair is never
    // stored.
    if (t.enabled.erase({self, peer}) == 0) return record(cudaErrorPeerAccessNotEnabled);
    return cudaSuccess;
}

cudaError_t cudaMemcpyPeer(void* dst, int dst_device, const void* src, int src_device, std::size_t count) {
    // The device numbers are only validated; cudaMemcpy gets the pointers alone, and the enabled
    // pairs are not looked up here.
    if (!device_exists(dst_device) || !device_exists(src_device)) return record(cudaErrorInvalidDevice);
    return cudaMemcpy(dst, src, count, cudaMemcpyDeviceToDevice);
}

cudaError_t cudaMemcpyPeerAsync(void* dst, int dst_device, const void* src, int src_device, std::size_t count,
                                cudaStream_t stream) {
    if (!device_exists(dst_device) || !device_exists(src_device)) return record(cudaErrorInvalidDevice);
    return cudaMemcpyAsync(dst, src, count, cudaMemcpyDeviceToDevice, stream);
}
