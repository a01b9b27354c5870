# Runs a program with a planted fault (a fault twin, see fault_twins.cmake,
# or a platform model) and succeeds only when the fault was caught at the
# expected place. EXPECTED, or the file EXPECTED_FILE, names that place.
# MODE process_test: the program must abort with one of the expected
# assertion conditions (one a line) on standard error. MODE unit_test: the
# program must exit non-zero with the expected test failed.
#
# A process test stops at its first failed check. On a busy machine an
# earlier, timing-bound check can fail first (a case that the fault only
# shortened runs out of time); such a run says nothing about the check the
# twin is for, so it is run again, three times at most.
if(EXPECTED_FILE)
  file(READ ${EXPECTED_FILE} EXPECTED)
endif()
string(REPLACE "\n" ";" conditions "${EXPECTED}")

function(run_once)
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
  endif()
  set(result "${result}" PARENT_SCOPE)
  set(out "${out}" PARENT_SCOPE)
  set(err "${err}" PARENT_SCOPE)
endfunction()

if(MODE STREQUAL process_test)
  foreach(attempt 1 2 3)
    run_once()
    set(caught FALSE)
    foreach(condition IN LISTS conditions)
      set(wanted "Assertion `${condition}' failed")
      string(FIND "${err}" "${wanted}" at)
      if(NOT at EQUAL -1)
        set(caught TRUE)
        break()
      endif()
    endforeach()
    if(caught AND result STREQUAL "Subprocess aborted")
      break()
    endif()
    string(REGEX MATCH "Assertion `[^\n]*' failed" elsewhere "${err}")
    if(NOT result STREQUAL "Subprocess aborted" OR NOT elsewhere)
      break()
    endif()
    message(STATUS "attempt ${attempt}: stopped at another check, ${elsewhere}")
  endforeach()
  if(NOT caught OR NOT result STREQUAL "Subprocess aborted")
    message(FATAL_ERROR "the fault was not caught where it must be.\n"
      "expected: abort with one of\n${EXPECTED}\ngot: status ${result}\n"
      "standard output:\n${out}\nstandard error:\n${err}")
  endif()
else()
  run_once()
  set(wanted "[  FAILED  ] ${EXPECTED} (")
  string(FIND "${out}" "${wanted}" at)
  if(result EQUAL 0 OR at EQUAL -1)
    message(FATAL_ERROR "the fault was not caught where it must be.\n"
      "expected: a failure of ${EXPECTED}\ngot: status ${result}\n${out}")
  endif()
endif()
message(STATUS "caught as expected: ${wanted}")
