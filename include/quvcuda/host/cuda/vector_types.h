// SPDX-License-Identifier: Apache-2.0
// The built-in vector types (char1 .. double4, uint3, dim3) on the host backend.
#pragma once

#include <quvcuda/host/vector_types.hpp>
