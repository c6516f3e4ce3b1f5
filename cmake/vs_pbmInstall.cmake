# Installation as a C library: the shared object with its SONAME link and the
# development link, the header, a CMake package (find_package(vs_pbm) gives
# the imported target vs_pbm::vs_pbm) and a pkg-config file. Only the filter
# itself is installed: the reference build and the host-side helpers are
# tools of this tree.
include(CMakePackageConfigHelpers)

set(VS_PBM_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/vs_pbm)
set(VS_PBM_PC_DIR ${CMAKE_INSTALL_LIBDIR}/pkgconfig)

install(TARGETS vs_pbm EXPORT vs_pbmTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT runtime NAMELINK_COMPONENT dev
  PUBLIC_HEADER DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} COMPONENT dev)
install(EXPORT vs_pbmTargets NAMESPACE vs_pbm:: DESTINATION ${VS_PBM_CMAKE_DIR} COMPONENT dev)

configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/vs_pbmConfig.cmake.in
  ${PROJECT_BINARY_DIR}/vs_pbmConfig.cmake INSTALL_DESTINATION ${VS_PBM_CMAKE_DIR})
# The version file also refuses a consumer of the other word size.
write_basic_package_version_file(${PROJECT_BINARY_DIR}/vs_pbmConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/vs_pbmConfig.cmake ${PROJECT_BINARY_DIR}/vs_pbmConfigVersion.cmake
  DESTINATION ${VS_PBM_CMAKE_DIR} COMPONENT dev)

# The pkg-config file finds its prefix from its own place, so that an
# installed tree (or a DESTDIR staging of it) can be moved; absolute
# directories given at configure time are used as they are.
if(IS_ABSOLUTE "${CMAKE_INSTALL_LIBDIR}")
  set(VS_PBM_PC_PREFIX "${CMAKE_INSTALL_PREFIX}")
  set(VS_PBM_PC_LIBDIR "${CMAKE_INSTALL_LIBDIR}")
else()
  file(RELATIVE_PATH rel /prefix/${VS_PBM_PC_DIR} /prefix)
  string(REGEX REPLACE "/$" "" rel "${rel}")
  set(VS_PBM_PC_PREFIX "\${pcfiledir}/${rel}")
  set(VS_PBM_PC_LIBDIR "\${prefix}/${CMAKE_INSTALL_LIBDIR}")
endif()
if(IS_ABSOLUTE "${CMAKE_INSTALL_INCLUDEDIR}")
  set(VS_PBM_PC_INCLUDEDIR "${CMAKE_INSTALL_INCLUDEDIR}")
else()
  set(VS_PBM_PC_INCLUDEDIR "\${prefix}/${CMAKE_INSTALL_INCLUDEDIR}")
endif()
configure_file(${PROJECT_SOURCE_DIR}/cmake/vs_pbm.pc.in ${PROJECT_BINARY_DIR}/vs_pbm.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/vs_pbm.pc DESTINATION ${VS_PBM_PC_DIR} COMPONENT dev)
