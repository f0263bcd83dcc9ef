// SPDX-License-Identifier: Apache-2.0
// Host runtime, memory nothing has written: fresh device allocations and a block's shared
// memory at its start. A GPU leaves their contents undefined. In strict memory mode they are
// filled with all-ones bytes (a NaN in every floating type, -1 in every signed integer), so
// that a result computed from them shows; a build with the initialisation check
// (QUVCUDA_INITCHECK) also marks them undefined to Valgrind's memcheck, which from then on
// follows which bytes copies, sets and stores define, and reports the use of any other.
#include "internal.hpp"

#include <quvcuda/host/device.hpp>

#include <cstring>

#if QUVCUDA_HOST_INITCHECK
#include <valgrind/memcheck.h>
#endif

namespace quvcuda::host::internal {

void fresh_bytes(void* p, std::size_t n, bool fill) {
    if (p == nullptr || n == 0) return;
#if QUVCUDA_HOST_INITCHECK
    // Accessible first (a reused block was inaccessible while freed), undefined after the fill.
    (void)VALGRIND_MAKE_MEM_UNDEFINED(p, n);
#endif
    if (fill) std::memset(p, fresh_byte, n);
#if QUVCUDA_HOST_INITCHECK
    (void)VALGRIND_MAKE_MEM_UNDEFINED(p, n);
#endif
}

void checker_no_access(const void* p, std::size_t n) {
#if QUVCUDA_HOST_INITCHECK
    if (p != nullptr && n != 0) (void)VALGRIND_MAKE_MEM_NOACCESS(p, n);
#else
    (void)p;
    (void)n;
#endif
}

}  // namespace quvcuda::host::internal

namespace quvcuda::host {

bool initcheck_build() { return QUVCUDA_HOST_INITCHECK != 0; }

bool initcheck_running() {
#if QUVCUDA_HOST_INITCHECK
    return RUNNING_ON_VALGRIND != 0;
#else
    return false;
#endif
}

void fresh_static_shared(void* p, std::size_t n) { internal::fresh_bytes(p, n, strict_memory()); }

}  // namespace quvcuda::host
