// Internals shared by the rooms of the host runtime (memory, errors and faults, launches,
// streams). Not installed: users see quvcuda/host/runtime.hpp only.
#pragma once

#include <quvcuda/host/runtime.hpp>

#include <cstddef>

namespace quvcuda::host::internal {

// Records a failure as the calling thread's last error and returns it (success passes).
cudaError_t record(cudaError_t e);

// Counts a call of an operation and says whether fault injection makes it fail.
bool injected(op o);

// True when [p, p + n) lies inside one live device allocation; *device receives the
// allocation's device when given.
bool inside_allocation(const void* p, std::size_t n, int* device = nullptr);

// Opens [p, p + n) of device memory to the runtime's own host-side access (copies, sets)
// for the lifetime of the object. Memory that is already accessible is left as it is.
class device_access {
public:
    device_access(const void* p, std::size_t n);
    ~device_access();
    device_access(const device_access&) = delete;
    device_access& operator=(const device_access&) = delete;

private:
    [[maybe_unused]] const void* p_;
    [[maybe_unused]] std::size_t n_;
};

}  // namespace quvcuda::host::internal
