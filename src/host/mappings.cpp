// SPDX-License-Identifier: Apache-2.0
// Host runtime, the system's count of memory mappings: strict blocks and fiber stacks are
// mappings of their own, and a process may hold at most vm.max_map_count of them. What a
// failure that ran into the limit says, and the share of it fiber stacks may take.
#include "internal.hpp"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

namespace quvcuda::host::internal {

long max_map_count() {
    static const long limit = [] {
        long v = -1;
        if (std::FILE* f = std::fopen("/proc/sys/vm/max_map_count", "r")) {
            if (std::fscanf(f, "%ld", &v) != 1) v = -1;
            std::fclose(f);
        }
        return v;
    }();
    return limit;
}

long mappings_in_use() {
    std::FILE* f = std::fopen("/proc/self/maps", "r");
    if (f == nullptr) return -1;
    long lines = 0;
    for (int c; (c = std::fgetc(f)) != EOF;)
        if (c == '\n') ++lines;
    std::fclose(f);
    return lines;
}

std::string mapping_failure(int err) {
    if (err != ENOMEM) return std::string("the system refused: ") + std::strerror(err);
    const long in_use = mappings_in_use(), limit = max_map_count();
    std::string s = "out of memory mappings or of memory (the process holds ";
    s += in_use >= 0 ? std::to_string(in_use) : std::string("an unknown number of");
    s += " mappings; the system's limit, vm.max_map_count, is ";
    s += limit >= 0 ? std::to_string(limit) : std::string("unknown");
    s += ")";
    return s;
}

}  // namespace quvcuda::host::internal
