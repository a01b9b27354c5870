# Platform models: where Android's C library behaves differently from glibc
# for this code, rebuilt on glibc by link-time wraps (one source file a
# model, whose comment names the library file and release tag it follows).
# Each model links the unit tests and the process test as they would run on
# those Android versions; its tests carry the label `platform`.

# One row: the model's name, the Android versions it stands for (for the
# reader), the C library functions it replaces and its source. The sources
# and wraps are also kept by name, for the fault twins that pair a broken
# runner with a model.
function(buh_platform_model name versions wraps source)
  set(options "")
  foreach(function IN LISTS wraps)
    list(APPEND options -Wl,--wrap=${function})
  endforeach()
  set_property(GLOBAL PROPERTY BUH_MODEL_${name}_SOURCE ${CMAKE_CURRENT_SOURCE_DIR}/${source})
  set_property(GLOBAL PROPERTY BUH_MODEL_${name}_WRAPS "${options}")
  # On Android the library itself is there to test against.
  if(ANDROID)
    return()
  endif()

  set(process_test business_uid_holder_process_test_${name})
  add_executable(${process_test} $<TARGET_OBJECTS:buh_process_test_objects> ${source})
  target_link_libraries(${process_test} PRIVATE business_uid_holder)
  target_link_options(${process_test} PRIVATE ${options})
  buh_warnings(${process_test})
  set(unit_test package_manager_test_${name})
  if(GTest_FOUND)
    add_executable(${unit_test} $<TARGET_OBJECTS:buh_unit_test_objects> ${source})
    target_link_libraries(${unit_test} PRIVATE business_uid_holder GTest::gtest)
    target_link_options(${unit_test} PRIVATE ${BUH_UNIT_TEST_WRAPS} ${options})
    buh_warnings(${unit_test})
  endif()
  # A cross build only builds them: scripts/arm-qemu-test runs them.
  if(CMAKE_CROSSCOMPILING)
    return()
  endif()

  set(root ${BUH_WORK_ROOT}/${name})
  file(MAKE_DIRECTORY ${root})
  buh_process_test_run(platform_${name}_process_test ${process_test})
  set_tests_properties(platform_${name}_process_test PROPERTIES LABELS platform TIMEOUT 120
    ENVIRONMENT "TALVERN_PROCESS_TEST_WORK_ROOT=${root}")
  if(NOT GTest_FOUND)
    return()
  endif()
  # Platform 19 has no process descriptors, and no model touches them or
  # poll: the slices are the path a device build of these versions takes.
  add_test(NAME platform_${name}_unit_test_slices COMMAND ${unit_test} --slices-only)
  set_tests_properties(platform_${name}_unit_test_slices PROPERTIES LABELS platform TIMEOUT 300)
endfunction()

#                   model                  Android        wraps                source
buh_platform_model(android44              "4.4"          "sigprocmask;usleep" tests/platform/android44.cpp)
buh_platform_model(android5-dup2          "5.0, 5.1"     "dup2"               tests/platform/android5_dup2.cpp)
buh_platform_model(android10-sigprocmask  "10 and later" "sigprocmask"        tests/platform/android10_sigprocmask.cpp)
buh_platform_model(android11-start        "11 and later" ""                   tests/platform/android11_start.cpp)

if(CMAKE_CROSSCOMPILING OR NOT GTest_FOUND)
  return()
endif()

# The models must matter: the signal test, told to expect what glibc does
# (the whole mask compared, real-time signals cleared), fails under each
# model that changes the child's signal state.
foreach(name android44 android10-sigprocmask android11-start)
  add_test(NAME platform_${name}_bites COMMAND ${CMAKE_COMMAND} -DMODE=unit_test
    -DPROGRAM=$<TARGET_FILE:package_manager_test_${name}>
    "-DEXPECTED=RunnerTest.Child_startsWithNoSignalBlockedOrIgnored"
    "-DARGUMENTS=--gtest_filter=RunnerTest.Child_startsWithNoSignalBlockedOrIgnored;--expect-glibc;--slices-only"
    -P ${CMAKE_CURRENT_SOURCE_DIR}/tests/expect_caught.cmake)
  set_tests_properties(platform_${name}_bites PROPERTIES LABELS platform TIMEOUT 60)
endforeach()
