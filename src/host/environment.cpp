// SPDX-License-Identifier: Apache-2.0
// Host runtime, the environment: the one reader of the boolean variables the runtime and
// its tools take (QUVCUDA_STRICT_MEMORY, ...).
#include <quvcuda/host/runtime.hpp>
#include <quvcuda/messages.hpp>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <strings.h>

namespace quvcuda::host {

// Returns whether the text was recognised; the flag itself goes to *value, which is left alone on
// null or unknown text. Whole words are compared, so "YES" is true but "1 " is not recognised.
bool parse_flag(const char* text, bool* value) {
    if (text == nullptr) return false;
    static const char* const on[] = {"1", "true", "on", "yes"};
    static const char* const off[] = {"0", "false", "off", "no"};
    // Both tables are walked with one index, so they must keep four entries each.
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
    // An unset variable gives the fallback silently; one that is set but not recognised gives it
    // with a message.
    if (v == nullptr) return fallback;
    bool value = fallback;
    if (parse_flag(v, &value)) return value;
    const std::string line = std::string("quvcuda host runtime: ") + name + "=\"" + v +
                             "\" is not a boolean (1/0, true/false, on/off, yes/no, in any case): taken as " +
                             (fallback ? "on" : "off");
    quvcuda::message(quvcuda::message_kind::runtime, line.c_str());
    return fallback;
}

}  // namespace quvcuda::host
