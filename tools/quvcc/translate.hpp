// SPDX-License-Identifier: Apache-2.0
// quvcc's translation step: a CUDA source file, parsed by clang, rewritten into C++ for the
// host backend (see quvcuda/host/chevron.hpp for what the rewrites become).
#pragma once

#include <string>
#include <vector>

namespace quvcc {

struct translation {
    bool ok = false;
    std::string text;                   // the C++ file, when ok
    std::vector<std::string> included;  // every file the parse read (for a depfile)
    std::string messages;               // clang's errors and the translator's own, one a line
};

// Translates `input`. `parse_args` are the compiler flags that shape the parse (-I, -D, -U,
// -isystem, -iquote, -include, -std=...), given to clang after the translator's own.
translation translate(const std::string& input, const std::vector<std::string>& parse_args);

}  // namespace quvcc
