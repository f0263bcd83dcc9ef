// SPDX-License-Identifier: Apache-2.0
// The driver API's header on the host backend, for sources that include it for the runtime's
// types: the host runtime and the driver's names of its handles. The driver API's functions
// (cuInit, cuMemAlloc, ...) do not exist here.
#pragma once

#include <quvcuda/host/runtime.hpp>

typedef cudaStream_t CUstream;
typedef cudaEvent_t CUevent;
typedef unsigned long long CUdeviceptr;
