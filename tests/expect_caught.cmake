# Runs one fault twin (see fault_twins.cmake) and succeeds only when the
# fault was caught at the expected place. MODE process_test: the program must
# abort with one of the expected assertion conditions (one a line) on
# standard error. MODE unit_test: the program must exit non-zero with the
# expected test failed.
file(READ ${EXPECTED_FILE} expected)
if(MODE STREQUAL process_test)
  file(REMOVE_RECURSE ${WORK_ROOT})
  file(MAKE_DIRECTORY ${WORK_ROOT})
  set(ENV{TALVERN_PROCESS_TEST_WORK_ROOT} ${WORK_ROOT})
  unset(ENV{TALVERN_PROCESS_TEST_TIMEOUT_MS})
endif()
execute_process(COMMAND ${PROGRAM} ${ARGUMENTS}
  RESULT_VARIABLE result OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(MODE STREQUAL process_test)
  # The driver aborted: what its cases left in the work root is ours to clear.
  file(REMOVE_RECURSE ${WORK_ROOT})
  file(STRINGS ${EXPECTED_FILE} conditions)
  set(at -1)
  foreach(condition IN LISTS conditions)
    set(wanted "Assertion `${condition}' failed")
    string(FIND "${err}" "${wanted}" at)
    if(NOT at EQUAL -1)
      break()
    endif()
  endforeach()
  if(NOT result STREQUAL "Subprocess aborted" OR at EQUAL -1)
    message(FATAL_ERROR "the fault was not caught where it must be.\n"
      "expected: abort with one of\n${expected}\ngot: status ${result}\n"
      "standard output:\n${out}\nstandard error:\n${err}")
  endif()
else()
  set(wanted "[  FAILED  ] ${expected} (")
  string(FIND "${out}" "${wanted}" at)
  if(result EQUAL 0 OR at EQUAL -1)
    message(FATAL_ERROR "the fault was not caught where it must be.\n"
      "expected: a failure of ${expected}\ngot: status ${result}\n${out}")
  endif()
endif()
message(STATUS "caught as expected: ${wanted}")
