# 64-bit Windows programs cross-built on Debian with MinGW-w64 (posix thread model), run through
# Wine by ctest. The third-party libraries come from the prefix scripts/setup --windows builds;
# cmake/WindowsDeps.cmake turns them into the targets the Linux build gets from find_package.
#
#   cmake -S . -B build-windows -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-mingw-w64-x86_64.cmake
# The 32-bit build's file (toolchain-mingw-w64-i686.cmake) sets LAUNCHER_MINGW_ARCH and reads
# this one.

if(NOT LAUNCHER_MINGW_ARCH)
  set(LAUNCHER_MINGW_ARCH x86_64)
endif()
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR ${LAUNCHER_MINGW_ARCH})

set(LAUNCHER_MINGW_TRIPLE ${LAUNCHER_MINGW_ARCH}-w64-mingw32)
# The posix flavour: std::thread, std::mutex and std::condition_variable need it in GCC 12.
set(CMAKE_C_COMPILER ${LAUNCHER_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${LAUNCHER_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${LAUNCHER_MINGW_TRIPLE}-windres)
# CMake cannot tell the binutils prefix from a compiler name ending in "-posix".
set(CMAKE_AR ${LAUNCHER_MINGW_TRIPLE}-ar CACHE FILEPATH "")
set(CMAKE_RANLIB ${LAUNCHER_MINGW_TRIPLE}-ranlib CACHE FILEPATH "")

# Where scripts/setup --windows puts the libraries; the environment variable is what the script
# reads too. Passed on to the checks CMake compiles, which read this file again.
if(NOT DEFINED LAUNCHER_WINDOWS_DEPS)
  if(DEFINED ENV{VERUDIZI_MINGW_ROOT})
    set(LAUNCHER_WINDOWS_DEPS "$ENV{VERUDIZI_MINGW_ROOT}/${LAUNCHER_MINGW_ARCH}")
  else()
    set(LAUNCHER_WINDOWS_DEPS /opt/verudizi-mingw/${LAUNCHER_MINGW_ARCH})
  endif()
endif()
set(LAUNCHER_WINDOWS_DEPS "${LAUNCHER_WINDOWS_DEPS}" CACHE PATH
  "Prefix of the Windows build's third-party libraries (scripts/setup --windows)")
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES LAUNCHER_WINDOWS_DEPS)

# Headers and libraries only from the target's own trees, never the build machine's /usr.
set(CMAKE_FIND_ROOT_PATH /usr/${LAUNCHER_MINGW_TRIPLE} ${LAUNCHER_WINDOWS_DEPS})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# One .exe that needs only Windows' own DLLs: libgcc, libstdc++ and winpthread linked in.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")

# ctest (and gtest_discover_tests) run the test programs through Wine. Debian's wine64 loader is
# not on PATH; the wine wrapper picks it for a 64-bit program as well. A 32-bit program needs
# Debian's wine32 (the i386 loader /usr/lib/wine/wine).
if(NOT CMAKE_CROSSCOMPILING_EMULATOR)
  if(LAUNCHER_MINGW_ARCH STREQUAL "x86_64")
    find_program(LAUNCHER_WINE64 NAMES wine64 wine PATHS /usr/lib/wine NO_CMAKE_FIND_ROOT_PATH)
    if(LAUNCHER_WINE64)
      set(CMAKE_CROSSCOMPILING_EMULATOR ${LAUNCHER_WINE64})
    endif()
  else()
    find_program(LAUNCHER_WINE32 NAMES wine PATHS /usr/lib/wine NO_DEFAULT_PATH NO_CMAKE_FIND_ROOT_PATH)
    if(LAUNCHER_WINE32)
      set(CMAKE_CROSSCOMPILING_EMULATOR ${LAUNCHER_WINE32})
    endif()
  endif()
endif()
