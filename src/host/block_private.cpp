// SPDX-License-Identifier: Apache-2.0
// Host runtime: where the calling OS thread keeps the thread-local storage of the module
// that defines threadIdx, for the atomics' test of memory only the running block reaches
// (quvcuda/host/device.hpp).
#include <quvcuda/host/device.hpp>

#include <link.h>

#include <cstdint>

namespace quvcuda::host::detail {

void find_own_tls(tls_range& t) {
    struct search {
        std::uintptr_t anchor;
        tls_range* out;
    } s{reinterpret_cast<std::uintptr_t>(&threadIdx), &t};
    // dlpi_tls_data is the calling thread's block of a module's thread-local storage.
    dl_iterate_phdr(
        [](dl_phdr_info* info, std::size_t, void* data) -> int {
            auto* s = static_cast<search*>(data);
            if (info->dlpi_tls_modid == 0 || info->dlpi_tls_data == nullptr) return 0;
            const auto begin = reinterpret_cast<std::uintptr_t>(info->dlpi_tls_data);
            for (int i = 0; i < info->dlpi_phnum; ++i) {
                const ElfW(Phdr)& ph = info->dlpi_phdr[i];
                if (ph.p_type == PT_TLS && s->anchor - begin < ph.p_memsz) {
                    s->out->begin = begin;
                    s->out->size = ph.p_memsz;
                    return 1;
                }
            }
            return 0;
        },
        &s);
    t.known = true;  // when not found, an empty range: every atomic takes the instruction
}

}  // namespace quvcuda::host::detail
