# Toolchain for 32-bit x86 Linux (i386), the filter's platform, built on an
# x86_64 Debian machine with gcc-multilib and g++-multilib:
#
#   cmake -S . -B build/lib32 --toolchain cmake/i386-linux-gnu.cmake
#
# The programs it makes run on the build machine (the test suite runs them),
# so this is a build for another processor of the same system rather than a
# cross build: CMAKE_CROSSCOMPILING stays false, which keeps GNUInstallDirs'
# Debian rule, so that -DCMAKE_INSTALL_PREFIX=/usr installs into
# lib/i386-linux-gnu. CMake cannot learn that directory from a -m32
# compiler, whose own directories are /usr/lib32; it is given here.
#
# -m32 goes into the initial compile and link flags. Flags given later on
# the command line as CMAKE_C_FLAGS or CMAKE_CXX_FLAGS replace the initial
# ones, so they must carry -m32 themselves; the environment's CFLAGS and
# CXXFLAGS are added to it instead.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR i686)
set(CMAKE_CROSSCOMPILING FALSE)
set(CMAKE_LIBRARY_ARCHITECTURE i386-linux-gnu)

set(CMAKE_C_FLAGS_INIT -m32)
set(CMAKE_CXX_FLAGS_INIT -m32)
foreach(kind EXE SHARED MODULE)
  set(CMAKE_${kind}_LINKER_FLAGS_INIT -m32)
endforeach()
