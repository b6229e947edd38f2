#!/usr/bin/env bash
# scripts/package --windows: the Windows installer. Its arguments and what it makes are described
# at the top of scripts/package.
set -euo pipefail
repo=$(cd "$(dirname "$0")/../.." && pwd)

usage() {
  echo "usage: scripts/package --windows [--32] [--sign-cert CERT.p12 [--sign-pass-file FILE]" \
    "[--timestamp-url URL]] [BUILD_DIR [OUT_DIR]]" >&2
  exit 2
}
arch=x86_64
cert=""
pass_file=""
timestamp_url=""
positional=()
while [ $# -gt 0 ]; do
  case $1 in
    --32) arch=i686 ;;
    --sign-cert) cert=${2:-}; [ -n "$cert" ] || usage; shift ;;
    --sign-pass-file) pass_file=${2:-}; [ -n "$pass_file" ] || usage; shift ;;
    --timestamp-url) timestamp_url=${2:-}; [ -n "$timestamp_url" ] || usage; shift ;;
    -*) usage ;;
    *) positional+=("$1") ;;
  esac
  shift
done
[ ${#positional[@]} -le 2 ] || usage
if { [ -n "$pass_file" ] || [ -n "$timestamp_url" ]; } && [ -z "$cert" ]; then
  echo "package: --sign-pass-file and --timestamp-url need --sign-cert" >&2
  exit 2
fi
for file in "$cert" "$pass_file"; do
  if [ -n "$file" ] && [ ! -r "$file" ]; then
    echo "package: cannot read $file" >&2
    exit 1
  fi
done

if [ $arch = i686 ]; then
  default_build=$repo/build-windows-32
  target=x86-unicode
  suffix=-x86
  setup=(--windows --32)
else
  default_build=$repo/build-windows
  target=amd64-unicode
  suffix=""
  setup=(--windows)
fi
build=${positional[0]:-$default_build}
out=${positional[1]:-$build/packages}
triple=$arch-w64-mingw32

bash "$repo/scripts/setup" "${setup[@]}"
if [ ! -f "$build/CMakeCache.txt" ]; then
  cmake -S "$repo" -B "$build" -DCMAKE_TOOLCHAIN_FILE="$repo/cmake/toolchain-mingw-w64-$arch.cmake" \
    -DCMAKE_BUILD_TYPE=Release -DLAUNCHER_BUILD_BENCHMARKS=OFF >/dev/null
fi
cmake --build "$build" -j"$(nproc)" --target Verudizi
version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build/CMakeCache.txt")
[ -n "$version" ] || { echo "package: no project version in $build/CMakeCache.txt" >&2; exit 1; }

mkdir -p "$out"
out=$(cd "$out" && pwd)
stage=$(mktemp -d "$out/.stage.XXXXXX")
trap 'rm -rf "$stage"' EXIT
# The published program without its symbol table (a third smaller); the unstripped one, which
# is the same code, stays beside the installer for reading crash addresses.
cp "$build/bin/Verudizi.exe" "$out/Verudizi-$version-unstripped.exe"
"$triple-strip" -o "$stage/Verudizi.exe" "$build/bin/Verudizi.exe"
if [ -f "$build/bin/release-key.pub" ]; then
  cp "$build/bin/release-key.pub" "$stage/"
fi

makensis_args=()
if [ -n "$cert" ]; then
  # One command signs every file, in place; makensis runs it on the uninstaller and the installer
  # it writes. The values are quoted into it, never pasted.
  {
    echo 'set -euo pipefail'
    printf 'sign=(osslsigncode sign -pkcs12 %q -h sha256 -n %q)\n' "$(realpath "$cert")" "Verudizi"
    if [ -n "$pass_file" ]; then printf 'sign+=(-readpass %q)\n' "$(realpath "$pass_file")"; fi
    if [ -n "$timestamp_url" ]; then printf 'sign+=(-ts %q)\n' "$timestamp_url"; fi
    echo 'rm -f "$1.signed"'
    echo '"${sign[@]}" -in "$1" -out "$1.signed" >"$1.sign.log" 2>&1 || { cat "$1.sign.log" >&2; rm -f "$1.signed" "$1.sign.log"; exit 1; }'
    echo 'rm -f "$1.sign.log"'
    echo 'mv -f "$1.signed" "$1"'
  } >"$stage/sign.sh"
  bash "$stage/sign.sh" "$stage/Verudizi.exe"
  makensis_args+=("-DSIGN_SCRIPT=$stage/sign.sh")
fi

# The bytes the installer holds, for release-tool publish --launcher: the launcher replaces
# itself with the published bytes unchanged, so a signed launcher stays signed.
cp "$stage/Verudizi.exe" "$out/Verudizi.exe"

installer=$out/Verudizi-Setup-$version$suffix.exe
rm -f "$installer"
makensis -V2 -INPUTCHARSET UTF8 -DVERSION="$version" -DTARGET="$target" -DSTAGE="$stage" \
  -DICON="$repo/app/windows/Launcher.ico" -DOUTFILE="$installer" "${makensis_args[@]}" \
  "$repo/packaging/windows/Verudizi.nsi" >"$stage/makensis.log" 2>&1 || {
  cat "$stage/makensis.log" >&2
  echo "package: makensis failed" >&2
  exit 1
}
echo "Verudizi.exe: $(stat -c %s "$build/bin/Verudizi.exe") bytes, stripped $(stat -c %s "$stage/Verudizi.exe")" >&2
echo "$installer: $(stat -c %s "$installer") bytes" >&2
echo "$installer"
