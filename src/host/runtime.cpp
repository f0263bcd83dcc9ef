// The host runtime: CPU implementation of the CUDA runtime operations used by quvcuda.
#include <quvcuda/host/runtime.hpp>

#include <omp.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>

#include <sys/mman.h>

namespace {

struct allocation {
    // Byte count the caller asked for, before cudaMalloc rounds it up, so range checks reject
    // accesses that reach into the padding.
    std::size_t size;
    int device;
};

// Registry of live device allocations, keyed by address. Zero-byte requests give a null
// pointer and are not recorded, as on a real device.
struct registry {
    std::mutex mu;
    std::map<std::uintptr_t, allocation> live;
    // Sum of size over the entries in live. cudaMalloc and cudaFree change both under one hold of
    // mu, so a reader holding mu sees them agree.
    std::size_t bytes = 0;
};
registry& reg() {
    static registry* r = new registry;  // never destroyed: usable from any static destructor
    return *r;
}

std::atomic<int> g_device_count{1};
// Zero means no explicit setting: num_threads() then asks OpenMP.
std::atomic<int> g_num_threads{0};

thread_local cudaError_t t_last_error = cudaSuccess;
thread_local int t_device = 0;

// Both arrays are indexed by the integer value of op, so that value has to stay within 0..2. A
// countdown of 0 means no failure is armed. The state is per thread, so a fault armed on one
// thread does not touch calls made on another.
struct fault_state {
    long countdown[3] = {0, 0, 0};
    long calls[3] = {0, 0, 0};
};
thread_local fault_state t_faults;

// Counts the call and says whether fault injection makes it fail.
bool injected(quvcuda::host::op o) {
    int k = static_cast<int>(o);
    ++t_faults.calls[k];
    // With a countdown of 3, two calls lower it to 2 and 1 and pass; the third brings it to 0 and
    // fails. The first test then keeps it at 0, so later calls pass until fail_nth arms it again.
    if (t_faults.countdown[k] > 0 && --t_faults.countdown[k] == 0) return true;
    return false;
}

// Passes the code through so callers can return it directly. Success leaves an earlier error in
// place; cudaGetLastError is what clears it.
cudaError_t record(cudaError_t e) {
    if (e != cudaSuccess) t_last_error = e;
    return e;
}

// True when [p, p + n) lies inside one live allocation.
bool inside_allocation(const void* p, std::size_t n) {
    auto a = reinterpret_cast<std::uintptr_t>(p);
    registry& r = reg();
    std::lock_guard<std::mutex> lock(r.mu);
    // upper_bound finds the first block that starts after a, so the one before it is the sole
    // candidate to contain a. If there is none before it, a lies below every block.
    auto it = r.live.upper_bound(a);
    if (it == r.live.begin()) return false;
    --it;
    std::uintptr_t base = it->first;
    std::size_t size = it->second.size;
    // Compares offsets instead of computing p + n, which could wrap. For a block of 256 bytes and
    // p 16 bytes in, n = 240 fits and n = 241 does not. With n = 0 the address just past the end
    // is accepted too.
    return a >= base && a - base <= size && n <= size - (a - base);
}

bool is_device_pointer(const void* p) { return inside_allocation(p, 0); }

}  // namespace

cudaError_t cudaMalloc(void** devptr, std::size_t size) {
    if (devptr == nullptr) return record(cudaErrorInvalidValue);
    // Counted before the size is looked at, so zero-byte and oversized requests also use up a step
    // of an armed countdown. On failure *devptr is left as it was.
    if (injected(quvcuda::host::op::malloc)) return record(cudaErrorMemoryAllocation);
    if (size == 0) {
        *devptr = nullptr;
        return cudaSuccess;
    }
    if (size > quvcuda::host::max_allocation) return record(cudaErrorMemoryAllocation);
    // Large blocks sit on 2 MiB boundaries and ask for huge pages: kernels stride through
    // them the way a GPU does, and with small pages every strided access would miss the TLB.
    constexpr std::size_t huge = std::size_t(2) << 20;
    const bool big = size >= 2 * huge;
    const std::size_t align = big ? huge : 256;
    // aligned_alloc wants a size that is a multiple of the alignment: 1000 bytes become 1024 at
    // 256, and 5 MiB become 6 MiB at 2 MiB.
    std::size_t rounded = (size + align - 1) / align * align;
    void* p = std::aligned_alloc(align, rounded);
    if (p == nullptr) return record(cudaErrorMemoryAllocation);
#ifdef MADV_HUGEPAGE
    // Only a hint: the result is ignored because the block works with small pages as well.
    if (big) madvise(p, rounded, MADV_HUGEPAGE);
#endif
    registry& r = reg();
    {
        std::lock_guard<std::mutex> lock(r.mu);
        r.live[reinterpret_cast<std::uintptr_t>(p)] = allocation{size, t_device};
        r.bytes += size;
    }
    *devptr = p;
    return cudaSuccess;
}

cudaError_t cudaFree(void* devptr) {
    if (devptr == nullptr) return cudaSuccess;
    registry& r = reg();
    {
        std::lock_guard<std::mutex> lock(r.mu);
        // Matches the exact start address, so a pointer into the middle of a block is refused, as
        // is a second free of the same block.
        auto it = r.live.find(reinterpret_cast<std::uintptr_t>(devptr));
        if (it == r.live.end()) return record(cudaErrorInvalidDevicePointer);
        r.bytes -= it->second.size;
        r.live.erase(it);
    }
    // Freed after the entry is gone. In the other order, another thread's cudaMalloc could get the
    // same address and register it, and the erase here would then drop the new entry.
    std::free(devptr);
    return cudaSuccess;
}

cudaError_t cudaMemcpy(void* dst, const void* src, std::size_t count, cudaMemcpyKind kind) {
    if (injected(quvcuda::host::op::memcpy)) return record(cudaErrorInvalidValue);
    if (count == 0) return cudaSuccess;
    if (dst == nullptr || src == nullptr) return record(cudaErrorInvalidValue);
    bool dst_dev = false, src_dev = false;
    switch (kind) {
        case cudaMemcpyHostToHost: break;
        case cudaMemcpyHostToDevice: dst_dev = true; break;
        case cudaMemcpyDeviceToHost: src_dev = true; break;
        case cudaMemcpyDeviceToDevice: dst_dev = src_dev = true; break;
        // Each pointer is looked up on its own; one that is in no live block is treated as host
        // memory and gets no range check below.
        case cudaMemcpyDefault:
            dst_dev = is_device_pointer(dst);
            src_dev = is_device_pointer(src);
            break;
        default: return record(cudaErrorInvalidMemcpyDirection);
    }
    // The whole range must fit in one block, so a copy cannot run across two blocks that happen to
    // be neighbours.
    if ((dst_dev && !inside_allocation(dst, count)) || (src_dev && !inside_allocation(src, count)))
        return record(cudaErrorInvalidValue);
    // memmove: a device-to-device copy inside one allocation may overlap.
    std::memmove(dst, src, count);
    return cudaSuccess;
}

// Every launch has completed when launch_grid returns, so there is nothing to wait for.
cudaError_t cudaDeviceSynchronize() { return cudaSuccess; }

cudaError_t cudaGetLastError() {
    cudaError_t e = t_last_error;
    t_last_error = cudaSuccess;
    return e;
}

cudaError_t cudaPeekAtLastError() { return t_last_error; }

const char* cudaGetErrorName(cudaError_t error) {
    switch (error) {
        case cudaSuccess: return "cudaSuccess";
        case cudaErrorInvalidValue: return "cudaErrorInvalidValue";
        case cudaErrorMemoryAllocation: return "cudaErrorMemoryAllocation";
        case cudaErrorInvalidConfiguration: return "cudaErrorInvalidConfiguration";
        case cudaErrorInvalidDevicePointer: return "cudaErrorInvalidDevicePointer";
        case cudaErrorInvalidMemcpyDirection: return "cudaErrorInvalidMemcpyDirection";
        case cudaErrorNoDevice: return "cudaErrorNoDevice";
        case cudaErrorInvalidDevice: return "cudaErrorInvalidDevice";
        case cudaErrorLaunchFailure: return "cudaErrorLaunchFailure";
    }
    return "cudaErrorUnknown";
}

const char* cudaGetErrorString(cudaError_t error) {
    switch (error) {
        case cudaSuccess: return "no error";
        case cudaErrorInvalidValue: return "invalid argument";
        case cudaErrorMemoryAllocation: return "out of memory";
        case cudaErrorInvalidConfiguration: return "invalid configuration argument";
        case cudaErrorInvalidDevicePointer: return "invalid device pointer";
        case cudaErrorInvalidMemcpyDirection: return "invalid copy direction for memcpy";
        case cudaErrorNoDevice: return "no CUDA-capable device is detected";
        case cudaErrorInvalidDevice: return "invalid device ordinal";
        case cudaErrorLaunchFailure: return "unspecified launch failure";
    }
    return "unrecognized error code";
}

cudaError_t cudaGetDevice(int* device) {
    if (device == nullptr) return record(cudaErrorInvalidValue);
    *device = t_device;
    return cudaSuccess;
}

cudaError_t cudaSetDevice(int device) {
    // The valid range is 0 to count - 1. The choice is per thread, and cudaMalloc stores it with
    // each new block.
    if (device < 0 || device >= g_device_count.load()) return record(cudaErrorInvalidDevice);
    t_device = device;
    return cudaSuccess;
}

cudaError_t cudaGetDeviceCount(int* count) {
    if (count == nullptr) return record(cudaErrorInvalidValue);
    *count = g_device_count.load();
    return cudaSuccess;
}

namespace quvcuda::host {

launch_plan plan_launch(long long nblocks, long long nthreads) {
    // Comes before the range check, so a launch with a bad shape is counted as well.
    if (injected(op::launch)) {
        record(cudaErrorLaunchFailure);
        return launch_plan::refused;
    }
    // These limits also let both numbers fit in unsigned, which the casts in launch_grid and
    // run_parallel rely on.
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
    const int workers = num_threads();
    // Blocks are independent: hand them out in chunks, a few chunks per worker for balance.
    long long chunk = nblocks / (8LL * workers);
    if (chunk < 1) chunk = 1;
#pragma omp parallel for num_threads(workers) schedule(dynamic, chunk)
    for (long long b = 0; b < nblocks; ++b) {
        // run_block receives just ctx and the thread count, so the block index has to be in place
        // here before the call.
        blockIdx = uint3{static_cast<unsigned>(b), 0, 0};
        blockDim = dim3(nt);
        gridDim = dim3(nb);
        run_block(ctx, nt);
    }
}

// Returns nothing: a refused launch runs no block, and the caller learns of it through
// cudaGetLastError or cudaPeekAtLastError.
void launch_grid(long long nblocks, long long nthreads, void (*run_block)(void*, unsigned), void* ctx) {
    switch (plan_launch(nblocks, nthreads)) {
        case launch_plan::refused: return;
        // Runs the blocks in ascending order on the calling thread. The two dimensions are the
        // same for the whole grid, so they are set once, outside the loop.
        case launch_plan::inline_serial:
            blockDim = dim3(static_cast<unsigned>(nthreads));
            gridDim = dim3(static_cast<unsigned>(nblocks));
            for (long long b = 0; b < nblocks; ++b) {
                blockIdx = uint3{static_cast<unsigned>(b), 0, 0};
                run_block(ctx, static_cast<unsigned>(nthreads));
            }
            return;
        case launch_plan::parallel: run_parallel(nblocks, nthreads, run_block, ctx); return;
    }
}

void set_num_threads(int n) { g_num_threads.store(n > 0 ? n : 0); }

int num_threads() {
    int n = g_num_threads.load();
    return n > 0 ? n : omp_get_max_threads();
}

void set_device_count(int n) { g_device_count.store(n > 0 ? n : 1); }

std::size_t live_allocations() {
    registry& r = reg();
    std::lock_guard<std::mutex> lock(r.mu);
    return r.live.size();
}

std::size_t live_bytes() {
    registry& r = reg();
    std::lock_guard<std::mutex> lock(r.mu);
    return r.bytes;
}

// Arms the n-th call of o from now on this thread, replacing any earlier countdown; zero or a
// negative n disarms it.
void fail_nth(op o, long n) { t_faults.countdown[static_cast<int>(o)] = n > 0 ? n : 0; }

// Leaves the call counters alone, so call_count keeps running across it.
void clear_faults() {
    for (long& c : t_faults.countdown) c = 0;
}

// Counts calls on this thread, including those made to fail by injection.
long call_count(op o) { return t_faults.calls[static_cast<int>(o)]; }

}  // namespace quvcuda::host
