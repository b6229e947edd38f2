# 32-bit Windows programs cross-built on Debian with MinGW-w64 (i686, posix thread model), with
# the libraries of /opt/verudizi-mingw/i686 (scripts/setup --windows --32). The rest is the 64-bit
# build's file.
#
#   cmake -S . -B build-windows-32 -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-mingw-w64-i686.cmake

set(LAUNCHER_MINGW_ARCH i686)
include(${CMAKE_CURRENT_LIST_DIR}/toolchain-mingw-w64-x86_64.cmake)
