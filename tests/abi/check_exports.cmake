# The library's defined dynamic symbols are exactly the global names of the
# export map: nothing of the implementation or of the C++ run-time leaks out,
# and nothing the host looks up by name is missing.
# Usage: cmake -DNM=nm -DLIB=libvs_pbm.so -DMAP=vs_pbm.map -P check_exports.cmake
cmake_minimum_required(VERSION 3.25)
include(${CMAKE_CURRENT_LIST_DIR}/abi_common.cmake)

file(READ ${MAP} map)
string(REGEX REPLACE "/\\*([^*]|\\*+[^*/])*\\*+/" "" map "${map}")
string(REGEX REPLACE "#[^\n]*" "" map "${map}")
if(NOT map MATCHES "global:([^}]*)local:")
  message(FATAL_ERROR "${MAP}: no 'global: ... local:' block")
endif()
set(globals "${CMAKE_MATCH_1}")
if(globals MATCHES "[*?\\[]")
  message(FATAL_ERROR "${MAP}: wildcard in the global block; this check wants plain names")
endif()
string(REGEX MATCHALL "[A-Za-z_][A-Za-z0-9_]*" want "${globals}")
if(NOT want)
  message(FATAL_ERROR "${MAP}: no names in the global block")
endif()

# Lines of nm -D --defined-only: "<value> <type> <name>[@version]".
run_tool(lines ${NM} -D --defined-only ${LIB})
set(have "")
foreach(line IN LISTS lines)
  if(line MATCHES "^[0-9a-fA-F]* *[A-Za-z] ([^ @]+)")
    list(APPEND have ${CMAKE_MATCH_1})
  endif()
endforeach()
expect_same_set("defined dynamic symbols" have want)
