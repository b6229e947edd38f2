#!/usr/bin/env bash
# The Windows launcher (this build's Verudizi.exe, under Wine) against the Linux servers on
# loopback: nginx and version-server, with a release made by the Linux release-tool.
#   1. An empty game directory is brought up to date: a package, a file with a Chinese name, a
#      deletion order carried out; the updater (a Windows program) is started with the game
#      client path. The run log's bytes and the requests nginx saw are those of the Linux
#      launcher doing the same run.
#   2. A second run downloads nothing.
#   3. A new launcher published by release-tool is put in place by the cmd.exe command (in a
#      directory with spaces and an "&") and started.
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
# shellcheck source=lib/windows-release.sh
source "$here/lib/windows-release.sh"

work=$(mktemp -d "${TMPDIR:-/tmp}/launcher-windows-e2e.XXXXXX")
cleanup() {
  windows_release_stop
  wine_stop
  [ -n "${KEEP_E2E:-}" ] && echo "kept $work" >&2 || rm -rf "$work"
}
trap cleanup EXIT
fail() {
  echo "windows end to end: $*" >&2
  exit 1
}
# Wine's prefix of this build's tests; without a display the launcher runs on the console.
wine_prefix "${WINEPREFIX_FOR_TESTS:-$windows/wine-tests}" null

# ------------------------------------------------------------------ the release
windows_release_start "$work" "$linux/bin" "$windows/bin/test_note_writer.exe" || fail "a server did not start"
game=$RELEASE_GAME

requests() { [ -f "$work/nginx/access.log" ] && wc -l < "$work/nginx/access.log" || echo 0; }
player_dir() { windows_player_dir "$@"; }
run_windows() { (cd "$1" && "$WINE" Verudizi.exe --console); }

# ------------------------------------------------------------------ 1. an empty directory
win=$work/win
player_dir "$win" "$windows/bin/Verudizi.exe"
before=$(requests)
run_windows "$win" > "$work/win-first.out" 2>&1 || { cat "$work/win-first.out" >&2; fail "the first run failed"; }
sed -n '$p' "$work/win-first.out"
windows_release_matches "$win" || fail "the first run left the game incomplete"
[ ! -e "$win/obsolete.txt" ] || fail "the deletion order was not carried out"
# The updater works in the launcher's directory (no save directory).
wait_for "$win/note.txt" || fail "the updater was not started"
note=$(head -n 1 "$win/note.txt")
[ "$note" = "bin/game.exe" ] || fail "the updater was given '$note', not the game client path"
win_requests=$(sed -n "$((before + 1)),\$p" "$work/nginx/access.log" | sort)

# The same run by the Linux launcher: the same log lines, byte for byte (up to where the updater
# is started, whose line names the directory; four downloads at once order them differently from
# run to run) and the same requests.
lin=$work/lin
player_dir "$lin" "$linux/bin/Verudizi.exe"
before=$(requests)
(cd "$lin" && env -u DISPLAY -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM ./Verudizi.exe > "$work/lin-first.out" 2>&1) || true
lin_requests=$(sed -n "$((before + 1)),\$p" "$work/nginx/access.log" | sort)
[ "$win_requests" = "$lin_requests" ] || {
  diff <(echo "$lin_requests") <(echo "$win_requests") >&2 || true
  fail "the Windows launcher's requests differ from the Linux launcher's"
}
starting_updater=$(printf '\xc6\xf4\xb6\xaf\xb8\xfc\xd0\xc2\xb3\xcc\xd0\xf2') # "启动更新程序" in GBK
cut_log() { LC_ALL=C sed -n "/$starting_updater/q;p" "$1" | LC_ALL=C sort; }
win_log=$(ls "$win"/Log/*.txt)
lin_log=$(ls "$lin"/Log/*.txt)
cut_log "$win_log" > "$work/win.log"
cut_log "$lin_log" > "$work/lin.log"
cmp -s "$work/win.log" "$work/lin.log" || {
  diff <(iconv -f GBK -t UTF-8 "$work/lin.log") <(iconv -f GBK -t UTF-8 "$work/win.log") >&2 || true
  fail "the Windows run log differs from the Linux one"
}
LC_ALL=C grep -q "$starting_updater" "$win_log" || fail "no updater line in the log"
echo "first run: $(echo "$win_requests" | wc -l) requests, log of $(wc -c < "$work/win.log") bytes, both as from Linux"

# ------------------------------------------------------------------ 2. nothing to do
sleep 1 # a new run log is named by the second its run starts in
before=$(requests)
run_windows "$win" > "$work/win-second.out" 2>&1 || { cat "$work/win-second.out" >&2; fail "the second run failed"; }
[ "$(requests)" = "$before" ] || fail "the second run downloaded $(( $(requests) - before )) file(s)"
echo "second run: nothing downloaded"

# ------------------------------------------------------------------ 3. a new launcher
# The note writer stands in for the new launcher: started as Verudizi.exe, it leaves its note.
# (A "%" in it is the unit tests' case: Wine's cmd.exe expands some values again, Windows' never.)
replaced=$work/"Games a & b"
player_dir "$replaced" "$windows/bin/Verudizi.exe"
cp -a "$win"/. "$replaced"/
cp "$windows/bin/Verudizi.exe" "$replaced/Verudizi.exe"
rm -f "$replaced/note.txt"
"$linux/bin/release-tool" publish "$game" "$work/release" --host "127.0.0.1:$NGINX_PORT" --package data/maps \
  --gameclient bin/game.exe --launcher "$windows/bin/test_note_writer.exe" > "$work/publish2.log"
run_windows "$replaced" > "$work/replace.out" 2>&1 || { cat "$work/replace.out" >&2; fail "the replacing run failed"; }
wait_for "$replaced/note.txt" || { ls -la "$replaced" >&2; tail -n 5 "$replaced"/Log/*.txt | iconv -f GBK -t UTF-8 >&2; cat "$work/replace.out" >&2; fail "the new launcher was not started"; }
cmp -s "$replaced/Verudizi.exe" "$windows/bin/test_note_writer.exe" || fail "Verudizi.exe is not the new launcher"
cmp -s "$replaced/Launcher.exe" "$windows/bin/test_note_writer.exe" || fail "Launcher.exe is not the new launcher"
[ ! -e "$replaced/Launcher.exe.tmp" ] || fail "Launcher.exe.tmp was left behind"
echo "new launcher: in place as Verudizi.exe and Launcher.exe, and started"
