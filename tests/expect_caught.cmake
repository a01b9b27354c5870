# Runs a program with a planted fault (a fault twin, see fault_twins.cmake,
# or a platform model) and succeeds only when the fault was caught at the
# expected place. EXPECTED, or the file EXPECTED_FILE, names that place.
# MODE process_test: the program must abort on an expected "scenario:
# condition" (one a line): the assertion's condition text, in the scenario
# whose PASS line never came; or exit 0 without the PASS lines from that
# scenario on, at "scenario: PASS line lost". MODE unit_test: the program must
# exit non-zero with the expected test failed.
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

include(${CMAKE_CURRENT_LIST_DIR}/process_test_scenarios.cmake)
set(scenarios ${buh_normal_scenarios})

# Where the process test stopped, as "scenario: condition", or nothing. A run
# that exited 0 with PASS lines missing stopped at "scenario: PASS line lost".
function(stopping_place out err)
  set(place "")
  string(REGEX MATCHALL "PASS\n" passed "${out}")
  list(LENGTH passed count)
  list(LENGTH scenarios known)
  string(REGEX MATCH "Assertion `([^\n]*)' failed" assertion "${err}")
  if(NOT assertion AND result STREQUAL "0" AND count LESS known)
    list(GET scenarios ${count} scenario)
    set(place "${scenario}: PASS line lost")
  elseif(assertion)
    set(condition "${CMAKE_MATCH_1}")
    if(count LESS known)
      list(GET scenarios ${count} scenario)
      # A case's own lines must agree: its CASE_START was the last one.
      string(FIND "${err}" "${assertion}" at)
      string(SUBSTRING "${err}" 0 ${at} before)
      string(REGEX MATCHALL "CASE_START=[^ \n]*" started "${before}")
      list(POP_BACK started last)
      string(REPLACE "CASE_START=" "" last "${last}")
      string(REGEX MATCH "^[^ ]*" fixture "${scenario}")
      if(count LESS buh_normal_cases AND NOT last STREQUAL fixture)
        set(scenario "${scenario} (but the last case started was ${last})")
      endif()
      set(place "${scenario}: ${condition}")
    else()
      set(place "after every scenario: ${condition}")
    endif()
  endif()
  set(place "${place}" PARENT_SCOPE)
endfunction()

if(MODE STREQUAL process_test)
  foreach(attempt 1 2 3)
    run_once()
    stopping_place("${out}" "${err}")
    list(FIND conditions "${place}" found)
    set(caught FALSE)
    set(stopped FALSE)
    if(result STREQUAL "Subprocess aborted" OR place MATCHES ": PASS line lost$")
      set(stopped TRUE)
    endif()
    if(NOT found EQUAL -1 AND stopped)
      set(caught TRUE)
      set(wanted "${place}")
      break()
    endif()
    if(NOT result STREQUAL "Subprocess aborted" OR NOT place)
      break()
    endif()
    message(STATUS "attempt ${attempt}: stopped elsewhere, ${place}")
  endforeach()
  if(NOT caught)
    message(FATAL_ERROR "the fault was not caught where it must be.\n"
      "expected: abort at one of\n${EXPECTED}\ngot: status ${result}, at ${place}\n"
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
