# SPDX-License-Identifier: Apache-2.0
# The initialisation check's command (QUVCUDA_INITCHECK): QUVCUDA_INITCHECK_COMMAND runs the
# program that follows it under Valgrind's memcheck with the options the check needs: quiet
# (reports only), exit status 97 after any report, the origin of each undefined value, a
# program's own operator new left alone, and the library's suppressions (initcheck.supp next
# to this file). set(CMAKE_CROSSCOMPILING_EMULATOR ${QUVCUDA_INITCHECK_COMMAND}) before
# add_test() runs every test of a target through it.
find_program(QUVCUDA_VALGRIND valgrind)
if(NOT QUVCUDA_VALGRIND)
  message(FATAL_ERROR "the initialisation check needs valgrind (Debian: valgrind)")
endif()
set(QUVCUDA_INITCHECK_COMMAND ${CMAKE_COMMAND} -E env OMP_WAIT_POLICY=passive ${QUVCUDA_VALGRIND}
  --tool=memcheck -q --error-exitcode=97 --track-origins=yes --num-callers=40
  --soname-synonyms=somalloc=nouserintercepts --suppressions=${CMAKE_CURRENT_LIST_DIR}/initcheck.supp)
