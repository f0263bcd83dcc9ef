// SPDX-License-Identifier: Apache-2.0
// The device functions on the host backend: integer and bit intrinsics, rounded arithmetic
// and conversions, fast-math intrinsics (see quvcuda/host/intrinsics.hpp for where their host
// values differ from a GPU's), barriers, fences and atomics.
#pragma once

#include <quvcuda/host/device.hpp>
#include <quvcuda/host/intrinsics.hpp>
