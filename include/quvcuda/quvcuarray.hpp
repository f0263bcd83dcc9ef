// SPDX-License-Identifier: Apache-2.0
// cuarray<T>: a host array that can make a device-resident copy of itself (a cuarray<T>
// structure in device memory whose data points to device memory), so that a kernel
// receives the whole array as one pointer. The device copy is kept in a handle (a host
// variable holding its device address), brought up to date with device_send, read back with
// device_pull and released explicitly with device_free.
#pragma once

#include <quvcuda/common.hpp>
#include <quvcuda/detail/launch_checks.hpp>

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <new>
#include <utility>

namespace quvcuda {

template <class T>
struct cuarray {
    int length;
    T* data;

    QUVCU_HOSTDEV cuarray() : length(0), data(nullptr) {}
    // Releases the element block (host: array delete; device code: the device heap's free).
    // Never touches a device copy.
    QUVCU_HOSTDEV ~cuarray() {
        if (data != nullptr) {
#if QUVCU_DEVICE_CODE
            free(data);
#else
            delete[] data;
#endif
            data = nullptr;
        }
        length = 0;
    }
    // Copies are deep: the copy owns a block of its own and has no device copy.
    cuarray(const cuarray& other) : length(0), data(nullptr) {
        if (other.data != nullptr) {
            int n = other.length > 0 ? other.length : 0;
            data = new T[n];
            if (n > 0) std::memcpy(static_cast<void*>(data), other.data, sizeof(T) * static_cast<std::size_t>(n));
            length = other.length;
        }
    }
    cuarray& operator=(const cuarray& other) {
        if (this != &other) {
            cuarray tmp(other);
            swap(tmp);
        }
        return *this;
    }
    cuarray(cuarray&& other) noexcept : length(other.length), data(other.data) {
        other.length = 0;
        other.data = nullptr;
    }
    cuarray& operator=(cuarray&& other) noexcept {
        if (this != &other) {
            cuarray tmp(std::move(other));
            swap(tmp);
        }
        return *this;
    }
    void swap(cuarray& other) noexcept {
        std::swap(length, other.length);
        std::swap(data, other.data);
    }

    // Gives the array n elements, keeping the leading ones and zeroing the new ones. The new
    // block is allocated first (throwing new), so a failure leaves the array unchanged.
    // A negative n is treated as 0.
    void resize(int n);

    // Brings the device copy named by *dptr up to date: copies the elements into it when its
    // length is the same non-zero length, else rebuilds it (_device_send_overwrite).
    // 1 on success; -1 when dptr is null (nothing is allocated), the element copy failed or
    // the device copy could not be read (the copy is then left as it was); otherwise the
    // rebuild's result.
    int device_send(cuarray<T>** dptr);

    // The way back: copies the elements of the device copy named by *dptr into the host
    // array, giving the host array the device length when it differs (an empty device copy
    // empties it); the device copy is not changed.
    //   1  success
    //  -1  dptr or *dptr is null: there is no device copy
    //  -2  the device structure could not be read
    //  -3  the elements could not be copied
    // After a negative status the host array is unchanged: the elements arrive in a new
    // host block (throwing new, like resize) that replaces the old one only once complete.
    int device_pull(cuarray<T>** dptr);

    // Releases any device copy named by *dptr and builds a new one from the host array.
    //   1  success
    //  -1  allocating or writing the device structure failed (non-empty array), or the old
    //      device copy could not be read for release (handle unchanged)
    //  -2  allocating the device element block failed
    //  -3  copying the elements failed: the device copy is complete in form, its elements
    //      are undefined, and the handle holds it
    //  -4  allocating or writing the device structure failed (empty array)
    // A null dptr gives -1 and allocates nothing.
    // After -1 (but for the unreadable old copy), -2 and -4 nothing is left on the device and
    // the handle is null.
    int _device_send_overwrite(cuarray<T>** dptr);

    // Releases the device copy named by *dptr (its element block, then the structure) and
    // sets the handle to null. A null handle does nothing. If the device structure cannot
    // be read back, nothing is released and the handle keeps its value.
    void device_free(cuarray<T>** dptr);
};

// A cuarray's copy owns a host block: kernels take the device copy's handle instead.
template <class T>
struct is_host_owning<cuarray<T>> : std::true_type {};

namespace detail {
// Host-side image of a device cuarray structure: same layout, owns nothing.
template <class T>
struct cuarray_image {
    int length;
    T* data;
};
static_assert(sizeof(cuarray_image<float>) == sizeof(cuarray<float>), "image layout");
static_assert(offsetof(cuarray_image<double>, data) == offsetof(cuarray<double>, data), "image layout");
}  // namespace detail

template <class T>
void cuarray<T>::resize(int n) {
    if (n < 0) n = 0;
    T* block = new T[n];
    if (data != nullptr) {
        int keep = length < n ? length : n;
        if (keep < 0) keep = 0;
        if (keep > 0) std::memcpy(static_cast<void*>(block), data, sizeof(T) * static_cast<std::size_t>(keep));
        for (int i = keep; i < n; ++i) block[i] = T();
        delete[] data;
    } else {
        for (int i = 0; i < n; ++i) block[i] = T();
    }
    data = block;
    length = n;
}

template <class T>
void cuarray<T>::device_free(cuarray<T>** dptr) {
    if (dptr == nullptr || *dptr == nullptr) return;
    detail::cuarray_image<T> img{0, nullptr};
    if (cudaMemcpy(&img, *dptr, sizeof img, cudaMemcpyDeviceToHost) != cudaSuccess) return;
    if (img.data != nullptr) cudaFree(img.data);
    cudaFree(*dptr);
    *dptr = nullptr;
}

template <class T>
int cuarray<T>::_device_send_overwrite(cuarray<T>** dptr) {
    if (dptr == nullptr) return -1;
    if (*dptr != nullptr) {
        device_free(dptr);
        if (*dptr != nullptr) return -1;
    }
    if (length < 0 || data == nullptr) {
        if (cudaMalloc(dptr, sizeof(cuarray<T>)) != cudaSuccess) {
            *dptr = nullptr;
            return -4;
        }
        detail::cuarray_image<T> img{0, nullptr};
        if (cudaMemcpy(*dptr, &img, sizeof img, cudaMemcpyHostToDevice) != cudaSuccess) {
            // An unwritten structure would later be read as garbage: release it.
            cudaFree(*dptr);
            *dptr = nullptr;
            return -4;
        }
        return 1;
    }
    if (cudaMalloc(dptr, sizeof(cuarray<T>)) != cudaSuccess) {
        *dptr = nullptr;
        return -1;
    }
    T* block = nullptr;
    if (cudaMalloc(&block, static_cast<std::size_t>(length) * sizeof(T)) != cudaSuccess) {
        cudaFree(*dptr);
        *dptr = nullptr;
        return -2;
    }
    detail::cuarray_image<T> img{length, block};
    if (cudaMemcpy(*dptr, &img, sizeof img, cudaMemcpyHostToDevice) != cudaSuccess) {
        cudaFree(block);
        cudaFree(*dptr);
        *dptr = nullptr;
        return -1;
    }
    if (cudaMemcpy(block, data, static_cast<std::size_t>(length) * sizeof(T), cudaMemcpyHostToDevice) != cudaSuccess)
        return -3;
    return 1;
}

template <class T>
int cuarray<T>::device_send(cuarray<T>** dptr) {
    if (dptr == nullptr) return -1;
    if (*dptr == nullptr) return _device_send_overwrite(dptr);
    detail::cuarray_image<T> img{0, nullptr};
    if (cudaMemcpy(&img, *dptr, sizeof img, cudaMemcpyDeviceToHost) != cudaSuccess) return -1;
    if (img.length == length && length != 0) {
        if (cudaMemcpy(img.data, data, static_cast<std::size_t>(length) * sizeof(T), cudaMemcpyHostToDevice) !=
            cudaSuccess)
            return -1;
        return 1;
    }
    return _device_send_overwrite(dptr);
}

template <class T>
int cuarray<T>::device_pull(cuarray<T>** dptr) {
    if (dptr == nullptr || *dptr == nullptr) return -1;
    detail::cuarray_image<T> img{0, nullptr};
    if (cudaMemcpy(&img, *dptr, sizeof img, cudaMemcpyDeviceToHost) != cudaSuccess) return -2;
    cuarray<T> fresh;
    if (img.length > 0 && img.data != nullptr) {
        fresh.data = new T[static_cast<std::size_t>(img.length)];
        fresh.length = img.length;
        if (cudaMemcpy(fresh.data, img.data, static_cast<std::size_t>(img.length) * sizeof(T),
                       cudaMemcpyDeviceToHost) != cudaSuccess)
            return -3;
    }
    swap(fresh);
    return 1;
}

// Self-tests. test_cuarray_sum prints "error: res=%d" with the result of device_send, then
// sums on the device only when the copy is complete; every failed step prints a line
// "test_cuarray_sum Error: <runtime text>", and whatever fails it releases what it made
// (a device copy that cannot be read for release is released on a second attempt).
QUVCU_KERNEL void test_cuarray_sum_kf(cuarray<float>* dev, float* result);
float test_cuarray_sum(cuarray<float>* a);
void test_cuarray();

extern template struct cuarray<float>;
extern template struct cuarray<int>;

}  // namespace quvcuda
