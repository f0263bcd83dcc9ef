// SPDX-License-Identifier: Apache-2.0
// Cooperative groups on the host backend: thread blocks, tiles with their collectives,
// cg::reduce and the grid's ranks (quvcuda/host/cooperative_groups.hpp says what is not
// provided: those uses fail to compile with a message naming them).
#pragma once

#include <quvcuda/host/cooperative_groups.hpp>
