#!/usr/bin/env bash
# The Windows launcher (this build's Verudizi.exe, under Wine) moves to a test channel and back,
# against the Linux version-server serving a release directory with two channels (live and
# beta) published by the Linux release-tool, and nginx.
#   1. Without a setting it takes live's release; the version server then knows it by its hello.
#   2. "channel beta" in launcher_settings.cfg: the next run takes beta's release.
#   3. "channel live" again: live's files come back, although beta's release is the newer one.
# The Linux launcher does the same runs beside it and ends with the same files.
# Arguments: the Windows build directory, the Linux build directory.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
windows=$(cd "${1:?windows build directory}" && pwd)
linux=${2:-$root/build}
for program in "$windows/bin/Verudizi.exe" "$windows/bin/test_note_writer.exe" "$linux/bin/release-tool" \
  "$linux/bin/version-server" "$linux/bin/Verudizi.exe"; do
  if [ ! -f "$program" ]; then
    echo "$program was not built"
    exit 77
  fi
done
# shellcheck source=../../scripts/lib/nginx.sh
source "$root/scripts/lib/nginx.sh"
# shellcheck source=../../scripts/lib/sample-release.sh
source "$root/scripts/lib/sample-release.sh"
# shellcheck source=../../scripts/lib/wine.sh
source "$root/scripts/lib/wine.sh"

work=$(mktemp -d "${TMPDIR:-/tmp}/launcher-windows-channels.XXXXXX")
cleanup() {
  if [ -n "$VERSION_SERVER_PID" ]; then
    kill "$VERSION_SERVER_PID" 2>/dev/null || true
    wait "$VERSION_SERVER_PID" 2>/dev/null || true
  fi
  stop_nginx
  wine_stop
  [ -n "${KEEP_E2E:-}" ] && echo "kept $work" >&2 || rm -rf "$work"
}
trap cleanup EXIT
fail() {
  echo "windows channels: $*" >&2
  exit 1
}
wine_prefix "${WINEPREFIX_FOR_TESTS:-$windows/wine-tests}" null

# ------------------------------------------------------------------ two channels
for channel in live beta; do
  mkdir -p "$work/$channel-build/updater" "$work/$channel-build/data"
  cp "$windows/bin/test_note_writer.exe" "$work/$channel-build/updater/Updater.exe"
  printf '%s build\n' "$channel" > "$work/$channel-build/data/which.txt"
  head -c 70000 /dev/urandom > "$work/$channel-build/data/$channel-only.bin"
done
mkdir -p "$work/release/http" "$work/nginx"
start_nginx "$work/nginx" "$work/release/http" || fail "nginx did not start"
publish() {
  "$linux/bin/release-tool" publish "$work/$1-build" "$work/release" --host "127.0.0.1:$NGINX_PORT" "${@:2}" \
    >> "$work/publish.log" || fail "publish $1 failed"
}
publish live
publish beta --channel beta
start_version_server "$linux/bin" "$work" "$work/release" --release-dir || fail "version-server did not start"

player() {
  mkdir -p "$1"
  cp "$2" "$1/Verudizi.exe"
  printf 'starter_cfg_host %s\n' "$VERSION_HOST" > "$1/test.cfg"
}
win=$work/win
lin=$work/lin
player "$win" "$windows/bin/Verudizi.exe"
player "$lin" "$linux/bin/Verudizi.exe"

# One run of each launcher with the setting given; both must end with the channel's build.
run_both() {
  local setting=$1 expected=$2 dir
  for dir in "$win" "$lin"; do
    if [ -n "$setting" ]; then printf '%s\n' "$setting" > "$dir/launcher_settings.cfg"; fi
    if [ "$dir" = "$win" ]; then
      (cd "$dir" && "$WINE" Verudizi.exe --console) > "$work/run.out" 2>&1 || { cat "$work/run.out" >&2; fail "the Windows run ($setting) failed"; }
    else
      # Its updater is the Windows one, which Linux cannot start: the files tell how it went.
      (cd "$dir" && env -u DISPLAY -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM ./Verudizi.exe --console) > "$work/run.out" 2>&1 || true
    fi
    [ "$(cat "$dir/data/which.txt")" = "$expected build" ] ||
      fail "$(basename "$dir"): with '${setting:-no setting}' the game holds '$(cat "$dir/data/which.txt")', not the $expected build"
    cmp -s "$dir/data/$expected-only.bin" "$work/$expected-build/data/$expected-only.bin" ||
      fail "$(basename "$dir"): the $expected build's own file is not there"
  done
}

run_both "" live
[ -s "$win/updater/installation_id.txt" ] || fail "the Windows launcher made no installation id"
grep -qx '[0-9a-f]\{32\}' "$win/updater/installation_id.txt" || fail "the installation id is not 32 hex digits"
echo "no setting: live's build"
run_both "channel beta" beta
echo "channel beta: beta's build"
run_both "channel live" live
echo "channel live again: live's build, although beta's release is newer"

# The server saw hellos and kept the ids to itself.
grep -q 'hello' "$work/version-server.log" || fail "the version server logged no hello"
for id in $(cat "$win/updater/installation_id.txt" "$lin/updater/installation_id.txt"); do
  if grep -q "$id" "$work/version-server.log"; then fail "the server's output holds an installation id"; fi
done
echo "the server logged the hellos and no installation id"
