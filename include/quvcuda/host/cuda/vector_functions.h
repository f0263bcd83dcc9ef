// SPDX-License-Identifier: Apache-2.0
// make_char1 .. make_double4 on the host backend.
#pragma once

#include <quvcuda/host/vector_types.hpp>
