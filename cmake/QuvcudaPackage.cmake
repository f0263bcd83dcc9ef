# SPDX-License-Identifier: Apache-2.0
# CPack: `cpack -G TGZ` and `cpack -G DEB` in a build folder pack what `cmake --install`
# installs (headers, the static library, the CMake package, quvcuda.pc, the self-test and,
# when built, quvcc). The archive unpacks anywhere (the CMake package and quvcuda.pc find
# their files relative to themselves); the .deb installs under /usr.
set(QUVCUDA_PACKAGE_CONTACT "quvcuda maintainers <maintainers@users.noreply.c-seed-62b5d3e4.example>" CACHE STRING
  "Maintainer of the binary packages that cpack makes (Debian Maintainer field)")
set(CPACK_PACKAGE_NAME quvcuda)
set(CPACK_PACKAGE_VENDOR "quvcuda maintainers")
set(CPACK_PACKAGE_CONTACT "${QUVCUDA_PACKAGE_CONTACT}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${PROJECT_DESCRIPTION}")
set(CPACK_PACKAGE_DESCRIPTION "Mirrored and ragged device arrays, device buffer reductions and random fills, \
generators and hashes, complex numbers and small vectors and matrices for C++ and CUDA C++, \
built for the ${QUVCUDA_BACKEND} backend.")
set(CPACK_RESOURCE_FILE_LICENSE "${PROJECT_SOURCE_DIR}/LICENSE")
set(CPACK_PACKAGE_FILE_NAME "quvcuda-${PROJECT_VERSION}-${QUVCUDA_BACKEND}-${CMAKE_SYSTEM_NAME}-${CMAKE_SYSTEM_PROCESSOR}")
set(CPACK_GENERATOR TGZ)
set(CPACK_SOURCE_GENERATOR "")
install(FILES LICENSE CHANGELOG.md README.md DESTINATION ${CMAKE_INSTALL_DOCDIR})

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION libdevel)  # the licence: /usr/share/doc/quvcuda/LICENSE
# The static library's own needs (a user's program links them): OpenMP's runtime on the host
# backend; the CUDA toolkit's runtime library comes with the toolkit, which Debian does not
# package under one name, so a cuda package names none. The installed programs' shared
# libraries (the C++ runtime, libclang for quvcc) come from dpkg-shlibdeps where it exists
# (Debian's dpkg-dev).
if(QUVCUDA_BACKEND STREQUAL "host")
  set(CPACK_DEBIAN_PACKAGE_DEPENDS "libgomp1")
  set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "g++ (>= 12) | clang (>= 14), pkgconf | pkg-config")
else()
  set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "g++ (>= 12), pkgconf | pkg-config")
endif()
find_program(QUVCUDA_DPKG_SHLIBDEPS dpkg-shlibdeps)
mark_as_advanced(QUVCUDA_DPKG_SHLIBDEPS)
if(QUVCUDA_DPKG_SHLIBDEPS)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
endif()
include(CPack)
