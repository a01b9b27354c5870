# The process test on the host: a work root in the build tree, since the
# program's default belongs to a device. Each run passes only with status 0
# and every PASS line of its sequence (tests/process_test_passes.cmake).
set(BUH_WORK_ROOT ${CMAKE_CURRENT_BINARY_DIR}/work)
file(MAKE_DIRECTORY ${BUH_WORK_ROOT})

# buh_process_test_run(NAME TARGET [ARGUMENTS...]): the test NAME, which runs
# the process test TARGET.
function(buh_process_test_run name target)
  add_test(NAME ${name} COMMAND ${CMAKE_COMMAND} -DPROGRAM=$<TARGET_FILE:${target}>
    "-DARGUMENTS=${ARGN}" -P ${CMAKE_CURRENT_SOURCE_DIR}/tests/process_test_passes.cmake)
endfunction()

buh_process_test_run(process_test business_uid_holder_process_test)
buh_process_test_run(process_test_timeout_1000 business_uid_holder_process_test)
set_tests_properties(process_test PROPERTIES
  ENVIRONMENT "TALVERN_PROCESS_TEST_WORK_ROOT=${BUH_WORK_ROOT}" TIMEOUT 120)
set_tests_properties(process_test_timeout_1000 PROPERTIES
  ENVIRONMENT "TALVERN_PROCESS_TEST_WORK_ROOT=${BUH_WORK_ROOT};TALVERN_PROCESS_TEST_TIMEOUT_MS=1000"
  TIMEOUT 120)

buh_process_test_run(process_test_production_timeout business_uid_holder_process_test
  --production-timeout)
set_tests_properties(process_test_production_timeout PROPERTIES
  ENVIRONMENT "TALVERN_PROCESS_TEST_WORK_ROOT=${BUH_WORK_ROOT}" TIMEOUT 180 LABELS long
  COST 1000)

# Standard output as a slow console under the storm (tests/slow_console.cpp):
# every PASS line must still come.
add_executable(business_uid_holder_process_test_slow_console
  $<TARGET_OBJECTS:buh_process_test_objects> tests/slow_console.cpp)
target_link_libraries(business_uid_holder_process_test_slow_console PRIVATE business_uid_holder)
buh_warnings(business_uid_holder_process_test_slow_console)
buh_process_test_run(process_test_slow_console business_uid_holder_process_test_slow_console)
set_tests_properties(process_test_slow_console PROPERTIES
  ENVIRONMENT "TALVERN_PROCESS_TEST_WORK_ROOT=${BUH_WORK_ROOT}/slow-console" TIMEOUT 120)
file(MAKE_DIRECTORY ${BUH_WORK_ROOT}/slow-console)

# The Android build's dynamic-section edit and audit, proven on programs of
# every ABI that clang and lld build here in the NDK's shape, one more for
# each rule of the audit (tests/loader_edit_test.py). The programs are built
# once, by the first test.
if(NOT CMAKE_CROSSCOMPILING)
  find_package(Python3 COMPONENTS Interpreter)
  set(python Python3::Interpreter)
  if(NOT Python3_Interpreter_FOUND)
    set(python sh -c "echo 'loader_edit_test.py: python3 not found (Debian: python3)' >&2; exit 1"
      --)
  endif()
  set(programs ${CMAKE_CURRENT_BINARY_DIR}/loader-edit)
  set(script ${CMAKE_CURRENT_SOURCE_DIR}/tests/loader_edit_test.py)
  add_test(NAME loader_edit_build COMMAND ${python} ${script} --build ${programs})
  set_tests_properties(loader_edit_build PROPERTIES FIXTURES_SETUP loader_edit
    LABELS loader-edit)
  foreach(check Edit Audit Pages BadInput Twins SystemStage)
    add_test(NAME loader_edit_${check} COMMAND ${python} ${script} ${programs} ${check})
    set_tests_properties(loader_edit_${check} PROPERTIES FIXTURES_REQUIRED loader_edit
      LABELS loader-edit TIMEOUT 120)
  endforeach()

  # The harness's judgements on recorded consoles (tests/harness_test.py),
  # under pytest, the engine that runs the guests.
  set(pytest sh -c "echo 'harness_test.py: no python3 with pytest (Debian: python3-pytest)' >&2; exit 1"
    --)
  foreach(candidate ${Python3_EXECUTABLE} /usr/bin/python3)
    execute_process(COMMAND ${candidate} -c "import pytest" RESULT_VARIABLE no_pytest
      OUTPUT_QUIET ERROR_QUIET)
    if(no_pytest EQUAL 0)
      set(pytest ${candidate} -m pytest)
      break()
    endif()
  endforeach()
  add_test(NAME harness_judgements COMMAND ${pytest} -q -p no:cacheprovider
    ${CMAKE_CURRENT_SOURCE_DIR}/tests/harness_test.py)
  # Each planted rule runs this file again on its copy: several minutes beside
  # four busy loops on 2 cores.
  set_tests_properties(harness_judgements PROPERTIES LABELS harness TIMEOUT 1500)
endif()

# A cross build finds no GoogleTest for its target; it builds one from
# sources: GTEST_SOURCE_DIR in the cross presets, by default those that
# Debian's googletest package ships.
set(BUH_GTEST_SOURCE_DIR "" CACHE PATH "GoogleTest sources to build instead of find_package")
set(buh_gtest_sources "${BUH_GTEST_SOURCE_DIR}")
if(NOT buh_gtest_sources AND CMAKE_CROSSCOMPILING)
  set(buh_gtest_sources /usr/src/googletest/googletest)
endif()
if(buh_gtest_sources AND EXISTS ${buh_gtest_sources}/CMakeLists.txt)
  add_subdirectory(${buh_gtest_sources} googletest EXCLUDE_FROM_ALL)
  set(GTest_FOUND TRUE)
elseif(CMAKE_CROSSCOMPILING)
  message(STATUS "no GoogleTest sources at ${buh_gtest_sources}: unit tests are not built")
else()
  find_package(GTest)
endif()
if(GTest_FOUND)
  # Compiled once: the fault twins link the same objects to broken runners.
  add_library(buh_unit_test_objects OBJECT tests/package_manager_test.cpp tests/child_helpers.cpp
    tests/pipe_birth.cpp tests/runner_waits.cpp)
  target_include_directories(buh_unit_test_objects PRIVATE ${CMAKE_CURRENT_SOURCE_DIR})
  target_link_libraries(buh_unit_test_objects PRIVATE GTest::gtest)
  buh_warnings(buh_unit_test_objects)
  # Every unit-test binary links these wraps: tests/pipe_birth.cpp and
  # tests/runner_waits.cpp.
  set(BUH_UNIT_TEST_WRAPS -Wl,--wrap=pipe -Wl,--wrap=pipe2 -Wl,--wrap=waitid -Wl,--wrap=poll
    -Wl,--wrap=nanosleep -Wl,--wrap=clock_gettime -Wl,--wrap=fork -Wl,--wrap=kill)
  add_executable(package_manager_test $<TARGET_OBJECTS:buh_unit_test_objects>
    tests/platform_native.cpp)
  target_link_libraries(package_manager_test PRIVATE business_uid_holder GTest::gtest)
  target_link_options(package_manager_test PRIVATE ${BUH_UNIT_TEST_WRAPS})
  buh_warnings(package_manager_test)
  add_test(NAME package_manager_test COMMAND package_manager_test)
  # The same suite without process descriptors, as on kernels before 5.3 and
  # Android builds before platform 31.
  add_test(NAME package_manager_test_slices COMMAND package_manager_test --slices-only)
  set_tests_properties(package_manager_test package_manager_test_slices PROPERTIES TIMEOUT 300)

  add_executable(process_test_cli_test tests/process_test_cli_test.cpp tests/child_helpers.cpp)
  target_link_libraries(process_test_cli_test PRIVATE GTest::gtest)
  buh_warnings(process_test_cli_test)
  target_compile_definitions(process_test_cli_test PRIVATE
    PROCESS_TEST_PATH="$<TARGET_FILE:business_uid_holder_process_test>")
  add_dependencies(process_test_cli_test business_uid_holder_process_test)
  add_test(NAME process_test_cli_test COMMAND process_test_cli_test)
  set_tests_properties(process_test_cli_test PROPERTIES TIMEOUT 120)
else()
  message(STATUS "GoogleTest not found: unit tests are not built")
endif()

add_executable(package_manager_soak soak/package_manager_soak.cpp tests/child_helpers.cpp)
target_link_libraries(package_manager_soak PRIVATE business_uid_holder)
target_include_directories(package_manager_soak PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/tests)
buh_warnings(package_manager_soak)
add_test(NAME package_manager_soak COMMAND package_manager_soak 2000)
# The two slow tests start first, so that a parallel run ends with them.
set_tests_properties(package_manager_soak PROPERTIES TIMEOUT 300 LABELS soak COST 900)

include(${CMAKE_CURRENT_LIST_DIR}/platform_models.cmake)
include(${CMAKE_CURRENT_LIST_DIR}/fault_twins.cmake)

# 64-bit ARM Linux: the process test linked for 4 KB pages, which a kernel
# with 16 KB pages must refuse to start where the real one runs
# (scripts/arm-qemu-test --arm64). By lld, as the NDK links: a later
# segment then lies 4 KB past its file offset, which 16 KB pages cannot map.
# GNU ld would keep such segments 64 KB apart, which they can.
if(CMAKE_CROSSCOMPILING AND NOT ANDROID AND CMAKE_SYSTEM_PROCESSOR STREQUAL "aarch64")
  add_executable(business_uid_holder_process_test_4k_pages
    $<TARGET_OBJECTS:buh_process_test_objects>)
  target_link_libraries(business_uid_holder_process_test_4k_pages PRIVATE business_uid_holder)
  target_link_options(business_uid_holder_process_test_4k_pages PRIVATE
    -fuse-ld=lld -Wl,-z,max-page-size=4096)
endif()
