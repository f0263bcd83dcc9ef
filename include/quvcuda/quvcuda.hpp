// SPDX-License-Identifier: Apache-2.0
// Umbrella header: every family of the library.
#pragma once

#include <quvcuda/common.hpp>
#include <quvcuda/messages.hpp>
#include <quvcuda/quvcu_cudafunctions.hpp>
#include <quvcuda/quvcumath.hpp>
#include <quvcuda/quvcu_random.hpp>
#include <quvcuda/quvcuarray.hpp>
#include <quvcuda/quvcuarray_dops.hpp>
#include <quvcuda/device_buffer.hpp>
#include <quvcuda/quvcurarray.hpp>
#include <quvcuda/quvcu_comp128.hpp>
#include <quvcuda/quvcu_comp64.hpp>
#include <quvcuda/cuvect2.hpp>
#include <quvcuda/cuvect2f.hpp>
#include <quvcuda/cuvect3.hpp>
#include <quvcuda/cuvect3f.hpp>
#include <quvcuda/cuvect4.hpp>
#include <quvcuda/cuvect4f.hpp>
