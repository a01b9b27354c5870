# Runs the process test PROGRAM (ARGUMENTS: --production-timeout or none)
# and passes only when it exits 0 having printed every PASS line of its
# sequence, in order and nothing else on standard output: a run whose result
# lines vanished has not passed, whatever its status says.

cmake_policy(VERSION 3.25)
include(${CMAKE_CURRENT_LIST_DIR}/process_test_scenarios.cmake)

set(sequence normal)
if(ARGUMENTS STREQUAL "--production-timeout")
  set(sequence production)
endif()
execute_process(COMMAND ${PROGRAM} ${ARGUMENTS}
  RESULT_VARIABLE result OUTPUT_VARIABLE out ERROR_VARIABLE err)

string(REGEX REPLACE "\n$" "" lines "${out}")
string(REPLACE ";" "\\;" lines "${lines}")
string(REPLACE "\n" ";" lines "${lines}")
list(LENGTH lines got)
list(LENGTH buh_${sequence}_scenarios wanted)
set(fault "")
if(NOT result STREQUAL "0")
  set(fault "status ${result}")
elseif(NOT out MATCHES "\n$" OR NOT got EQUAL wanted)
  set(fault "${got} lines on standard output, not ${wanted} PASS lines")
else()
  math(EXPR last "${wanted} - 1")
  foreach(index RANGE ${last})
    buh_pass_line(pattern ${sequence} ${index})
    list(GET lines ${index} line)
    if(NOT line MATCHES "${pattern}")
      list(GET buh_${sequence}_scenarios ${index} scenario)
      set(fault "line ${index} is not the PASS line of ${scenario}: ${line}")
      break()
    endif()
  endforeach()
endif()
if(fault)
  message(FATAL_ERROR "the process test did not pass: ${fault}\n"
    "standard output:\n${out}\nstandard error:\n${err}")
endif()
message(STATUS "${wanted} PASS lines, status 0:\n${out}")
