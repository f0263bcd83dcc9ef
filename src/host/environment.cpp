// SPDX-License-Identifier: Apache-2.0
// Host runtime, the environment: the one reader of the boolean variables the runtime and
// its tools take (QUVCUDA_STRICT_MEMORY, ...).
#include <quvcuda/host/runtime.hpp>

#include <cstdio>
#include <cstdlib>
#include <strings.h>

namespace quvcuda::host {

bool parse_flag(const char* text, bool* value) {
    if (text == nullptr) return false;
    static const char* const on[] = {"1", "true", "on", "yes"};
    static const char* const off[] = {"0", "false", "off", "no"};
    for (int k = 0; k < 4; ++k) {
        if (strcasecmp(text, on[k]) == 0) {
            *value = true;
            return true;
        }
        if (strcasecmp(text, off[k]) == 0) {
            *value = false;
            return true;
        }
    }
    return false;
}

bool environment_flag(const char* name, bool fallback) {
    const char* v = std::getenv(name);
    if (v == nullptr) return fallback;
    bool value = fallback;
    if (parse_flag(v, &value)) return value;
    std::fprintf(stderr,
                 "quvcuda host runtime: %s=\"%s\" is not a boolean (1/0, true/false, on/off, yes/no, in any case): "
                 "taken as %s\n",
                 name, v, fallback ? "on" : "off");
    return fallback;
}

}  // namespace quvcuda::host
