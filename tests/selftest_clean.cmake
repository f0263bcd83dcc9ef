# SPDX-License-Identifier: Apache-2.0
# Runs the self-test report program in a fresh working folder without test_scripts/: it must
# make the folder, write the random-fill self-test's file, end with its verdict line and
# exit with status 0.
file(REMOVE_RECURSE "${WORKDIR}")
file(MAKE_DIRECTORY "${WORKDIR}")
execute_process(COMMAND "${PROGRAM}" WORKING_DIRECTORY "${WORKDIR}" RESULT_VARIABLE rc OUTPUT_VARIABLE out)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "exit status ${rc}:\n${out}")
endif()
if(NOT out MATCHES "\n== all [0-9]+ self-tests ran, no runtime error reported ==\n$")
  message(FATAL_ERROR "no verdict as the last line:\n${out}")
endif()
if(NOT EXISTS "${WORKDIR}/test_scripts/test_dbuff_rand_dpr32.bin")
  message(FATAL_ERROR "the random-fill self-test's file was not written")
endif()
file(REMOVE_RECURSE "${WORKDIR}")
message(STATUS "folder made, file written, verdict printed")
