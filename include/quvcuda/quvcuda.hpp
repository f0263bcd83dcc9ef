// Umbrella header: every family of the library.
#pragma once

#include <quvcuda/common.hpp>
#include <quvcuda/quvcu_cudafunctions.hpp>
#include <quvcuda/quvcumath.hpp>
