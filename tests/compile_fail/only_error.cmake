# SPDX-License-Identifier: Apache-2.0
# Builds TARGET in BUILD_DIR (CONFIG) and passes when the build fails with exactly one line
# of the compiler's output containing "error" and that line matching EXPECTED: the refusal
# is the first error the user reads, and the only one.
execute_process(COMMAND ${CMAKE_COMMAND} --build ${BUILD_DIR} --target ${TARGET} --config ${CONFIG}
                OUTPUT_VARIABLE out ERROR_VARIABLE err RESULT_VARIABLE rc)
string(APPEND out "${err}")
if(rc EQUAL 0)
  message(FATAL_ERROR "${TARGET} compiled")
endif()
string(REPLACE ";" "," out "${out}")
string(REPLACE "\n" ";" lines "${out}")
set(errors "")
foreach(line IN LISTS lines)
  # The compiler's error lines: "file:line:col: error: ..." (GCC, Clang) or
  # "file(line): error: ..." (nvcc).
  if(line MATCHES "[:)] (fatal )?error[: ]")
    list(APPEND errors "${line}")
  endif()
endforeach()
list(LENGTH errors n)
if(NOT n EQUAL 1)
  message(FATAL_ERROR "${TARGET}: ${n} error lines, expected one:\n${out}")
endif()
if(NOT errors MATCHES "${EXPECTED}")
  message(FATAL_ERROR "${TARGET}: the error line does not match '${EXPECTED}':\n${errors}")
endif()
