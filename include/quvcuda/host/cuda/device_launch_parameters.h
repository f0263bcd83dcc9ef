// SPDX-License-Identifier: Apache-2.0
// threadIdx, blockIdx, blockDim, gridDim and warpSize on the host backend.
#pragma once

#include <quvcuda/host/device.hpp>
