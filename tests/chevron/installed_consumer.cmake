# SPDX-License-Identifier: Apache-2.0
# cmake -DBUILD_DIR=<build> -DSOURCES=<tests/chevron> -DWORKDIR=<dir> -DGENERATOR=<g> -DCXX=<c++>
#       [-DSANITIZE=<flags>] -P installed_consumer.cmake
# Installs the build, builds the consumer project against it and runs its programs, then
# builds one program with the installed quvcc.
file(REMOVE_RECURSE "${WORKDIR}")
function(step)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    string(JOIN " " cmd ${ARGN})
    message(FATAL_ERROR "failed (${rc}): ${cmd}\n${out}${err}")
  endif()
  set(step_output "${out}${err}" PARENT_SCOPE)
endfunction()
set(prefix "${WORKDIR}/prefix")
step("${CMAKE_COMMAND}" --install "${BUILD_DIR}" --prefix "${prefix}")
step("${CMAKE_COMMAND}" -S "${SOURCES}/consumer" -B "${WORKDIR}/build" -G "${GENERATOR}"
  "-DCMAKE_PREFIX_PATH=${prefix}" "-DCMAKE_CXX_COMPILER=${CXX}" "-DCHEVRON_SOURCES=${SOURCES}"
  "-DCMAKE_CXX_FLAGS=${SANITIZE}" "-DCMAKE_EXE_LINKER_FLAGS=${SANITIZE}")
step("${CMAKE_COMMAND}" --build "${WORKDIR}/build")
foreach(program reduce header)
  step("${WORKDIR}/build/${program}")
endforeach()
# The installed quvcc compiles against the installed headers and library.
step("${prefix}/bin/quvcc" -v "${SOURCES}/streams.cu" -o "${WORKDIR}/streams")
if(NOT step_output MATCHES "-I${prefix}/include" OR NOT step_output MATCHES "${prefix}/lib[^ ]*/libquvcuda.a")
  message(FATAL_ERROR "the installed quvcc does not use the installed library:\n${step_output}")
endif()
step("${WORKDIR}/streams")
