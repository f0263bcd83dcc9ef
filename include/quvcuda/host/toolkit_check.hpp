// SPDX-License-Identifier: Apache-2.0
// Stops a host-backend build that has already read the CUDA toolkit's own runtime headers:
// their declarations would collide with this runtime's, with many errors that name neither.
// The usual cause is an include path that finds the toolkit's folder before quvcuda's
// include/quvcuda/host/cuda, whose headers of the same names forward to the host runtime.
#pragma once

#if defined(__CUDA_RUNTIME_H__) || defined(__CUDA_RUNTIME_API_H__) || defined(CUDART_VERSION) || \
    defined(__VECTOR_TYPES_H__) || defined(__DRIVER_TYPES_H__) || defined(__DEVICE_LAUNCH_PARAMETERS_H__)
#error "the CUDA toolkit's runtime headers (cuda_runtime.h, vector_types.h, ...) were included in a quvcuda host-backend build; put quvcuda's include/quvcuda/host/cuda before the toolkit's include directory on the include path (linking quvcuda::quvcuda does so), or build with QUVCUDA_BACKEND=cuda"
#endif
