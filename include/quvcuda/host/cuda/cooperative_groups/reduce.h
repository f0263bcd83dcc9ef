// SPDX-License-Identifier: Apache-2.0
// cg::reduce and its operators: on the host backend part of quvcuda/host/cooperative_groups.hpp.
#pragma once

#include <quvcuda/host/cooperative_groups.hpp>
