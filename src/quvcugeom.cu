// SPDX-License-Identifier: Apache-2.0
// This unit holds only its own copy of the library constants.
#include <quvcuda/common.hpp>
