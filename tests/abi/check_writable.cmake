# The library keeps no state of its own: the only symbol in memory that stays
# writable after loading is the exported file-type table PbmOverlayId.
# Writable here means an allocated, writable section not wholly inside the
# GNU_RELRO segment (which the loader makes read-only after relocation, so
# .got, .data.rel.ro, .init_array and the like do not count). The toolchain's
# start-up files bring a few bytes of their own (crtstuff's completion flag,
# __dso_handle, the end-of-table markers); they are not the library's.
# Usage: cmake -DREADELF=readelf -DLIB=libvs_pbm.so -P check_writable.cmake
cmake_minimum_required(VERSION 3.25)
include(${CMAKE_CURRENT_LIST_DIR}/abi_common.cmake)

set(want PbmOverlayId)
set(toolchain_regex "^(completed\\.[0-9]+|__dso_handle|__TMC_END__|__TMC_LIST__|_edata|_end|__bss_start|__bss_start__|_GLOBAL_OFFSET_TABLE_|_DYNAMIC|__data_start|data_start)$")

# The RELRO range, from the program headers.
run_tool(lines ${READELF} -lW ${LIB})
set(relro_begin 0)
set(relro_end 0)
foreach(line IN LISTS lines)
  if(line MATCHES "^ *GNU_RELRO +0x[0-9a-f]+ +0x([0-9a-f]+) +0x[0-9a-f]+ +0x[0-9a-f]+ +0x([0-9a-f]+)")
    math(EXPR relro_begin "0x${CMAKE_MATCH_1}")
    math(EXPR relro_end "0x${CMAKE_MATCH_1} + 0x${CMAKE_MATCH_2}")
  endif()
endforeach()

# Section headers: "[Nr] Name Type Address Off Size ES Flg Lk Inf Al".
run_tool(lines ${READELF} -SW ${LIB})
set(writable_sections "")
set(have_symtab FALSE)
foreach(line IN LISTS lines)
  if(NOT line MATCHES "^ *\\[ *([0-9]+)\\] +([^ ]+) +([A-Za-z_0-9]+) +([0-9a-f]+) +[0-9a-f]+ +([0-9a-f]+) +[0-9a-f]+ +([A-Za-z]*) +[0-9]+ +[0-9]+ +[0-9]+$")
    continue()
  endif()
  set(index ${CMAKE_MATCH_1})
  set(name ${CMAKE_MATCH_2})
  set(flags "${CMAKE_MATCH_6}")
  math(EXPR begin "0x${CMAKE_MATCH_4}")
  math(EXPR end "0x${CMAKE_MATCH_4} + 0x${CMAKE_MATCH_5}")
  if(name STREQUAL ".symtab")
    set(have_symtab TRUE)
  endif()
  if(NOT flags MATCHES "W" OR NOT flags MATCHES "A")
    continue()
  endif()
  if(begin GREATER_EQUAL relro_begin AND end LESS_EQUAL relro_end)
    continue()
  endif()
  list(APPEND writable_sections ${index})
  set(section_name_${index} ${name})
endforeach()
if(NOT have_symtab)
  message(FATAL_ERROR "${LIB} has no .symtab: the check needs the unstripped library")
endif()

# Symbols: "Num: Value Size Type Bind Vis Ndx Name".
run_tool(lines ${READELF} -sW ${LIB})
set(have "")
set(report "")
foreach(line IN LISTS lines)
  if(NOT line MATCHES "^ *[0-9]+: +[0-9a-f]+ +[0-9a-fx]+ +([A-Z_]+) +[A-Z_]+ +[A-Z_]+ +([0-9]+) +([^ @]+)")
    continue()
  endif()
  set(type ${CMAKE_MATCH_1})
  set(index ${CMAKE_MATCH_2})
  set(name ${CMAKE_MATCH_3})
  if(type STREQUAL "SECTION" OR type STREQUAL "FILE" OR name MATCHES "${toolchain_regex}")
    continue()
  endif()
  if(index IN_LIST writable_sections)
    list(APPEND have ${name})
    string(APPEND report "\n  ${name} in ${section_name_${index}}")
  endif()
endforeach()
list(REMOVE_DUPLICATES have)
if(NOT have STREQUAL want)
  message(STATUS "symbols in writable, non-RELRO sections:${report}")
endif()
expect_same_set("symbols in writable data" have want)
