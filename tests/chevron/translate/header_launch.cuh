// SPDX-License-Identifier: Apache-2.0
#pragma once
__global__ void touch(int* p) { *p = 1; }
inline void touch_it(int* p) { touch<<<1, 1>>>(p); }
