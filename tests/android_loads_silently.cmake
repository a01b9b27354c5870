# Fails unless every executable in FILES (a list) is one that each Android
# dynamic linker from 4.4 on loads without a word: a 32-bit ARM PIE for
# /system/bin/linker, with DT_HASH, REL relocations only, no text
# relocations, no thread-local storage, only the libraries a 4.4 device has,
# and no dynamic entry or DT_FLAGS_1 bit that a release warns about (5.1 is
# the strictest: it names every entry outside its own list). Reads the files
# with READELF, as the loader does: the program headers and the dynamic
# section up to its first DT_NULL.
#
# Run with EXPECT_FAULT set, it fails unless every file breaks a rule: the
# unedited link outputs must, or the check has stopped looking.

cmake_policy(VERSION 3.25)

# The entries every release reads, by llvm-readelf's names. A release that
# meets another one warns, refuses the file, or binds it differently.
set(known NEEDED FLAGS FLAGS_1 DEBUG REL RELSZ RELENT RELCOUNT JMPREL PLTRELSZ PLTGOT PLTREL
  SYMTAB SYMENT STRTAB STRSZ HASH INIT FINI INIT_ARRAY INIT_ARRAYSZ FINI_ARRAY FINI_ARRAYSZ
  PREINIT_ARRAY PREINIT_ARRAYSZ NULL)
set(libraries libc.so libm.so libdl.so)

function(audit file)
  set(faults "")
  execute_process(COMMAND ${READELF} --file-header --program-headers --dynamic ${file}
    RESULT_VARIABLE result OUTPUT_VARIABLE report ERROR_VARIABLE error)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "${READELF} could not read ${file}: ${error}")
  endif()
  foreach(wanted "Class: +ELF32" "Type: +DYN" "Machine: +ARM"
      "Requesting program interpreter: /system/bin/linker\\]" "Dynamic section at offset")
    if(NOT report MATCHES "${wanted}")
      list(APPEND faults "no line matching '${wanted}'")
    endif()
  endforeach()
  if(report MATCHES "\n +TLS ")
    list(APPEND faults "a PT_TLS segment")
  endif()

  set(hash FALSE)
  string(REGEX MATCHALL "\n +0x[0-9a-f]+ +\\([^)\n]*\\)[^\n]*" entries "${report}")
  foreach(entry IN LISTS entries)
    # The value may be empty: DT_FLAGS_1 with no bit left.
    string(REGEX REPLACE "^\n +0x[0-9a-f]+ +\\(([^)]*)\\)(.*)$" "\\1" name "${entry}")
    string(REGEX REPLACE "^\n +0x[0-9a-f]+ +\\(([^)]*)\\)(.*)$" "\\2" value "${entry}")
    string(STRIP "${value}" value)
    if(NOT name IN_LIST known)
      list(APPEND faults "dynamic entry ${name}")
    elseif(name STREQUAL "HASH")
      set(hash TRUE)
    elseif(name STREQUAL "FLAGS_1" AND NOT value MATCHES "^((NOW|GLOBAL) ?)*$")
      list(APPEND faults "DT_FLAGS_1 ${value}")
    elseif(name STREQUAL "FLAGS" AND value MATCHES "TEXTREL")
      list(APPEND faults "text relocations")
    elseif(name STREQUAL "PLTREL" AND NOT value STREQUAL "REL")
      list(APPEND faults "DT_PLTREL ${value}")
    elseif(name STREQUAL "NEEDED")
      string(REGEX REPLACE ".*\\[(.*)\\]" "\\1" library "${value}")
      if(NOT library IN_LIST libraries)
        list(APPEND faults "needs ${library}")
      endif()
    endif()
  endforeach()
  if(NOT hash)
    list(APPEND faults "no DT_HASH")
  endif()
  set(faults "${faults}" PARENT_SCOPE)
endfunction()

set(failed FALSE)
foreach(file IN LISTS FILES)
  audit(${file})
  if(EXPECT_FAULT AND NOT faults)
    message(SEND_ERROR "${file}: breaks no rule, but it was expected to")
    set(failed TRUE)
  elseif(EXPECT_FAULT)
    list(JOIN faults "; " faults)
    message(STATUS "${file}: faulted as expected: ${faults}")
  elseif(faults)
    list(JOIN faults "\n  " faults)
    message(SEND_ERROR "${file}: an Android dynamic linker would warn or refuse:\n  ${faults}")
    set(failed TRUE)
  else()
    message(STATUS "${file}: loads silently from Android 4.4 on")
  endif()
endforeach()
if(failed)
  message(FATAL_ERROR "audit failed")
endif()
