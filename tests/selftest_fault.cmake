# SPDX-License-Identifier: Apache-2.0
# Runs the self-test report program with a fault armed through QUVCUDA_SELFTEST_FAIL (set by
# the test) in a fresh working folder. It must print the error line given in EXPECT, leave
# no array file behind and exit with a non-zero status.
file(REMOVE_RECURSE "${WORKDIR}")
file(MAKE_DIRECTORY "${WORKDIR}/test_scripts")
execute_process(COMMAND "${PROGRAM}" WORKING_DIRECTORY "${WORKDIR}" RESULT_VARIABLE rc OUTPUT_VARIABLE out)
if(rc EQUAL 0)
  message(FATAL_ERROR "exit status 0 although a runtime error was reported:\n${out}")
endif()
string(FIND "${out}" "${EXPECT}" at)
if(at EQUAL -1)
  message(FATAL_ERROR "no line '${EXPECT}' in:\n${out}")
endif()
if(EXISTS "${WORKDIR}/test_scripts/test_dbuff_rand_dpr32.bin")
  message(FATAL_ERROR "the random-fill self-test left its file after a failure")
endif()
file(REMOVE_RECURSE "${WORKDIR}")
message(STATUS "exit status ${rc}, error line printed, no file")
