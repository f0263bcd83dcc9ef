# cmake -DQUVCC=<quvcc> -DSOURCES=<tests/chevron> -DWORKDIR=<dir> -P driver.cmake
# Builds programs with quvcc from the command line, as a Makefile would, and runs them.
file(REMOVE_RECURSE "${WORKDIR}")
file(MAKE_DIRECTORY "${WORKDIR}")
function(step)
  execute_process(COMMAND ${ARGN} WORKING_DIRECTORY "${WORKDIR}" RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    string(JOIN " " cmd ${ARGN})
    message(FATAL_ERROR "failed (${rc}): ${cmd}\n${out}${err}")
  endif()
  set(step_output "${out}${err}" PARENT_SCOPE)
endfunction()

# Objects first, with the flags a GPU build passes; the dependency file names the .cu file
# and the header it includes, not the translation in a temporary directory.
step("${QUVCC}" -c "${SOURCES}/header.cu" -o header.o -arch=sm_75 -rdc=true --use_fast_math
  --expt-relaxed-constexpr -Xcompiler -Wall,-Wextra -O2 -MD -MP)
file(READ "${WORKDIR}/header.d" deps)
if(NOT deps MATCHES "^header.o:" OR NOT deps MATCHES "chevron/header.cu" OR NOT deps MATCHES "chevron/x.cuh"
   OR deps MATCHES "quvcc-")
  message(FATAL_ERROR "header.d does not list header.cu and x.cuh for header.o:\n${deps}")
endif()
step("${QUVCC}" header.o -o header_app -lcudart)
step("${WORKDIR}/header_app")

# A .cu and a .cpp file compiled and linked in one call.
step("${QUVCC}" -gencode arch=compute_75,code=sm_75 "${SOURCES}/driver/doubling.cu" "${SOURCES}/driver/main.cpp"
  -o doubling)
step("${WORKDIR}/doubling")
if(NOT step_output STREQUAL "1000 of 1000 doubled\n")
  message(FATAL_ERROR "doubling printed: ${step_output}")
endif()

# The host compiler's messages name the .cu file and its own line numbers, after rewrites
# that span lines (the error is hidden from the translator's parse, which is in clang's
# CUDA mode, so that the host compiler reports it).
file(WRITE "${WORKDIR}/lines.cu" [=[
__global__ void k(float* p) {
    extern __shared__
        float s[];
    p[0] = s[0];
}
void f(float* d) {
    k<<<1,
        32,
        4>>>(d);
#ifndef __CUDA__
    int wrong = "line 11";
#endif
}
]=])
execute_process(COMMAND "${QUVCC}" -c lines.cu -o lines.o RESULT_VARIABLE rc ERROR_VARIABLE err
  WORKING_DIRECTORY "${WORKDIR}")
if(rc EQUAL 0 OR NOT err MATCHES "lines.cu:11:[0-9]+: error: ")
  message(FATAL_ERROR "the error of lines.cu line 11 is reported as:\n${err}")
endif()

# An option nothing knows is refused by name.
execute_process(COMMAND "${QUVCC}" --no-such-option "${SOURCES}/basic.cu" RESULT_VARIABLE rc ERROR_VARIABLE err
  WORKING_DIRECTORY "${WORKDIR}")
if(rc EQUAL 0 OR NOT err MATCHES "unknown option --no-such-option")
  message(FATAL_ERROR "quvcc took an unknown option (${rc}): ${err}")
endif()
