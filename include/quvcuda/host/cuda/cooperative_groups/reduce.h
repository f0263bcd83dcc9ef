// Cooperative groups are not part of the host backend yet.
#pragma once

#error "cooperative groups (cooperative_groups/reduce.h) are not yet available on the quvcuda host backend"
