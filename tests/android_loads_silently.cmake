# Fails unless every file in FILES (a list of executables) and SHIPPED (a
# list of shared libraries shipped beside them, such as libc++_shared.so) is
# one that each Android dynamic linker of the ABI loads without a word, from
# the oldest release the ABI has (4.4 for the 32-bit ABIs, 5.0 for the 64-bit
# ones): of the ABI's class and machine, position-independent, for the ABI's
# /system/bin/linker or linker64 (executables), with DT_HASH, the ABI's
# relocation type only (REL on 32-bit, RELA on 64-bit, as the linkers of
# each refuse the other), no text relocations, no thread-local storage, only
# the libraries the oldest release has and those shipped, and no dynamic
# entry or DT_FLAGS_1 bit that a release warns about (5.1 is the strictest:
# it names every entry outside its own list). Packed and RELR relocations
# are unknown entries here: the oldest releases of every ABI predate them.
# Reads the files with READELF, as the loader does: the program headers and
# the dynamic section up to its first DT_NULL. ABI is the NDK's name.
#
# Run with EXPECT_FAULT set, it fails unless every file breaks a rule: the
# unedited link outputs must, or the check has stopped looking.

cmake_policy(VERSION 3.25)

# Per ABI: the ELF class, the machine as llvm-readelf names it, the dynamic
# linker and the relocation type.
set(abi_armeabi-v7a ELF32 ARM /system/bin/linker REL)
set(abi_x86 ELF32 "Intel 80386" /system/bin/linker REL)
set(abi_arm64-v8a ELF64 AArch64 /system/bin/linker64 RELA)
set(abi_x86_64 ELF64 "Advanced Micro Devices X86-64" /system/bin/linker64 RELA)
if(NOT DEFINED abi_${ABI})
  message(FATAL_ERROR "ABI '${ABI}' is none of armeabi-v7a, arm64-v8a, x86, x86_64")
endif()
list(GET abi_${ABI} 0 class)
list(GET abi_${ABI} 1 machine)
list(GET abi_${ABI} 2 interpreter)
list(GET abi_${ABI} 3 relocation)

# The entries every release reads, by llvm-readelf's names, beside those of
# the ABI's relocation type. A release that meets another one warns,
# refuses the file, or binds it differently.
set(known NEEDED SONAME FLAGS FLAGS_1 BIND_NOW DEBUG JMPREL PLTRELSZ PLTGOT PLTREL SYMTAB SYMENT
  STRTAB STRSZ HASH INIT FINI INIT_ARRAY INIT_ARRAYSZ FINI_ARRAY FINI_ARRAYSZ PREINIT_ARRAY
  PREINIT_ARRAYSZ NULL)
set(relocations_REL REL RELSZ RELENT RELCOUNT)
set(relocations_RELA RELA RELASZ RELAENT RELACOUNT)
list(APPEND known ${relocations_${relocation}})
set(libraries libc.so libm.so libdl.so)
foreach(library IN LISTS SHIPPED)
  get_filename_component(name ${library} NAME)
  string(REGEX REPLACE "\\.unedited$" "" name ${name})
  list(APPEND libraries ${name})
endforeach()

# audit(FILE KIND): the rules FILE breaks, in `faults`; KIND is executable
# or library.
function(audit file kind)
  set(faults "")
  execute_process(COMMAND ${READELF} --file-header --program-headers --dynamic ${file}
    RESULT_VARIABLE result OUTPUT_VARIABLE report ERROR_VARIABLE error)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "${READELF} could not read ${file}: ${error}")
  endif()
  set(wanted "Class: +${class}\n" "Type: +DYN" "Machine: +${machine}\n"
    "Dynamic section at offset")
  if(kind STREQUAL executable)
    list(APPEND wanted "Requesting program interpreter: ${interpreter}\\]")
  endif()
  foreach(line IN LISTS wanted)
    if(NOT report MATCHES "${line}")
      # Named without the regular expression's ends (a bracket would split
      # the list of faults in the wrong places).
      string(STRIP "${line}" line)
      string(REPLACE "\\]" "" line "${line}")
      list(APPEND faults "no line matching '${line}'")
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
    elseif(name STREQUAL "PLTREL" AND NOT value STREQUAL relocation)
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
set(judged ${FILES} ${SHIPPED})
foreach(file IN LISTS judged)
  if(file IN_LIST SHIPPED)
    audit(${file} library)
  else()
    audit(${file} executable)
  endif()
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
    message(STATUS "${file}: loads silently on every ${ABI} release")
  endif()
endforeach()
if(failed)
  message(FATAL_ERROR "audit failed")
endif()
