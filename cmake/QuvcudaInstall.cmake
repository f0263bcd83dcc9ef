# SPDX-License-Identifier: Apache-2.0
# Install rules and the CMake package: find_package(quvcuda) gives quvcuda::quvcuda.
include(CMakePackageConfigHelpers)
install(TARGETS quvcuda EXPORT quvcudaTargets
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(TARGETS vazereza2 RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
if(TARGET quvcc)
  install(TARGETS quvcc EXPORT quvcudaTargets RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
endif()
install(DIRECTORY include/quvcuda DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(FILES ${PROJECT_BINARY_DIR}/include/quvcuda/config.hpp DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/quvcuda)
install(EXPORT quvcudaTargets NAMESPACE quvcuda:: DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/quvcuda)
configure_package_config_file(cmake/quvcudaConfig.cmake.in
  ${PROJECT_BINARY_DIR}/quvcudaConfig.cmake
  INSTALL_DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/quvcuda)
write_basic_package_version_file(${PROJECT_BINARY_DIR}/quvcudaConfigVersion.cmake COMPATIBILITY SameMinorVersion)
install(FILES ${PROJECT_BINARY_DIR}/quvcudaConfig.cmake ${PROJECT_BINARY_DIR}/quvcudaConfigVersion.cmake
  ${PROJECT_SOURCE_DIR}/cmake/QuvcudaCudaSources.cmake DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/quvcuda)

# pkg-config: quvcuda.pc, relative to its own folder so that an extracted archive works
# where it lands.
file(RELATIVE_PATH QUVCUDA_PC_PREFIX_FROM_PCDIR "/prefix/${CMAKE_INSTALL_LIBDIR}/pkgconfig" "/prefix")
string(REGEX REPLACE "/$" "" QUVCUDA_PC_PREFIX_FROM_PCDIR "${QUVCUDA_PC_PREFIX_FROM_PCDIR}")
if(QUVCUDA_BACKEND STREQUAL "host")
  set(QUVCUDA_PC_CFLAGS "-I\${includedir}/quvcuda/host/cuda -I\${includedir} -DQUVCUDA_HOST_BACKEND=1 -ffp-contract=off -fopenmp")
  if(QUVCUDA_HAVE_STACK_CLASH_PROTECTION)
    string(APPEND QUVCUDA_PC_CFLAGS " -fstack-clash-protection")
  endif()
  set(QUVCUDA_PC_LIBS "-fopenmp -pthread")
else()
  # Host compilers: .cpp files with the value types and the library's host functions.
  set(QUVCUDA_PC_CFLAGS "-I\${includedir} -ffp-contract=off")
  foreach(dir IN LISTS CUDAToolkit_INCLUDE_DIRS)
    string(APPEND QUVCUDA_PC_CFLAGS " -I${dir}")
  endforeach()
  set(QUVCUDA_PC_LIBS "-L${CUDAToolkit_LIBRARY_DIR} -lcudart")
endif()
configure_file(cmake/quvcuda.pc.in ${PROJECT_BINARY_DIR}/quvcuda.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/quvcuda.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
include(QuvcudaPackage)
if(QUVCUDA_INITCHECK)
  install(FILES ${PROJECT_SOURCE_DIR}/cmake/QuvcudaInitcheck.cmake ${PROJECT_SOURCE_DIR}/cmake/initcheck.supp
    DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/quvcuda)
endif()
