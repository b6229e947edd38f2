# shellcheck shell=bash
# Sourced by scripts/setup (--windows) and by the scripts that build for Windows: the third-party
# libraries of the Windows builds (MinGW-w64, posix thread model; 64-bit, and 32-bit on request),
# built once per machine from Debian source packages into a prefix outside the clone, kept
# between runs.
#
#   WINDEPS_ROOT            /opt/verudizi-mingw (override with VERUDIZI_MINGW_ROOT)
#   windows_deps_arch ARCH  x86_64 (the default) or i686: which prefix the calls below mean
#   WINDEPS_PREFIX          $WINDEPS_ROOT/ARCH: what cmake/WindowsDeps.cmake reads
#   windows_deps_current    true when the prefix holds what this script would build now
#   windows_deps_build      builds the prefix unless it is current (needs root and the packages)
#
# The prefix, built whole in a directory beside it and moved into place at the end:
#   include/openssl/        OpenSSL's headers
#   include/isa-l.h, include/isa-l/
#   boost-include/boost     a symlink to /usr/include/boost: Boost's headers without the rest of
#                           the build machine's /usr/include on the cross compiler's path
#   lib/libcrypto.a         OpenSSL 3.0 libcrypto only (no engines, modules or config loading)
#   lib/libboost_filesystem.a, lib/libboost_thread.a (win32 threads), lib/libboost_chrono.a
#   lib/libisal.a           on 32-bit its portable C routines: the assembler ones are x86-64 only
#   lib/libgtest.a, libgtest_main.a, libgmock.a, libgmock_main.a, include/gtest, include/gmock,
#   lib/cmake/GTest/        GoogleTest from Debian's googletest sources (/usr/src/googletest), for
#                           the test programs; found by their find_package(GTest)
#   VERSION                 what it was built for; a different wish rebuilds it
#   BUILDINFO               the source package versions, build times and sizes
# zlib is not built: libz-mingw-w64-dev installs it into /usr/x86_64-w64-mingw32.

WINDEPS_ROOT=${VERUDIZI_MINGW_ROOT:-/opt/verudizi-mingw}
WINDEPS_SOURCE_TREE=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
windows_deps_arch() {
  case $1 in
    x86_64)
      WINDEPS_COMPILER_PACKAGE=g++-mingw-w64-x86-64-posix
      WINDEPS_OPENSSL_TARGET=(mingw64)
      ;;
    i686)
      WINDEPS_COMPILER_PACKAGE=g++-mingw-w64-i686-posix
      # OpenSSL 3.0's 32-bit assembler does not build for Windows with binutils 2.40 (ELF-only
      # relocations and directives in its DES and CPU-detection routines): C only.
      WINDEPS_OPENSSL_TARGET=(mingw no-asm)
      ;;
    *)
      echo "windows-deps: no Windows build for the architecture '$1'" >&2
      return 1
      ;;
  esac
  WINDEPS_ARCH=$1
  WINDEPS_PREFIX=$WINDEPS_ROOT/$1
  WINDEPS_TRIPLE=$1-w64-mingw32
  WINDEPS_TOOLCHAIN=$WINDEPS_SOURCE_TREE/cmake/toolchain-mingw-w64-$1.cmake
}
windows_deps_arch x86_64
WINDEPS_JOBS=${WINDEPS_JOBS:-2}
# Raise it whenever the way a library is built changes (options, files, defines).
WINDEPS_RECIPE=2
# Windows 7 is the oldest the launcher supports; the libraries and the launcher must agree, since
# Boost's Windows layer picks its declarations from it.
WINDEPS_WINNT=0x0601

# shellcheck disable=SC2034 # read by scripts/setup
# The 32-bit compiler, NSIS and osslsigncode make the installers (scripts/package --windows).
windows_deps_packages=(g++-mingw-w64-x86-64-posix wine64 libz-mingw-w64-dev xvfb nasm dpkg-dev cmake
  libboost1.74-dev googletest x11-utils g++-mingw-w64-i686-posix nsis osslsigncode)

_windeps_pkg_version() {
  dpkg-query -W -f='${Version}' "$1" 2>/dev/null || echo none
}

# What a current prefix records: the recipe, and the installed packages a rebuild must follow (a
# new cross compiler, or Boost headers the compiled Boost libraries must match).
_windeps_wanted() {
  echo "recipe=$WINDEPS_RECIPE"
  echo "target=$WINDEPS_TRIPLE"
  echo "winnt=$WINDEPS_WINNT"
  echo "compiler=$(_windeps_pkg_version "$WINDEPS_COMPILER_PACKAGE")"
  echo "boost-headers=$(_windeps_pkg_version libboost1.74-dev)"
  echo "googletest=$(_windeps_pkg_version googletest)"
}

windows_deps_current() {
  [ -f "$WINDEPS_PREFIX/VERSION" ] && [ "$(cat "$WINDEPS_PREFIX/VERSION")" = "$(_windeps_wanted)" ]
}

_windeps_log() { echo "setup --windows: $*" >&2; }

# Runs "$@" with its output in $WINDEPS_LOGS/NAME.log, shown in part when it fails.
_windeps_run() {
  local name=$1
  shift
  if ! "$@" >"$WINDEPS_LOGS/$name.log" 2>&1; then
    _windeps_log "$name failed; the end of $WINDEPS_LOGS/$name.log:"
    tail -n 40 "$WINDEPS_LOGS/$name.log" >&2
    return 1
  fi
}

# Times one step, noting it in BUILDINFO.
_windeps_step() {
  local name=$1 start=$SECONDS
  shift
  _windeps_log "$name ..."
  "$@" || return 1
  _windeps_log "$name: $((SECONDS - start)) s"
  echo "time.$name=$((SECONDS - start)) s" >>"$WINDEPS_STAGE/BUILDINFO"
}

# A deb-src entry with the mirror of the machine's own Debian entry (deb822 or one-line format),
# for the bookworm and bookworm-updates suites: not the security suite, whose source files the
# security mirror does not serve.
_windeps_deb_src() {
  local sources=/etc/apt/sources.list.d/debian.sources
  local out=/etc/apt/sources.list.d/verudizi-deb-src.sources
  local uris="" keyring=""
  if [ -f "$sources" ]; then
    # The first stanza naming the bookworm suite itself.
    uris=$(awk -v RS= '/Suites:[^\n]*bookworm([ \n]|$)/ { if (match($0, /URIs:[^\n]*/)) { print substr($0, RSTART + 5, RLENGTH - 5); exit } }' "$sources" | xargs)
    keyring=$(awk -v RS= '/Suites:[^\n]*bookworm([ \n]|$)/ { if (match($0, /Signed-By:[^\n]*/)) { print substr($0, RSTART + 10, RLENGTH - 10); exit } }' "$sources" | xargs)
  elif [ -f /etc/apt/sources.list ]; then
    uris=$(awk '{ sub(/\[[^]]*\]/, "") } $1 == "deb" && $3 == "bookworm" { print $2; exit }' /etc/apt/sources.list)
  fi
  if [ -z "$uris" ]; then
    _windeps_log "no Debian bookworm entry in $sources or /etc/apt/sources.list to take the mirror from"
    return 1
  fi
  {
    echo "# Debian source packages for the Windows build's libraries (scripts/setup --windows)."
    echo "Types: deb-src"
    echo "URIs: $uris"
    echo "Suites: bookworm bookworm-updates"
    echo "Components: main"
    if [ -n "$keyring" ]; then echo "Signed-By: $keyring"; fi
  } >"$out"
  apt-get update -qq
}

# Downloads the source packages into the cache (files already there are not fetched again), and
# sets OPENSSL_DSC, ISAL_DSC and BOOST_ORIG.
_windeps_fetch() {
  local boost_version openssl_version isal_version
  boost_version=$(dpkg-query -W -f='${source:Version}' libboost1.74-dev)
  # The versions apt-get source takes, asked from a directory without the cached files (in the
  # cache it would list nothing).
  openssl_version=$(cd "$WINDEPS_BUILD" && apt-get source --print-uris -qq openssl 2>/dev/null |
    sed -n "s/.* openssl_\([^ ]*\)\.dsc .*/\1/p" | head -n 1)
  isal_version=$(cd "$WINDEPS_BUILD" && apt-get source --print-uris -qq libisal 2>/dev/null |
    sed -n "s/.* libisal_\([^ ]*\)\.dsc .*/\1/p" | head -n 1)
  if [ -z "$openssl_version" ] || [ -z "$isal_version" ]; then
    _windeps_log "apt-get source finds no openssl or libisal source package"
    return 1
  fi
  mkdir -p "$WINDEPS_ROOT/src" || return 1
  _windeps_run download bash -c "cd '$WINDEPS_ROOT/src' && apt-get source --download-only -q \
    'openssl=$openssl_version' 'libisal=$isal_version' 'boost1.74=$boost_version'" || return 1
  OPENSSL_DSC=$WINDEPS_ROOT/src/openssl_$openssl_version.dsc
  ISAL_DSC=$WINDEPS_ROOT/src/libisal_$isal_version.dsc
  BOOST_ORIG=$WINDEPS_ROOT/src/boost1.74_${boost_version%-*}.orig.tar.xz
  local f
  for f in "$OPENSSL_DSC" "$ISAL_DSC" "$BOOST_ORIG"; do
    if [ ! -f "$f" ]; then
      _windeps_log "missing after download: $f"
      return 1
    fi
  done
  case $openssl_version in
    3.0.*) ;;
    *)
      _windeps_log "openssl $openssl_version is not the 3.0 series this build expects"
      return 1
      ;;
  esac
  {
    echo "source.openssl=$openssl_version"
    echo "source.libisal=$isal_version"
    echo "source.boost1.74=$boost_version"
    echo "zlib=libz-mingw-w64-dev $(_windeps_pkg_version libz-mingw-w64-dev)"
  } >>"$WINDEPS_STAGE/BUILDINFO"
}

# libcrypto only, static, with the assembler routines (SHA-1 and SHA-256 speed). Left out: what
# the launcher never calls, and everything that would load code or settings from the player's
# machine at run time (engines, modules, DSOs, the automatic openssl.cnf).
_windeps_openssl() {
  local dir=$WINDEPS_BUILD/openssl
  _windeps_run openssl-extract dpkg-source -x "$OPENSSL_DSC" "$dir" || return 1
  (
    cd "$dir" &&
      ./Configure "${WINDEPS_OPENSSL_TARGET[@]}" --cross-compile-prefix="$WINDEPS_TRIPLE-" \
        --prefix="$WINDEPS_PREFIX" --libdir=lib \
        no-shared no-module no-dso no-engine no-tests no-legacy no-autoload-config no-comp \
        no-sock no-ssl3 no-ktls no-async no-ui-console no-capieng no-padlockeng no-afalgeng \
        no-idea no-mdc2 no-rc2 no-rc4 no-rc5 no-bf no-cast no-camellia no-aria no-seed \
        no-sm2 no-sm3 no-sm4 no-whirlpool no-md4 no-rmd160 no-siphash no-scrypt \
        no-srp no-ct no-ocsp no-ts no-cms no-gost no-ec2m \
        -D_WIN32_WINNT="$WINDEPS_WINNT"
  ) >"$WINDEPS_LOGS/openssl-configure.log" 2>&1 || {
    _windeps_log "openssl configure failed; see $WINDEPS_LOGS/openssl-configure.log"
    tail -n 20 "$WINDEPS_LOGS/openssl-configure.log" >&2
    return 1
  }
  _windeps_run openssl-build make -C "$dir" -j"$WINDEPS_JOBS" build_generated libcrypto.a || return 1
  mkdir -p "$WINDEPS_STAGE/include/openssl" &&
    cp "$dir"/include/openssl/*.h "$WINDEPS_STAGE/include/openssl/" &&
    cp "$dir/libcrypto.a" "$WINDEPS_STAGE/lib/"
}

# igzip (and the CRC routines it needs) through the library's own Makefile in its MinGW mode,
# with nasm for the assembler routines. ISA-L has assembler for x86-64 only: for 32-bit, its
# "noarch" mode builds the C routines it falls back to.
_windeps_isal() {
  local dir=$WINDEPS_BUILD/isal mode=(arch=mingw host_cpu=x86_64)
  if [ "$WINDEPS_ARCH" != x86_64 ]; then
    # Its headers name a byte swap for 64-bit Windows only.
    mode=(arch=noarch "CFLAGS_noarch=-Disal_bswap16=__builtin_bswap16 -Disal_bswap32=__builtin_bswap32 -Disal_bswap64=__builtin_bswap64")
  fi
  _windeps_run isal-extract dpkg-source -x "$ISAL_DSC" "$dir" || return 1
  local make_isal=(make -C "$dir" -f Makefile.unx "${mode[@]}" CC="$WINDEPS_TRIPLE-gcc-posix"
    AR="$WINDEPS_TRIPLE-ar" AS=nasm DEBUG= DEBUG_nasm= have_threads=n units=igzip)
  _windeps_run isal-build "${make_isal[@]}" -j"$WINDEPS_JOBS" lib isa-l.h || return 1
  # The public headers of the units built, where Debian's libisal-dev puts them.
  local headers
  # shellcheck disable=SC2016 # make expands it
  headers=$("${make_isal[@]}" -s --no-print-directory --eval 'print-headers: ; @echo $(sort $(extern_hdrs))' print-headers) || return 1
  # shellcheck disable=SC2086 # a list of names without spaces
  mkdir -p "$WINDEPS_STAGE/include/isa-l" &&
    (cd "$dir" && cp $headers "$WINDEPS_STAGE/include/isa-l/") &&
    cp "$dir/isa-l.h" "$WINDEPS_STAGE/include/" &&
    cp "$dir/bin/isa-l.a" "$WINDEPS_STAGE/lib/libisal.a"
}

# Boost's compiled libraries, their sources compiled directly (as Boost's own Jamfiles list them
# for a static Windows build) against the installed Debian headers they must match.
_windeps_boost() {
  local dir=$WINDEPS_BUILD/boost
  mkdir -p "$dir" || return 1
  _windeps_run boost-extract tar -C "$dir" --strip-components=1 -xJf "$BOOST_ORIG" \
    boost/libs/filesystem/src boost/libs/thread/src boost/libs/chrono/src || return 1

  local common="-std=c++17 -O2 -DNDEBUG -D_WIN32_WINNT=$WINDEPS_WINNT -DBOOST_ALL_NO_LIB -I$WINDEPS_STAGE/boost-include"
  local fs_flags="-DBOOST_FILESYSTEM_SOURCE -DBOOST_FILESYSTEM_STATIC_LINK=1 -DBOOST_FILESYSTEM_HAS_BCRYPT -I$dir/libs/filesystem/src"
  local chrono_flags="-DBOOST_CHRONO_STATIC_LINK=1"
  local thread_flags="-DBOOST_THREAD_BUILD_LIB=1 -DBOOST_THREAD_WIN32 -DBOOST_THREAD_USES_CHRONO -DBOOST_CHRONO_STATIC_LINK=1 -DWIN32_LEAN_AND_MEAN -DBOOST_USE_WINDOWS_H"
  {
    local f
    echo "CXX = $WINDEPS_TRIPLE-g++-posix"
    echo "all: filesystem thread chrono"
    for f in codecvt_error_category exception directory operations path path_traits portability \
      unique_path utf8_codecvt_facet windows_file_codecvt; do
      echo "filesystem: filesystem/$f.o"
      echo "filesystem/$f.o: libs/filesystem/src/$f.cpp; @mkdir -p \$(@D) && \$(CXX) $common $fs_flags -c \$< -o \$@"
    done
    for f in win32/thread win32/tss_dll win32/tss_pe win32/thread_primitives future; do
      echo "thread: thread/$f.o"
      echo "thread/$f.o: libs/thread/src/$f.cpp; @mkdir -p \$(@D) && \$(CXX) $common $thread_flags -c \$< -o \$@"
    done
    for f in chrono thread_clock process_cpu_clocks; do
      echo "chrono: chrono/$f.o"
      echo "chrono/$f.o: libs/chrono/src/$f.cpp; @mkdir -p \$(@D) && \$(CXX) $common $chrono_flags -c \$< -o \$@"
    done
  } >"$dir/Makefile"
  _windeps_run boost-build make -C "$dir" -j"$WINDEPS_JOBS" || return 1
  local lib
  for lib in filesystem thread chrono; do
    (cd "$dir" && find "$lib" -name '*.o' | sort | xargs "$WINDEPS_TRIPLE-ar" crs "$WINDEPS_STAGE/lib/libboost_$lib.a") || return 1
  done
}

# The same version as the Linux build's libgtest-dev, built with the project's toolchain file. On
# Windows GoogleTest uses Windows' own threads, as its headers assume there.
_windeps_googletest() {
  local dir=$WINDEPS_BUILD/googletest
  _windeps_run googletest-configure cmake -S /usr/src/googletest -B "$dir" \
    -DCMAKE_TOOLCHAIN_FILE="$WINDEPS_TOOLCHAIN" -DLAUNCHER_WINDOWS_DEPS="$WINDEPS_STAGE" \
    -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$WINDEPS_STAGE" -DCMAKE_INSTALL_LIBDIR=lib \
    -DCMAKE_CXX_FLAGS="-D_WIN32_WINNT=$WINDEPS_WINNT" -Dgtest_disable_pthreads=ON || return 1
  _windeps_run googletest-build cmake --build "$dir" -j"$WINDEPS_JOBS" || return 1
  _windeps_run googletest-install cmake --install "$dir"
}

windows_deps_build() {
  if windows_deps_current; then
    return 0
  fi
  if [ "$(id -u)" -ne 0 ]; then
    _windeps_log "$WINDEPS_PREFIX is missing or out of date; run as root to build it"
    return 1
  fi
  local start=$SECONDS
  mkdir -p "$WINDEPS_ROOT"
  # One build at a time; a second caller waits and then finds the prefix current.
  exec {lockfd}>"$WINDEPS_ROOT/.lock"
  flock "$lockfd"
  if windows_deps_current; then
    exec {lockfd}>&-
    return 0
  fi
  _windeps_log "building the Windows libraries into $WINDEPS_PREFIX"
  WINDEPS_STAGE=$WINDEPS_PREFIX.new
  if [ "$WINDEPS_ARCH" = x86_64 ]; then
    WINDEPS_BUILD=$WINDEPS_ROOT/build
    WINDEPS_LOGS=$WINDEPS_ROOT/logs
  else
    WINDEPS_BUILD=$WINDEPS_ROOT/build-$WINDEPS_ARCH
    WINDEPS_LOGS=$WINDEPS_ROOT/logs-$WINDEPS_ARCH
  fi
  rm -rf "$WINDEPS_STAGE" "$WINDEPS_BUILD"
  mkdir -p "$WINDEPS_STAGE/lib" "$WINDEPS_STAGE/include" "$WINDEPS_STAGE/boost-include" "$WINDEPS_BUILD" "$WINDEPS_LOGS"
  ln -s /usr/include/boost "$WINDEPS_STAGE/boost-include/boost"
  : >"$WINDEPS_STAGE/BUILDINFO"
  local ok=1
  _windeps_step sources _windeps_deb_src && _windeps_step download _windeps_fetch &&
    _windeps_step isa-l _windeps_isal &&
    _windeps_step boost _windeps_boost &&
    _windeps_step googletest _windeps_googletest &&
    _windeps_step openssl _windeps_openssl || ok=0
  if [ $ok = 1 ]; then
    local a
    for a in "$WINDEPS_STAGE"/lib/*.a; do
      echo "size.$(basename "$a")=$(stat -c %s "$a")" >>"$WINDEPS_STAGE/BUILDINFO"
    done
    echo "time.total=$((SECONDS - start)) s" >>"$WINDEPS_STAGE/BUILDINFO"
    _windeps_wanted >"$WINDEPS_STAGE/VERSION"
    rm -rf "$WINDEPS_PREFIX"
    mv "$WINDEPS_STAGE" "$WINDEPS_PREFIX"
    rm -rf "$WINDEPS_BUILD"
    _windeps_log "done in $((SECONDS - start)) s: $WINDEPS_PREFIX"
  else
    _windeps_log "failed; the logs are in $WINDEPS_LOGS, the build tree in $WINDEPS_BUILD"
  fi
  exec {lockfd}>&-
  [ $ok = 1 ]
}
