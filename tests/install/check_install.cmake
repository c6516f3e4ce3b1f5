# Install the build into WORK_DIR/prefix, check what was installed, then
# build and run the C host in CONSUMER_DIR against it with find_package and
# with pkg-config. Arguments: see tests/install/CMakeLists.txt.
cmake_minimum_required(VERSION 3.25)

set(prefix ${WORK_DIR}/prefix)
file(REMOVE_RECURSE ${WORK_DIR})
file(MAKE_DIRECTORY ${WORK_DIR})

# run(<step> <command>...): the command must succeed; its output is kept in
# WORK_DIR/<step>.log and shown when it fails.
function(run step)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
  file(WRITE ${WORK_DIR}/${step}.log "${out}")
  if(NOT rc EQUAL 0)
    string(REPLACE ";" " " cmd "${ARGN}")
    message(FATAL_ERROR "${step}: have exit ${rc}, want 0\n${cmd}\n${out}")
  endif()
  set(run_output "${out}" PARENT_SCOPE)
endfunction()

# --- install and the installed files -------------------------------------
run(install ${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${prefix})

set(lib ${LIBDIR}/libvs_pbm.so)
set(want_files
  ${INCLUDEDIR}/vs_pbm.h
  ${lib} ${lib}.1 ${lib}.${VERSION}
  ${LIBDIR}/cmake/vs_pbm/vs_pbmConfig.cmake
  ${LIBDIR}/cmake/vs_pbm/vs_pbmConfigVersion.cmake
  ${LIBDIR}/cmake/vs_pbm/vs_pbmTargets.cmake
  ${LIBDIR}/pkgconfig/vs_pbm.pc)
# Build-type specific parts of the exported targets come and go with the
# build type; the host tool (bin/, its manual page and its bash completion)
# is not the library's business.
file(GLOB_RECURSE have_files LIST_DIRECTORIES false RELATIVE ${prefix} ${prefix}/*)
list(FILTER have_files EXCLUDE REGEX
  "^(bin/|share/man/man1/pnmhost\\.1$|share/bash-completion/completions/pnmhost$|${LIBDIR}/cmake/vs_pbm/vs_pbmTargets-[a-z]+\\.cmake$)")
list(SORT have_files)
list(SORT want_files)
if(NOT have_files STREQUAL want_files)
  string(REPLACE ";" "\n  " have "${have_files}")
  string(REPLACE ";" "\n  " want "${want_files}")
  message(FATAL_ERROR "installed files:\nhave\n  ${have}\nwant\n  ${want}")
endif()

# The real file, its SONAME link and the development link, as ldconfig and
# the linker expect them.
foreach(pair "libvs_pbm.so.1:libvs_pbm.so.${VERSION}" "libvs_pbm.so:libvs_pbm.so.1")
  string(REPLACE ":" ";" pair "${pair}")
  list(GET pair 0 link)
  list(GET pair 1 target)
  file(READ_SYMLINK ${prefix}/${LIBDIR}/${link} have)
  if(NOT have STREQUAL target)
    message(FATAL_ERROR "${link}: have link to '${have}', want link to '${target}'")
  endif()
endforeach()
if(IS_SYMLINK ${prefix}/${lib}.${VERSION})
  message(FATAL_ERROR "libvs_pbm.so.${VERSION}: have a link, want the library itself")
endif()

# expect_host(<binary>): the host links the library by its SONAME and passes.
function(expect_host binary)
  run(readelf-${binary} ${READELF} -dW ${WORK_DIR}/${binary})
  if(NOT run_output MATCHES "\\(NEEDED\\)[^\n]*\\[libvs_pbm\\.so\\.1\\]")
    message(FATAL_ERROR "${binary}: have no NEEDED libvs_pbm.so.1, want it\n${run_output}")
  endif()
  run(run-${binary} ${WORK_DIR}/${binary})
  message(STATUS "${binary}: ${run_output}")
endfunction()

separate_arguments(c_flags UNIX_COMMAND "${C_FLAGS}")

# --- find_package ---------------------------------------------------------
run(configure ${CMAKE_COMMAND} -S ${CONSUMER_DIR} -B ${WORK_DIR}/consumer -G ${GENERATOR}
    -DCMAKE_C_COMPILER=${C_COMPILER} "-DCMAKE_C_FLAGS=${C_FLAGS}"
    -DCMAKE_PREFIX_PATH=${prefix} -DVS_PBM_EXPECTED_PREFIX=${prefix}
    -DCMAKE_RUNTIME_OUTPUT_DIRECTORY=${WORK_DIR})
run(build ${CMAKE_COMMAND} --build ${WORK_DIR}/consumer)
expect_host(host_find_package)

# --- pkg-config -----------------------------------------------------------
if(NOT PKG_CONFIG)
  message(FATAL_ERROR "pkg-config not found: install the Debian package pkg-config")
endif()
# Only the installed tree: no system directories in the search.
set(ENV{PKG_CONFIG_LIBDIR} ${prefix}/${LIBDIR}/pkgconfig)
unset(ENV{PKG_CONFIG_PATH})
run(pc-version ${PKG_CONFIG} --modversion vs_pbm)
string(STRIP "${run_output}" have)
if(NOT have STREQUAL VERSION)
  message(FATAL_ERROR "pkg-config --modversion vs_pbm: have '${have}', want '${VERSION}'")
endif()
run(pc-flags ${PKG_CONFIG} --cflags --libs vs_pbm)
separate_arguments(pc_flags UNIX_COMMAND "${run_output}")
run(pc-libdir ${PKG_CONFIG} --variable=libdir vs_pbm)
string(STRIP "${run_output}" pc_libdir)
run(pc-build ${C_COMPILER} ${c_flags} -std=c99 -pedantic -Wall -Wextra -Werror
    ${CONSUMER_DIR}/host.c ${pc_flags} -Wl,-rpath,${pc_libdir} -o ${WORK_DIR}/host_pkg_config)
expect_host(host_pkg_config)
