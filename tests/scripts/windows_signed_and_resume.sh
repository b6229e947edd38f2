#!/usr/bin/env bash
# The Windows launcher (this build's Verudizi.exe, under Wine) against the Linux servers on
# loopback, in a game directory that trusts a release key (release-key.pub beside the program):
#   1. A release signed by release-tool publish --sign is taken: every file arrives, the
#      sequence is recorded, the updater is started, exit 0.
#   2. Forged releases are refused (a manifest changed after signing; a release signed by a key
#      the player does not trust): the refusal is logged and nothing of the release is applied
#      (no download, no deletion, no updater, the recorded files and sequence unchanged); the
#      same run takes the release once the servers offer the one the publisher signed.
#   3. A run killed in the middle of a slow download (nginx's limit_rate) leaves its .tmp; the
#      next run asks for the rest with "Range: bytes=N-" and ends with the right file. N is the
#      end of the last kept chunk that the file's chunk map confirms (never more than was kept,
#      never 0): the kept bytes are checked, not trusted.
# Arguments: the Windows build directory, the Linux build directory.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
windows=$(cd "${1:?windows build directory}" && pwd)
linux=${2:-$root/build}
for program in "$windows/bin/Verudizi.exe" "$windows/bin/test_note_writer.exe" "$linux/bin/release-tool" \
  "$linux/bin/version-server"; do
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

work=$(mktemp -d "${TMPDIR:-/tmp}/launcher-windows-signed.XXXXXX")
player=$work/player
launcher_pid=""
cleanup() {
  if [ -n "$launcher_pid" ]; then
    kill_launcher "$player"
    wait "$launcher_pid" 2>/dev/null || true
  fi
  [ -n "$VERSION_SERVER_PID" ] && kill "$VERSION_SERVER_PID" 2>/dev/null && wait "$VERSION_SERVER_PID" 2>/dev/null
  stop_nginx
  wine_stop
  if [ -n "${KEEP_E2E:-}" ]; then
    echo "kept $work" >&2
  else
    rm -rf "$work"
  fi
}
trap cleanup EXIT
fail() {
  echo "windows signed and resume: $*" >&2
  exit 1
}
# Wine's prefix of this build's tests; without a display the launcher runs on the console.
wine_prefix "${WINEPREFIX_FOR_TESTS:-$windows/wine-tests}" null

# ------------------------------------------------------------------ helpers
# Waits up to 60 s for a command to succeed.
wait_until() {
  local i
  for i in $(seq 1 600); do
    "$@" && return 0
    sleep 0.1
  done
  return 1
}
# Every run is bounded: a launcher that never ends fails the test instead of hanging it.
start_launcher() {
  rm -f "$player/note.txt"
  (cd "$player" && exec timeout 180 "$WINE" Verudizi.exe --console) > "$work/launcher.out" 2>&1 &
  launcher_pid=$!
}
finish_launcher() {
  local status=0
  # (without bash's note on a launcher killed on purpose)
  { wait "$launcher_pid"; } 2>/dev/null || status=$?
  launcher_pid=""
  return "$status"
}
run_launcher() {
  local status=0
  start_launcher
  finish_launcher || status=$?
  [ "$status" = 0 ] || { cat "$work/launcher.out" >&2; show_log; fail "$1 ended with $status"; }
}
# The Windows process itself (Wine runs it as a Unix process named by its command line), found
# by its working directory so that no other launcher on the machine is touched; kill -9 as a
# power cut or the task manager would end it. The Wine server and the prefix's other programs
# are left running.
kill_launcher() {
  local dir=$1 pid
  for pid in $(pgrep -f 'Verudizi\.exe' || true); do
    [ "$(readlink "/proc/$pid/cwd" 2>/dev/null)" = "$dir" ] || continue
    case $(tr '\0' '\n' < "/proc/$pid/cmdline" 2>/dev/null | head -n 1) in
    *Verudizi.exe) kill -9 "$pid" 2>/dev/null || true ;;
    esac
  done
}
# The launcher's run logs hold a line (UTF-8 given, GBK written).
logged() {
  local needle
  needle=$(printf '%s' "$1" | iconv -f UTF-8 -t GBK)
  cat "$player"/Log/*.txt 2>/dev/null | LC_ALL=C grep -qF -- "$needle"
}
show_log() { cat "$player"/Log/*.txt 2>/dev/null | iconv -f GBK -t UTF-8 | tail -n 15 >&2 || true; }
note() { [ -f "$player/note.txt" ] && head -n 1 "$player/note.txt"; }
sequence() { sed -n 's/^sequence //p' "$player/updater/release_state.txt" 2>/dev/null; }
publish() {
  "$linux/bin/release-tool" publish "$game" "$work/release" --host "127.0.0.1:$NGINX_PORT" --package data/maps \
    "$@" > "$work/publish.log" 2>&1 || { cat "$work/publish.log" >&2; fail "publish $* failed"; }
}

# ------------------------------------------------------------------ the servers
game=$work/game
mkdir -p "$game/bin" "$game/updater" "$game/data/maps" "$game/角色"
for i in $(seq 1 6); do head -c $((1000 + i * 7001)) /dev/urandom > "$game/bin/part_$i.bin"; done
for i in $(seq 1 4); do
  { yes "map $i row of tiles" || true; } | head -c $((20000 + i * 1000)) > "$game/data/maps/map_$i.txt"
done
printf 'the game client\n' > "$game/bin/game.exe"
printf '战士的说明书\n' > "$game/角色/说明.txt"
cp "$windows/bin/test_note_writer.exe" "$game/updater/Updater.exe"
# The file of part 3, published only there. Its download from the start (asked for with
# "bytes=0-" or no range) alone is held to 128 KB/s, so that the kill comes in its middle; the
# rest, asked for from a later byte, comes at full speed.
big=$work/big.pak
head -c 3145728 /dev/urandom > "$big"
big_sha1=$(sha1sum "$big" | cut -d ' ' -f 1)

mkdir -p "$work/release/http" "$work/release/version" "$work/nginx"
NGINX_HTTP_EXTRA="log_format requests '\$request|\$http_range|\$status|\$body_bytes_sent';
  access_log $work/nginx/access.log requests;
  map \$uri:\$http_range \$download_rate { default 0; \"~/$big_sha1:(bytes=0-)?\$\" 128k; }
  limit_rate \$download_rate;" \
  start_nginx "$work/nginx" "$work/release/http" || fail "nginx did not start"
start_version_server "$linux/bin" "$work" "$work/release/version" || fail "version-server did not start"
"$linux/bin/release-tool" keygen "$work/keys" > /dev/null
"$linux/bin/release-tool" keygen "$work/stranger" > /dev/null

mkdir -p "$player"
cp "$windows/bin/Verudizi.exe" "$player/Verudizi.exe"
cp "$work/keys/release-key.pub" "$player/release-key.pub"
printf 'starter_cfg_host %s\n' "$VERSION_HOST" > "$player/test.cfg"

# ------------------------------------------------------------------ 1. a signed release
publish --gameclient bin/game.exe --sign "$work/keys/release-key" --sequence 100
run_launcher "the signed release's run"
while IFS= read -r -d '' file; do
  relative=${file#"$game"/}
  cmp -s "$file" "$player/$relative" || fail "$relative differs after the signed release"
done < <(find "$game" -type f -print0)
cmp -s "$work/release/version/launcher_info.cfg" "$player/updater/launcher_info.cfg" || fail "launcher_info.cfg not taken"
wait_until test -f "$player/note.txt" || fail "the updater was not started"
[ "$(note)" = "bin/game.exe" ] || fail "the updater was given '$(note)'"
[ "$(sequence)" = 100 ] || fail "the release's sequence was not recorded: '$(sequence)'"
echo "signed release: taken, sequence 100 recorded"

# ------------------------------------------------------------------ 2. forged releases
# Each case publishes a release with a new game client and a deletion order, spoils it, and
# mends it once the launcher has refused it.
forge_manifest() {
  publish --gameclient "$1" --delete "$2" --sign "$work/keys/release-key" --sequence "$3"
  cp "$work/release/version/launcher_info.cfg" "$work/signed_info.cfg"
  LC_ALL=C sed -i "s|$1|bin/evil.exe|" "$work/release/version/launcher_info.cfg"
  ! cmp -s "$work/release/version/launcher_info.cfg" "$work/signed_info.cfg" || fail "the manifest was not changed"
}
mend_manifest() { cp "$work/signed_info.cfg" "$work/release/version/launcher_info.cfg"; }
forge_key() { publish --gameclient "$1" --delete "$2" --sign "$work/stranger/release-key" --sequence "$3"; }
# The same release signed again under its number, by the trusted key.
mend_key() { publish --gameclient "$1" --delete "$2" --sign "$work/keys/release-key" --sequence "$3"; }

# case | sequence | game client | spoil | mend | the reason logged
while IFS='|' read -r name seq client spoil mend reason; do
  printf 'the game client %s\n' "$name" > "$game/$client"
  victim=victim_$seq.txt
  printf 'ordered deleted by release %s\n' "$seq" > "$player/$victim"
  info_before=$(sha1sum < "$player/updater/launcher_info.cfg")
  list_before=$(sha1sum < "$player/updater/files.cfg")
  sequence_before=$(sequence)
  "$spoil" "$client" "$victim" "$seq"
  rm -rf "$player/Log"
  start_launcher
  refusal="拒绝未通过签名校验的发布: $reason"
  wait_until logged "$refusal" || { show_log; fail "$name: no refusal logged"; }
  [ -e "$player/$victim" ] || fail "$name: the forged release's deletion order was carried out"
  [ ! -e "$player/$client" ] || fail "$name: the forged release's game client was downloaded"
  [ "$(sha1sum < "$player/updater/launcher_info.cfg")" = "$info_before" ] || fail "$name: launcher_info.cfg was replaced"
  [ "$(sha1sum < "$player/updater/files.cfg")" = "$list_before" ] || fail "$name: files.cfg was replaced"
  [ "$(sequence)" = "$sequence_before" ] || fail "$name: the sequence became $(sequence)"
  [ ! -e "$player/note.txt" ] || fail "$name: the updater was started"

  "$mend" "$client" "$victim" "$seq"
  status=0
  finish_launcher || status=$?
  [ "$status" = 0 ] || { cat "$work/launcher.out" >&2; show_log; fail "$name: the run ended with $status after the mend"; }
  wait_until test -f "$player/note.txt" || fail "$name: the updater was not started after the mend"
  [ "$(note)" = "$client" ] || fail "$name: the updater was given '$(note)'"
  [ "$(sequence)" = "$seq" ] || fail "$name: sequence '$(sequence)' recorded, not $seq"
  [ ! -e "$player/$victim" ] || fail "$name: the deletion order was not carried out"
  cmp -s "$game/$client" "$player/$client" || fail "$name: $client not downloaded"
  echo "$name: refused (\"$reason\"), nothing applied; the signed release taken afterwards"
done <<'CASES'
manifest changed after signing|200|bin/game2.exe|forge_manifest|mend_manifest|文件内容与签名不符 launcher_info.cfg
signed by an untrusted key|300|bin/game3.exe|forge_key|mend_key|发布没有由受信任的公钥签名
CASES

# ------------------------------------------------------------------ 3. a run killed mid-download
cp "$big" "$game/bin/big.pak"
publish --gameclient bin/game.exe --sign "$work/keys/release-key" --sequence 400
temporary=$player/bin/big.pak.tmp
has_bytes() { [ "$(stat -c %s "$temporary" 2>/dev/null || echo 0)" -ge 65536 ]; }
start_launcher
wait_until has_bytes || { kill_launcher "$player"; show_log; fail "no partial download of bin/big.pak"; }
kill_launcher "$player"
status=0
finish_launcher || status=$?
# timeout ends itself by the signal that ended the launcher.
[ "$status" = 137 ] || fail "the launcher was not killed mid-download (it ended with $status)"
kept=$(stat -c %s "$temporary")
((kept > 0 && kept < 3145728)) || fail "$kept bytes kept: no partial download to continue"
# The next run starts once the killed one is reaped: by then the Wine server has seen its
# connection close and released the launcher's mutex, before the new process can ask for it.

run_launcher "the run after the kill"
cmp -s "$big" "$player/bin/big.pak" || fail "bin/big.pak is wrong after the continued download"
[ ! -e "$temporary" ] || fail "bin/big.pak.tmp was left behind"
[ "$(sequence)" = 400 ] || fail "sequence '$(sequence)' recorded, not 400"
continued_from=
continued() {
  local line start
  while IFS= read -r line; do
    start=${line#*|bytes=}
    start=${start%%-*}
    if ((start > 0 && start <= kept)) && [ "$line" = "${line%|*|*}|206|$((3145728 - start))" ]; then
      continued_from=$start
      return 0
    fi
  done < <(grep -E "^GET /[^ ]*/$big_sha1 HTTP/[0-9.]*\|bytes=[0-9]+-(3145727)?\|" "$work/nginx/access.log")
  return 1
}
wait_until continued || {
  grep "$big_sha1" "$work/nginx/access.log" >&2
  fail "no request for the rest of bin/big.pak from a byte it kept ($kept kept)"
}
from_start=$(grep -c "^GET /[^ ]*/$big_sha1 HTTP/[0-9.]*|bytes=0-|" "$work/nginx/access.log")
[ "$from_start" = 1 ] || { grep "$big_sha1" "$work/nginx/access.log" >&2; fail "bin/big.pak was fetched from 0 again"; }
echo "killed mid-download with $kept of 3145728 bytes kept: continued with bytes=$continued_from-"
