# The Windows build's third-party libraries, included by the top CMakeLists.txt in place of its
# find_package calls when cross-building (cmake/toolchain-mingw-w64-x86_64.cmake). It defines the
# targets and variables the Linux build gets from find_package, from the prefix that
# scripts/setup --windows builds (scripts/lib/windows-deps.sh says what is in it):
#   Boost::boost (Boost::headers), Boost::system, Boost::filesystem, Boost::thread,
#   Boost::chrono, Boost::iostreams, Boost::date_time, ZLIB::ZLIB, OpenSSL::Crypto,
#   ISAL_INCLUDE_DIR, ISAL_LIBRARY and LAUNCHER_HAVE_ISAL; XXHASH_INCLUDE_DIR (a header of the
#   build machine's, not of the prefix);
# GoogleTest is in the prefix too, for the tests' own find_package(GTest).
# Everything is linked statically: the programs need nothing beside them but Windows' DLLs.

if(NOT LAUNCHER_WINDOWS_DEPS)
  set(LAUNCHER_WINDOWS_DEPS /opt/verudizi-mingw/x86_64)
endif()
set(_windeps "${LAUNCHER_WINDOWS_DEPS}")
if(NOT LAUNCHER_MINGW_TRIPLE)
  set(LAUNCHER_MINGW_TRIPLE x86_64-w64-mingw32)
endif()

# A prefix built by another version of the script may lack a library or hold one built another
# way: the recipe it records must be the one the script in this tree builds.
file(STRINGS "${CMAKE_CURRENT_LIST_DIR}/../scripts/lib/windows-deps.sh" _windeps_want REGEX "^WINDEPS_RECIPE=")
string(REPLACE "WINDEPS_RECIPE=" "recipe=" _windeps_want "${_windeps_want}")
set(_windeps_have "")
if(EXISTS "${_windeps}/VERSION")
  file(STRINGS "${_windeps}/VERSION" _windeps_have REGEX "^recipe=")
endif()
if(NOT _windeps_have STREQUAL _windeps_want)
  message(FATAL_ERROR "The Windows libraries in ${_windeps} are missing or out of date "
    "(${_windeps_have}, this tree wants ${_windeps_want}): run scripts/setup --windows")
endif()
file(STRINGS "${_windeps}/VERSION" _windeps_winnt REGEX "^winnt=")
string(REPLACE "winnt=" "" _windeps_winnt "${_windeps_winnt}")

# The oldest Windows supported, the same for the prefix's libraries (Boost picks its Windows
# declarations from it) as for every file of the project. Without NOMINMAX, <windows.h> (which
# Asio includes) turns std::min and std::max into macros; WIN32_LEAN_AND_MEAN keeps it from
# pulling in the old winsock.h, which clashes with Asio's winsock2.h.
add_compile_definitions(_WIN32_WINNT=${_windeps_winnt} WINVER=${_windeps_winnt} NOMINMAX WIN32_LEAN_AND_MEAN)

# xxHash, header-only (XXH_INLINE_ALL), for the chunk hashes of chunk maps: Debian's header
# (libxxhash-dev), seen like Boost's through a directory of the build tree holding nothing else.
set(XXHASH_INCLUDE_DIR "${CMAKE_BINARY_DIR}/xxhash-include")
file(MAKE_DIRECTORY "${XXHASH_INCLUDE_DIR}")
file(CREATE_LINK /usr/include/xxhash.h "${XXHASH_INCLUDE_DIR}/xxhash.h" SYMBOLIC)

# Boost's headers are Debian's (/usr/include/boost), seen through a directory holding nothing
# but them, so that no other header of the build machine reaches the cross compiler.
add_library(Boost::headers INTERFACE IMPORTED)
set_target_properties(Boost::headers PROPERTIES
  INTERFACE_INCLUDE_DIRECTORIES "${_windeps}/boost-include"
  # Asio's sockets and its AcceptEx and ConnectEx.
  INTERFACE_LINK_LIBRARIES "ws2_32;mswsock")
add_library(Boost::boost INTERFACE IMPORTED)
set_target_properties(Boost::boost PROPERTIES INTERFACE_LINK_LIBRARIES Boost::headers)
# Header-only since Boost 1.69.
add_library(Boost::system INTERFACE IMPORTED)
set_target_properties(Boost::system PROPERTIES INTERFACE_LINK_LIBRARIES Boost::headers)
# Linked by the Linux build but not built for Windows: nothing of theirs that needs compiling is
# used.
foreach(_windeps_component iostreams date_time)
  add_library(Boost::${_windeps_component} INTERFACE IMPORTED)
  set_target_properties(Boost::${_windeps_component} PROPERTIES INTERFACE_LINK_LIBRARIES Boost::headers)
endforeach()

add_library(Boost::chrono STATIC IMPORTED)
set_target_properties(Boost::chrono PROPERTIES
  IMPORTED_LOCATION "${_windeps}/lib/libboost_chrono.a"
  INTERFACE_COMPILE_DEFINITIONS BOOST_CHRONO_STATIC_LINK=1
  INTERFACE_LINK_LIBRARIES Boost::headers)

add_library(Boost::filesystem STATIC IMPORTED)
set_target_properties(Boost::filesystem PROPERTIES
  IMPORTED_LOCATION "${_windeps}/lib/libboost_filesystem.a"
  INTERFACE_COMPILE_DEFINITIONS BOOST_FILESYSTEM_STATIC_LINK=1
  # unique_path draws from BCryptGenRandom.
  INTERFACE_LINK_LIBRARIES "Boost::headers;bcrypt")

# Boost.Thread on Windows threads, static: BOOST_THREAD_USE_LIB selects the library's thread
# exit hooks (a TLS callback in the library) that run thread_specific_ptr cleanups.
add_library(Boost::thread STATIC IMPORTED)
set_target_properties(Boost::thread PROPERTIES
  IMPORTED_LOCATION "${_windeps}/lib/libboost_thread.a"
  INTERFACE_COMPILE_DEFINITIONS "BOOST_THREAD_USE_LIB=1;BOOST_THREAD_WIN32"
  INTERFACE_LINK_LIBRARIES "Boost::chrono;Boost::headers")
set(Boost_FOUND TRUE)
set(Boost_VERSION 1.74.0)

# MinGW-w64's own zlib (libz-mingw-w64-dev). The static archive by name: a plain search would
# find the import library of zlib1.dll first. Its header is on the compiler's own path.
add_library(ZLIB::ZLIB STATIC IMPORTED)
set_target_properties(ZLIB::ZLIB PROPERTIES IMPORTED_LOCATION "/usr/${LAUNCHER_MINGW_TRIPLE}/lib/libz.a")
set(ZLIB_FOUND TRUE)
set(ZLIB_LIBRARIES ZLIB::ZLIB)

add_library(OpenSSL::Crypto STATIC IMPORTED)
set_target_properties(OpenSSL::Crypto PROPERTIES
  IMPORTED_LOCATION "${_windeps}/lib/libcrypto.a"
  INTERFACE_INCLUDE_DIRECTORIES "${_windeps}/include"
  # CryptGenRandom and the event log (advapi32), its error box (user32), certificate stores
  # (crypt32), sockets (ws2_32).
  INTERFACE_LINK_LIBRARIES "advapi32;user32;crypt32;ws2_32")
set(OPENSSL_FOUND TRUE)
set(OPENSSL_INCLUDE_DIR "${_windeps}/include")
set(OPENSSL_CRYPTO_LIBRARY OpenSSL::Crypto)

# ISA-L's igzip; without it the packages are inflated by zlib.
if(EXISTS "${_windeps}/lib/libisal.a")
  set(LAUNCHER_HAVE_ISAL ON)
  set(ISAL_INCLUDE_DIR "${_windeps}/include")
  set(ISAL_LIBRARY "${_windeps}/lib/libisal.a")
else()
  set(LAUNCHER_HAVE_ISAL OFF)
  set(ISAL_INCLUDE_DIR "")
  set(ISAL_LIBRARY "")
endif()
