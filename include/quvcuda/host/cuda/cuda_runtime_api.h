// SPDX-License-Identifier: Apache-2.0
// The runtime API of the host backend (quvcuda's CPU runtime; see cuda_runtime.h).
#pragma once

#include <quvcuda/host/runtime.hpp>
