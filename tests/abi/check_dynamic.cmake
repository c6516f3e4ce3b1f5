# The dynamic section: the C library is the one NEEDED entry (no libstdc++,
# libm or libgcc_s), and, when SONAME is given, the library carries it. The
# C library's symbol versions the filter asks for stay old (memcpy's 2.14 on
# x86_64 at most), so that hosts on older systems load it: a newer one in the
# version needs would make every load there fail.
# Usage: cmake -DREADELF=readelf -DLIB=libvs_pbm.so [-DSONAME=libvs_pbm.so.1] -P check_dynamic.cmake
cmake_minimum_required(VERSION 3.25)
include(${CMAKE_CURRENT_LIST_DIR}/abi_common.cmake)

run_tool(lines ${READELF} -dW ${LIB})
set(needed "")
set(soname "")
foreach(line IN LISTS lines)
  if(line MATCHES "\\(NEEDED\\) +Shared library: \\[([^]]*)\\]")
    list(APPEND needed ${CMAKE_MATCH_1})
  elseif(line MATCHES "\\(SONAME\\) +Library soname: \\[([^]]*)\\]")
    list(APPEND soname ${CMAKE_MATCH_1})
  endif()
endforeach()

if(DEFINED SONAME)
  if(NOT soname STREQUAL SONAME)
    message(FATAL_ERROR "SONAME of ${LIB}: have '${soname}', want '${SONAME}'")
  endif()
else()
  set(want libc.so.6)
  list(LENGTH needed n)
  if(NOT n EQUAL 1)
    string(REPLACE ";" " " have "${needed}")
    message(FATAL_ERROR "NEEDED entries of ${LIB}: have ${n} (${have}), want 1 (${want})")
  endif()
  expect_same_set("NEEDED entries" needed want)
endif()

if(NOT DEFINED SONAME)
  run_tool(version_lines ${READELF} -VW ${LIB})
  set(newest "2.0")
  foreach(line IN LISTS version_lines)
    if(line MATCHES "Name: GLIBC_([0-9.]+)")
      if(CMAKE_MATCH_1 VERSION_GREATER newest)
        set(newest ${CMAKE_MATCH_1})
      endif()
    endif()
  endforeach()
  if(newest VERSION_GREATER "2.14")
    message(FATAL_ERROR "newest C library version ${LIB} needs: have GLIBC_${newest}, want 2.14 or older")
  endif()
endif()
