// SPDX-License-Identifier: Apache-2.0
#include <quvcuda/cuvect4.hpp>
