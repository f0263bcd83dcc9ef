// SPDX-License-Identifier: Apache-2.0
// The CUDA runtime on the host backend: quvcuda's CPU runtime, the built-in vector types and
// device functions, and quvcuda::launch. This folder (include/quvcuda/host/cuda) comes before
// the toolkit's on the include path of every target that links quvcuda::quvcuda on the host
// backend, so that a CUDA source built as C++ finds these headers under the toolkit's names.
#pragma once

#include <quvcuda/platform.hpp>
// The toolkit's global integer and floating-point min and max.
#include <quvcuda/host/global_minmax.hpp>
