// SPDX-License-Identifier: Apache-2.0
// A launch written in the body of a macro: the translator cannot rewrite it.
__global__ void touch(int* p) { *p = 1; }
#define TOUCH(p) touch<<<1, 1>>>(p)

void f(int* p) {
    TOUCH(p);
}
