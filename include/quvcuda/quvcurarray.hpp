// SPDX-License-Identifier: Apache-2.0
// curarray<T>: a ragged array (a fixed number of sub-arrays of individual lengths) on the
// host, bound to one CUDA device, with a device-resident copy reached through one pointer
// (devptr). curarray_push and curarray_pull keep host and device in step, reallocating only
// the sub-arrays whose length or address changed. The operations that touch device memory
// make the array's device current for their duration and restore the caller's device.
//
// The device copy is one device allocation at devptr: the structure, then the table of
// sub-array addresses, then the table of lengths. The host therefore knows every device
// address it must free (devptr and the sub-array blocks recorded in devarrays) without
// reading the device, and releasing an array never depends on a device read that can fail.
//
// Status results: 1 success; -1 null array or no device copy (curarray_device_delete gives 0
// there); -2 a host temporary or a device allocation of curarray_device_new failed; -3 a
// device table could not be read (or, for curarray_device_new, a copy failed); -4 a
// sub-array block could not be allocated; -5 a sub-array's contents could not be copied; -6
// the device tables or the device structure could not be written (push rolls back its
// changes); -7 the array's device could not be made current (nothing was done); -8 the
// runtime refused to free a device block. Runtime
// errors are also reported through cuda_errortrap lines, as documented for each operation.
#pragma once

#include <quvcuda/common.hpp>
#include <quvcuda/detail/launch_checks.hpp>
#include <quvcuda/quvcu_cudafunctions.hpp>

#include <cstddef>
#include <cstdio>
#include <new>

namespace quvcuda {

template <class T>
struct curarray {
    int device;            // device the array is bound to, -1 when none
    curarray<T>* devptr;   // device address of the device copy, or null
    int narrays;           // number of sub-arrays
    int* lengths;          // narrays lengths
    T** hostarrays;        // narrays host sub-arrays (null exactly when the length is 0)
    T** devarrays;         // narrays device sub-arrays, recorded on the host

    QUVCU_HOSTDEV curarray()
        : device(-1), devptr(nullptr), narrays(0), lengths(nullptr), hostarrays(nullptr), devarrays(nullptr) {}
    // Host: releases the device copy, every device sub-array and all host memory.
    // Device code: releases nothing (a device-side value never owns memory). Defined here,
    // like every member device code calls, so that a kernel may hold a local curarray.
    QUVCU_HOSTDEV ~curarray() {
#if QUVCU_DEVICE_CODE
        reset_fields();
#else
        release_host();
#endif
    }

    // Copying would share the tables; moving hands them over.
    curarray(const curarray&) = delete;
    curarray& operator=(const curarray&) = delete;
    curarray(curarray&& o) noexcept
        : device(o.device), devptr(o.devptr), narrays(o.narrays), lengths(o.lengths), hostarrays(o.hostarrays),
          devarrays(o.devarrays) {
        o.reset_fields();
    }
    curarray& operator=(curarray&& o) noexcept {
        if (this != &o) {
            release_host();
            device = o.device;
            devptr = o.devptr;
            narrays = o.narrays;
            lengths = o.lengths;
            hostarrays = o.hostarrays;
            devarrays = o.devarrays;
            o.reset_fields();
        }
        return *this;
    }

    QUVCU_HOSTDEV void reset_fields() {
        device = -1;
        devptr = nullptr;
        narrays = 0;
        lengths = nullptr;
        hostarrays = nullptr;
        devarrays = nullptr;
    }
    // Host: releases the device copy (curarray_device_delete) and all host memory, leaving
    // the array empty.
    void release_host();
};

// A curarray holds host tables: kernels take its devptr instead.
template <class T>
struct is_host_owning<curarray<T>> : std::true_type {};

namespace detail {
// Host-side image of a device curarray structure: same layout, owns nothing.
template <class T>
struct curarray_image {
    int device;
    curarray<T>* devptr;
    int narrays;
    int* lengths;
    T** hostarrays;
    T** devarrays;
};
static_assert(sizeof(curarray_image<int>) == sizeof(curarray<int>), "image layout");
static_assert(offsetof(curarray_image<int>, devarrays) == offsetof(curarray<int>, devarrays), "image layout");

// Where the parts of a device copy of n sub-arrays lie in its one allocation.
template <class T>
struct curarray_layout {
    static constexpr std::size_t addr_offset = (sizeof(curarray<T>) + alignof(T*) - 1) / alignof(T*) * alignof(T*);
    std::size_t n;
    std::size_t len_offset() const { return addr_offset + n * sizeof(T*); }
    // Rounded up to the structure's alignment: a runtime that aligns a block only as far as
    // its size allows (the host runtime's strict memory mode) still places the structure
    // at an address it may be read from.
    std::size_t bytes() const {
        constexpr std::size_t al = alignof(curarray<T>);
        return (len_offset() + n * sizeof(int) + al - 1) / al * al;
    }
    // The structure a device copy at `block` holds (tables null when there are none).
    curarray_image<T> image(curarray<T>* block, int device) const {
        char* base = reinterpret_cast<char*>(block);
        curarray_image<T> img{device, nullptr, static_cast<int>(n), nullptr, nullptr, nullptr};
        if (n > 0 && block != nullptr) {
            img.lengths = reinterpret_cast<int*>(base + len_offset());
            img.devarrays = reinterpret_cast<T**>(base + addr_offset);
        }
        return img;
    }
};

template <class T>
curarray_layout<T> layout_of(const curarray<T>* a) {
    return curarray_layout<T>{a->narrays > 0 ? static_cast<std::size_t>(a->narrays) : 0};
}

// Makes a device current for a scope and restores the caller's device afterwards. ok() is
// false when the device could not be made current.
class device_scope {
    int saved_ = 0;
    bool switched_ = false;
    bool ok_ = true;

public:
    explicit device_scope(int device) {
        if (cudaGetDevice(&saved_) != cudaSuccess) {
            ok_ = false;
        } else if (device >= 0 && device != saved_) {
            switched_ = cudaSetDevice(device) == cudaSuccess;
            ok_ = switched_;
        }
    }
    ~device_scope() {
        if (switched_) cudaSetDevice(saved_);
    }
    bool ok() const { return ok_; }
    device_scope(const device_scope&) = delete;
    device_scope& operator=(const device_scope&) = delete;
};

// Two host temporaries of n entries (device addresses and lengths), non-throwing.
template <class T>
struct curarray_tables {
    T** addr = nullptr;
    int* len = nullptr;
    bool ok = false;
    explicit curarray_tables(int n) {
        std::size_t m = n > 0 ? static_cast<std::size_t>(n) : 0;
        addr = new (std::nothrow) T*[m];
        len = new (std::nothrow) int[m];
        ok = addr != nullptr && len != nullptr;
    }
    ~curarray_tables() {
        delete[] addr;
        delete[] len;
    }
    curarray_tables(const curarray_tables&) = delete;
    curarray_tables& operator=(const curarray_tables&) = delete;
    // Reads the device tables named by img.
    bool read(const curarray_image<T>& img, int n) {
        std::size_t m = n > 0 ? static_cast<std::size_t>(n) : 0;
        if (m == 0) return true;
        return cudaMemcpy(addr, img.devarrays, m * sizeof(T*), cudaMemcpyDeviceToHost) == cudaSuccess &&
               cudaMemcpy(len, img.lengths, m * sizeof(int), cudaMemcpyDeviceToHost) == cudaSuccess;
    }
};

// Writes n lengths and n addresses into the device tables named by img.
template <class T>
bool write_tables(const curarray_image<T>& img, int n, const int* len, T* const* addr) {
    std::size_t m = n > 0 ? static_cast<std::size_t>(n) : 0;
    if (m == 0) return true;
    return cudaMemcpy(img.lengths, len, m * sizeof(int), cudaMemcpyHostToDevice) == cudaSuccess &&
           cudaMemcpy(img.devarrays, addr, m * sizeof(T*), cudaMemcpyHostToDevice) == cudaSuccess;
}
}  // namespace detail

// Sets up an empty array for narrays sub-arrays on `device`: three tables of narrays
// entries, all lengths 0 and all pointers null. An array that already holds tables is
// released first; a negative narrays is treated as 0; if a table cannot be allocated the
// array stays empty.
template <class T>
void curarray_host_new(curarray<T>* a, int device, int narrays) {
    if (a == nullptr) return;
    if (a->devptr != nullptr || a->lengths != nullptr || a->hostarrays != nullptr || a->devarrays != nullptr)
        a->release_host();
    if (narrays < 0) narrays = 0;
    std::size_t n = static_cast<std::size_t>(narrays);
    int* lengths = new (std::nothrow) int[n];
    T** host = new (std::nothrow) T*[n];
    T** dev = new (std::nothrow) T*[n];
    if (lengths == nullptr || host == nullptr || dev == nullptr) {
        delete[] lengths;
        delete[] host;
        delete[] dev;
        return;
    }
    for (std::size_t i = 0; i < n; ++i) {
        lengths[i] = 0;
        host[i] = nullptr;
        dev[i] = nullptr;
    }
    a->device = device;
    a->narrays = narrays;
    a->lengths = lengths;
    a->hostarrays = host;
    a->devarrays = dev;
}

// Gives host sub-array `index` n elements, keeping the leading ones and zeroing new ones.
// An index outside 0 .. narrays - 1 does nothing; n <= 0 releases the sub-array (null,
// length 0); if the allocation fails nothing changes. A sub-array that a failed pull left
// with its length but without a host block gets a block of zeros even at that length. The
// device side is not touched.
template <class T>
void curarray_resize_array(curarray<T>* a, int index, int n) {
    if (a == nullptr || index < 0 || index >= a->narrays || a->lengths == nullptr) return;
    if (n < 0) n = 0;
    if (a->lengths[index] == n && (n == 0 || a->hostarrays[index] != nullptr)) return;
    if (n == 0) {
        delete[] a->hostarrays[index];
        a->hostarrays[index] = nullptr;
        a->lengths[index] = 0;
        return;
    }
    T* block = new (std::nothrow) T[static_cast<std::size_t>(n)];
    if (block == nullptr) return;
    int old = a->lengths[index];
    int keep = 0;
    if (a->hostarrays[index] != nullptr) {
        keep = old < n ? old : n;
        for (int j = 0; j < keep; ++j) block[j] = a->hostarrays[index][j];
    }
    for (int j = keep; j < n; ++j) block[j] = T(0);
    delete[] a->hostarrays[index];
    a->hostarrays[index] = block;
    a->lengths[index] = n;
}

template <class T>
int curarray_device_delete(curarray<T>* a);

// Builds the device copy from the host state on the current device, binding the array to
// it. An existing device copy is deleted first (curarray_device_delete, which cannot fail
// to forget it). Returns 1, or on a failed runtime call releases everything it made (devptr
// null, device -1, every device sub-array null) and returns -2 (a device allocation failed)
// or -3 (a copy failed).
template <class T>
int curarray_device_new(curarray<T>* a) {
    if (a == nullptr) return -1;
    if (a->devptr != nullptr) curarray_device_delete(a);
    int current = 0;
    cudaGetDevice(&current);
    a->device = current;
    const detail::curarray_layout<T> layout = detail::layout_of(a);
    const std::size_t m = layout.n;
    curarray<T>* block = nullptr;
    auto fail = [&](int code) {
        for (std::size_t i = 0; i < m; ++i) {
            cudaFree(a->devarrays[i]);
            a->devarrays[i] = nullptr;
        }
        cudaFree(block);
        a->devptr = nullptr;
        a->device = -1;
        return code;
    };
    if (cudaMalloc(&block, layout.bytes()) != cudaSuccess) {
        block = nullptr;
        return fail(-2);
    }
    for (std::size_t i = 0; i < m; ++i) {
        cudaFree(a->devarrays[i]);
        a->devarrays[i] = nullptr;
        if (a->lengths[i] > 0) {
            std::size_t bytes = static_cast<std::size_t>(a->lengths[i]) * sizeof(T);
            if (cudaMalloc(&a->devarrays[i], bytes) != cudaSuccess) {
                a->devarrays[i] = nullptr;
                return fail(-2);
            }
            if (cudaMemcpy(a->devarrays[i], a->hostarrays[i], bytes, cudaMemcpyHostToDevice) != cudaSuccess)
                return fail(-3);
        }
    }
    const detail::curarray_image<T> img = layout.image(block, current);
    if (!detail::write_tables(img, a->narrays, a->lengths, a->devarrays)) return fail(-3);
    if (cudaMemcpy(block, &img, sizeof img, cudaMemcpyHostToDevice) != cudaSuccess) return fail(-3);
    a->devptr = block;
    return 1;
}

// Sends the host sub-arrays to the device copy: a sub-array whose length or device address
// changed gets a new device block (the old one is released), then every non-empty one is
// copied. A sub-array whose new block cannot be allocated (-4) or filled (-5) is recorded on
// the device as empty (length 0, null) and on the host without a device block, so that the
// next push retries it and a pull keeps its host data. If the device tables or the
// structure cannot be written, the new blocks are released and the old tables restored
// (-6). Any failed runtime step gives a negative status: -7 when the array's device cannot
// be made current (nothing is done), -8 when an old block could not be freed. Ends with
// cuda_errortrap("curarray_push cuda error:").
template <class T>
int curarray_push(curarray<T>* a) {
    if (a == nullptr || a->devptr == nullptr) return -1;
    detail::device_scope scope(a->device);
    const int n = a->narrays;
    const std::size_t m = n > 0 ? static_cast<std::size_t>(n) : 0;
    const detail::curarray_image<T> img = detail::layout_of(a).image(a->devptr, a->device);
    int status = scope.ok() ? 1 : -7;
    detail::curarray_tables<T> old(n), fresh(n);
    if (status == 1 && !(old.ok && fresh.ok)) status = -2;
    if (status == 1 && !old.read(img, n)) status = -3;
    if (status == 1) {
        for (std::size_t i = 0; i < m; ++i) {
            const int len = a->lengths[i];
            T* addr = a->devarrays[i];
            const bool changed = len != old.len[i] || addr != old.addr[i];
            if (changed) {
                addr = nullptr;
                if (len > 0 && cudaMalloc(&addr, static_cast<std::size_t>(len) * sizeof(T)) != cudaSuccess) {
                    addr = nullptr;
                    status = -4;
                }
            }
            if (addr != nullptr && len > 0) {
                if (a->hostarrays[i] == nullptr ||
                    cudaMemcpy(addr, a->hostarrays[i], static_cast<std::size_t>(len) * sizeof(T),
                               cudaMemcpyHostToDevice) != cudaSuccess) {
                    if (status == 1) status = -5;
                    if (changed) {
                        // A new block that never received its contents is not recorded:
                        // the sub-array stays undelivered, as when its block is missing.
                        cudaFree(addr);
                        addr = nullptr;
                    }
                }
            }
            fresh.addr[i] = addr;
            fresh.len[i] = addr != nullptr ? len : 0;
        }
        const bool written = detail::write_tables(img, n, fresh.len, fresh.addr) &&
                             cudaMemcpy(a->devptr, &img, sizeof img, cudaMemcpyHostToDevice) == cudaSuccess;
        for (std::size_t i = 0; i < m; ++i) {
            const bool changed = fresh.addr[i] != old.addr[i] || fresh.len[i] != old.len[i];
            if (!changed) continue;
            if (written) {
                if (cudaFree(old.addr[i]) != cudaSuccess && status == 1) status = -8;
                a->devarrays[i] = fresh.addr[i];
            } else if (fresh.addr[i] != old.addr[i]) {
                cudaFree(fresh.addr[i]);
            }
        }
        if (!written) {
            // Put the device back as it was before this push.
            detail::write_tables(img, n, old.len, old.addr);
            status = -6;
        }
    }
    cuda_errortrap("curarray_push cuda error:");
    return status;
}

// Brings device lengths, addresses and contents back to the host: adopts device addresses
// that differ, reallocates host sub-arrays whose length differs, and copies every sub-array
// that has both blocks. A sub-array the device never received (a host block, no device
// block on the host, an empty device record, as after a push that returned -4) keeps its
// host data. Reports through cuda_errortrap ("dbg1", "dbg2", "dbg3" and one "%d dbg %d"
// line per copied sub-array). If a new host block cannot be allocated the sub-array keeps
// the device's length without a host block and is not copied (-4); the next pull allocates
// it again. -7 when the array's device cannot be made current (nothing is done).
template <class T>
int curarray_pull(curarray<T>* a) {
    if (a == nullptr || a->devptr == nullptr) return -1;
    detail::device_scope scope(a->device);
    cuda_errortrap("dbg1");
    if (!scope.ok()) return -7;
    const int n = a->narrays;
    const detail::curarray_image<T> img = detail::layout_of(a).image(a->devptr, a->device);
    detail::curarray_tables<T> dev(n);
    cuda_errortrap("dbg2");
    if (!dev.ok) return -2;
    if (!dev.read(img, n)) return cuda_errortrap("dbg3"), -3;
    cuda_errortrap("dbg3");
    int status = 1;
    for (int i = 0; i < n; ++i) {
        const int d = dev.len[i];
        const bool never_received = dev.addr[i] == nullptr && d <= 0 && a->devarrays[i] == nullptr;
        if (never_received && a->hostarrays[i] != nullptr) continue;
        if (dev.addr[i] != a->devarrays[i]) a->devarrays[i] = dev.addr[i];
        // A sub-array left without its host block by an earlier pull gets one now.
        if (a->lengths[i] != d || (d > 0 && a->hostarrays[i] == nullptr)) {
            delete[] a->hostarrays[i];
            a->hostarrays[i] = nullptr;
            if (d > 0) {
                a->hostarrays[i] = new (std::nothrow) T[static_cast<std::size_t>(d)]();
                a->lengths[i] = d;
                if (a->hostarrays[i] == nullptr) status = -4;
            } else {
                a->lengths[i] = 0;
                continue;
            }
        }
        if (a->hostarrays[i] == nullptr || a->devarrays[i] == nullptr) continue;
        if (cudaMemcpy(a->hostarrays[i], a->devarrays[i], static_cast<std::size_t>(d) * sizeof(T),
                       cudaMemcpyDeviceToHost) != cudaSuccess &&
            status == 1)
            status = -5;
        char text[50];
        std::snprintf(text, sizeof text, "%d dbg %d", i, a->lengths[i]);
        cuda_errortrap(text);
    }
    return status;
}

// Releases the device copy and every device sub-array recorded in devarrays, without
// reading the device; afterwards device is -1, devptr null and every devarrays entry null.
// Returns 1, 0 when there was no device copy, -8 when the runtime refused to free a block
// (the array forgets it all the same: no later call could free it either).
template <class T>
int curarray_device_delete(curarray<T>* a) {
    if (a == nullptr || a->devptr == nullptr) return 0;
    detail::device_scope scope(a->device);
    int status = 1;
    for (int i = 0; i < a->narrays; ++i) {
        if (a->devarrays[i] != nullptr) {
            if (cudaFree(a->devarrays[i]) != cudaSuccess) status = -8;
            a->devarrays[i] = nullptr;
        }
    }
    if (cudaFree(a->devptr) != cudaSuccess) status = -8;
    a->device = -1;
    a->devptr = nullptr;
    return status;
}

template <class T>
void curarray<T>::release_host() {
    if (devptr != nullptr) curarray_device_delete(this);
    for (int i = 0; i < narrays; ++i) {
        if (hostarrays != nullptr) {
            delete[] hostarrays[i];
            hostarrays[i] = nullptr;
        }
        if (devarrays != nullptr) devarrays[i] = nullptr;
        if (lengths != nullptr) lengths[i] = 0;
    }
    delete[] lengths;
    delete[] hostarrays;
    delete[] devarrays;
    reset_fields();
}

// Self-tests.
QUVCU_KERNEL void test_quvcurarray1_kf1(curarray<int>* dev);
void test_quvcurarray1();

extern template struct curarray<int>;

}  // namespace quvcuda
