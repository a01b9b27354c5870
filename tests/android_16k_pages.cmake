# Fails unless every file in FILES (executables) and SHIPPED (shared
# libraries shipped beside them, such as libc++_shared.so) loads on a device
# whose kernel has 16 KB pages, as Android 15 and later allow on arm64 and
# x86_64. Three things stop a file there that a 4 KB device never meets:
#   - a PT_LOAD aligned to less than 16 KB: the kernel and the linker map
#     each segment in whole pages;
#   - a PT_LOAD whose address and file offset differ modulo 16 KB: it cannot
#     be mapped at all;
#   - writable data in a 16 KB page that PT_GNU_RELRO reaches: after
#     relocation the linker makes the RELRO range read-only rounded out to
#     whole pages, and the first write to that data faults.
# A 4 KB device takes all three, so this is its own test (label
# android-16k), apart from the audit that every device needs. Reads the
# program headers with READELF.

cmake_policy(VERSION 3.25)

set(page 0x4000)

# hex(VALUE): VALUE in `hex`, as 0x...
function(hex value)
  math(EXPR value "${value}" OUTPUT_FORMAT HEXADECIMAL)
  set(hex ${value} PARENT_SCOPE)
endfunction()

# overlaps(A B C D): whether [A, B) and [C, D) share a byte, in `overlap`.
function(overlaps a b c d)
  set(overlap FALSE PARENT_SCOPE)
  if(a LESS d AND c LESS b AND a LESS b AND c LESS d)
    set(overlap TRUE PARENT_SCOPE)
  endif()
endfunction()

# audit(FILE KIND): the rules FILE breaks, in `faults`, a line each (each
# says what to do instead, after a semicolon, so not a CMake list); KIND is
# executable or library.
function(audit file kind)
  set(faults "")
  get_filename_component(name ${file} NAME)
  if(kind STREQUAL executable)
    set(stops "would not start on a 16 KB-page device")
    set(crashes "would crash at load on a 16 KB-page device")
    set(instead "link it with -Wl,-z,max-page-size=16384")
  else()
    set(stops "would keep every program that loads it from starting on a 16 KB-page device")
    set(crashes "would crash every program at load on a 16 KB-page device")
    set(instead "use the static C++ runtime, or an NDK from r27")
  endif()
  execute_process(COMMAND ${READELF} --program-headers --wide ${file}
    RESULT_VARIABLE result OUTPUT_VARIABLE report ERROR_VARIABLE error)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "${READELF} could not read ${file}: ${error}")
  endif()

  # Type, offset, address, physical address, file size, memory size,
  # flags, alignment.
  set(field "0x([0-9a-f]+)")
  set(fields "${field} +${field} +${field} +${field} +${field}")
  set(row "\n +(LOAD|GNU_RELRO) +${fields} +([RWE ]+) +${field}")
  string(REGEX MATCHALL "${row}" rows "${report}")
  set(writable "")
  set(relro "")
  foreach(line IN LISTS rows)
    string(REGEX MATCH "${row}" _ "${line}")
    set(type ${CMAKE_MATCH_1})
    math(EXPR offset "0x${CMAKE_MATCH_2}")
    math(EXPR address "0x${CMAKE_MATCH_3}")
    math(EXPR end "0x${CMAKE_MATCH_3} + 0x${CMAKE_MATCH_6}")
    set(flags "${CMAKE_MATCH_7}")
    math(EXPR align "0x${CMAKE_MATCH_8}")
    if(type STREQUAL GNU_RELRO)
      set(relro ${address} ${end})
      continue()
    endif()
    hex(${address})
    set(at ${hex})
    math(EXPR rest "${align} % ${page}")
    if(align EQUAL 0 OR NOT rest EQUAL 0)
      hex(${align})
      string(APPEND faults "${name}: ${stops}: its PT_LOAD at ${at} is aligned to ${hex}; "
        "${instead}\n")
    endif()
    math(EXPR skew "(${address} - ${offset}) % ${page}")
    if(NOT skew EQUAL 0)
      hex(${offset})
      string(APPEND faults "${name}: ${stops}: its PT_LOAD at ${at} lies at file offset ${hex}, "
        "which differs modulo 16 KB; ${instead}\n")
    endif()
    if(flags MATCHES "W")
      list(APPEND writable "${address}:${end}")
    endif()
  endforeach()

  # What the linker makes read-only: the RELRO range in whole pages. Each
  # writable byte there outside RELRO itself is data that faults.
  if(relro)
    list(GET relro 0 relro_start)
    list(GET relro 1 relro_end)
    math(EXPR first "${relro_start} / ${page} * ${page}")
    math(EXPR last "(${relro_end} + ${page} - 1) / ${page} * ${page}")
    foreach(segment IN LISTS writable)
      string(REPLACE ":" ";" segment "${segment}")
      list(GET segment 0 start)
      list(GET segment 1 end)
      overlaps(${start} ${end} ${first} ${relro_start})
      if(overlap)
        hex(${relro_start})
        string(APPEND faults "${name}: ${crashes}: its RELRO begins at ${hex} inside the page of "
          "its writable data; ${instead}\n")
      endif()
      overlaps(${start} ${end} ${relro_end} ${last})
      if(overlap)
        hex(${relro_end})
        string(APPEND faults "${name}: ${crashes}: its RELRO ends at ${hex} inside the page of "
          "its writable data; ${instead}\n")
      endif()
    endforeach()
  endif()
  set(faults "${faults}" PARENT_SCOPE)
endfunction()

set(failed FALSE)
foreach(file IN LISTS FILES SHIPPED)
  if(file IN_LIST SHIPPED)
    audit(${file} library)
  else()
    audit(${file} executable)
  endif()
  if(faults)
    # Unwrapped, a line each, for the scripts that show them.
    message(NOTICE "${faults}")
    set(failed TRUE)
  else()
    message(STATUS "${file}: loads on a 16 KB-page device")
  endif()
endforeach()
if(failed)
  message(FATAL_ERROR "16 KB audit failed")
endif()
