# Android: every executable of this directory must load without a word on
# every dynamic linker from Android 4.4 on. The linkers of 5.1 to 7.1 print
# "WARNING: linker: ..." on standard error for parts of what lld writes, and
# the process test captures its own children's standard error. DT_HASH alone
# comes from a link option; the symbol versions and DF_1_PIE have none, so a
# post-link step edits them out of the dynamic section
# (quiet_dynamic_section.py says how and why). The link output before the
# edit is kept beside each executable as NAME.unedited, for the audit's
# proof that it looks, and for a run that shows what a device would print.
find_package(Python3 COMPONENTS Interpreter REQUIRED)

get_property(targets DIRECTORY PROPERTY BUILDSYSTEM_TARGETS)
set(executables "")
set(unedited "")
foreach(target IN LISTS targets)
  get_target_property(type ${target} TYPE)
  if(NOT type STREQUAL "EXECUTABLE")
    continue()
  endif()
  target_link_options(${target} PRIVATE -Wl,--hash-style=sysv)
  add_custom_command(TARGET ${target} POST_BUILD
    COMMAND ${CMAKE_COMMAND} -E copy $<TARGET_FILE:${target}> $<TARGET_FILE:${target}>.unedited
    COMMAND Python3::Interpreter ${CMAKE_CURRENT_SOURCE_DIR}/cmake/quiet_dynamic_section.py
      $<TARGET_FILE:${target}>
    VERBATIM)
  list(APPEND executables $<TARGET_FILE:${target}>)
  list(APPEND unedited $<TARGET_FILE:${target}>.unedited)
endforeach()

# Read on this host, with the NDK's own readelf: run them with
# `ctest --test-dir build/android-armv7 -L android-audit`.
if(BUILD_TESTING)
  add_test(NAME android_loads_silently COMMAND ${CMAKE_COMMAND} -DREADELF=${CMAKE_READELF}
    "-DFILES=${executables}" -P ${CMAKE_CURRENT_SOURCE_DIR}/tests/android_loads_silently.cmake)
  add_test(NAME android_loads_silently_bites COMMAND ${CMAKE_COMMAND} -DREADELF=${CMAKE_READELF}
    "-DFILES=${unedited}" -DEXPECT_FAULT=ON
    -P ${CMAKE_CURRENT_SOURCE_DIR}/tests/android_loads_silently.cmake)
  set_tests_properties(android_loads_silently android_loads_silently_bites PROPERTIES
    LABELS android-audit)
endif()
