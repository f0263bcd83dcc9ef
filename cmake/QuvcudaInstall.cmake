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
if(QUVCUDA_INITCHECK)
  install(FILES ${PROJECT_SOURCE_DIR}/cmake/QuvcudaInitcheck.cmake ${PROJECT_SOURCE_DIR}/cmake/initcheck.supp
    DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/quvcuda)
endif()
