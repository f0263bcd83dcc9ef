// SPDX-License-Identifier: Apache-2.0
// Not provided by the host backend: a source that includes this header stops here with a
// message naming it, instead of reaching the toolkit's header of the same name.
// quvcuda: refuses on purpose
#pragma once

#error "half precision (__half, cuda_fp16.h) is not available on the quvcuda host backend"
