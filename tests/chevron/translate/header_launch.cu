// SPDX-License-Identifier: Apache-2.0
// A launch in an included header: the translator rewrites only the file it is given.
#include "header_launch.cuh"
int main() {}
