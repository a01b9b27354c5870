# Android: every executable of this directory, and the C++ runtime when it
# is shipped beside them, must load without a word on every dynamic linker
# of the ABI, from Android 4.4 on (5.0 for the 64-bit ABIs). The linkers of
# 5.1 to 7.1 print "WARNING: linker: ..." on standard error for parts of what
# lld writes, and the process test captures its own children's standard
# error. DT_HASH alone comes from a link option; the symbol versions and
# DF_1_PIE have none, so a post-link step edits them out of the dynamic
# section (harness/loader.py says how and why). The link output
# before the edit is kept beside each file as NAME.unedited, for the audit's
# proof that it looks, and for a run that shows what a device would print.
#
# The 64-bit ABIs also run on devices with 16 KB pages (Android 15 on), where
# a segment aligned to less does not load. NDK r28 and later align to 16 KB
# by default and r27 on request; older ones align arm64 and x86_64 to 4 KB,
# so the option is given whatever the NDK. Every release from 5.0 loads
# such files. The 32-bit ABIs never meet 16 KB pages.
find_package(Python3 COMPONENTS Interpreter REQUIRED)
set(edit ${CMAKE_CURRENT_SOURCE_DIR}/cmake/quiet_dynamic_section.py)
file(GLOB buh_harness ${CMAKE_CURRENT_SOURCE_DIR}/harness/*.py)
set(buh_16k_link_options -Wl,-z,max-page-size=16384)
set(buh_16k_pages FALSE)
if(ANDROID_ABI STREQUAL "arm64-v8a" OR ANDROID_ABI STREQUAL "x86_64")
  set(buh_16k_pages TRUE)
endif()

get_property(targets DIRECTORY PROPERTY BUILDSYSTEM_TARGETS)
set(executables "")
set(unedited "")
foreach(target IN LISTS targets)
  get_target_property(type ${target} TYPE)
  if(NOT type STREQUAL "EXECUTABLE")
    continue()
  endif()
  target_link_options(${target} PRIVATE -Wl,--hash-style=sysv)
  if(buh_16k_pages)
    target_link_options(${target} PRIVATE ${buh_16k_link_options})
  endif()
  add_custom_command(TARGET ${target} POST_BUILD
    COMMAND ${CMAKE_COMMAND} -E copy $<TARGET_FILE:${target}> $<TARGET_FILE:${target}>.unedited
    COMMAND Python3::Interpreter ${edit} $<TARGET_FILE:${target}>
    VERBATIM)
  list(APPEND executables $<TARGET_FILE:${target}>)
  list(APPEND unedited $<TARGET_FILE:${target}>.unedited)
endforeach()

# With the shared C++ runtime, the NDK's libc++_shared.so goes beside the
# programs, edited as they are: as the NDK ships it, it carries the GNU hash
# and symbol versions too. The scripts push it and point LD_LIBRARY_PATH at
# it; a DT_RUNPATH would be one more entry that 5.1 warns about.
set(shipped "")
if(ANDROID_STL STREQUAL "c++_shared")
  find_file(BUH_CXX_SHARED libc++_shared.so NO_DEFAULT_PATH NO_CMAKE_FIND_ROOT_PATH PATHS
    # NDK r23 on, then r22 and older.
    ${ANDROID_TOOLCHAIN_ROOT}/sysroot/usr/lib/${ANDROID_TOOLCHAIN_NAME}
    ${ANDROID_NDK}/sources/cxx-stl/llvm-libc++/libs/${ANDROID_ABI})
  if(NOT BUH_CXX_SHARED)
    message(FATAL_ERROR "ANDROID_STL=c++_shared, but the NDK's libc++_shared.so for "
      "${ANDROID_ABI} was not found")
  endif()
  set(shipped ${CMAKE_CURRENT_BINARY_DIR}/libc++_shared.so)
  add_custom_command(OUTPUT ${shipped}
    COMMAND ${CMAKE_COMMAND} -E copy ${BUH_CXX_SHARED} ${shipped}.unedited
    COMMAND ${CMAKE_COMMAND} -E copy ${BUH_CXX_SHARED} ${shipped}
    COMMAND Python3::Interpreter ${edit} ${shipped}
    DEPENDS ${BUH_CXX_SHARED} ${edit} ${buh_harness}
    VERBATIM)
  add_custom_target(buh_cxx_shared ALL DEPENDS ${shipped})
endif()

# Read on this host by the harness's ELF rules (harness/loader.py): run them
# with `ctest --test-dir build/android-armv7 -L android-audit`.
if(BUILD_TESTING)
  set(rules ${CMAKE_COMMAND} -E env PYTHONPATH=${CMAKE_CURRENT_SOURCE_DIR}
    ${Python3_EXECUTABLE} -m harness.loader)
  add_test(NAME android_loads_silently COMMAND ${rules} audit --abi ${ANDROID_ABI}
    "--files=${executables}" "--shipped=${shipped}")
  list(TRANSFORM shipped APPEND .unedited OUTPUT_VARIABLE shipped_unedited)
  add_test(NAME android_loads_silently_bites COMMAND ${rules} audit --abi ${ANDROID_ABI}
    --expect-fault "--files=${unedited}" "--shipped=${shipped_unedited}")
  set_tests_properties(android_loads_silently android_loads_silently_bites PROPERTIES
    LABELS android-audit)
  # Apart from the audit, since a 4 KB device takes what this refuses:
  # `ctest -L android-16k`, which the scripts run for a device or guest with
  # 16 KB pages.
  if(buh_16k_pages)
    add_test(NAME android_16k_pages COMMAND ${rules} pages "--files=${executables}"
      "--shipped=${shipped}")
    set_tests_properties(android_16k_pages PROPERTIES LABELS android-16k)
  endif()
endif()
