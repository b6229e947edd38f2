#!/usr/bin/env bash
# The Windows launcher under Wine against the Linux launcher, side by side in one run, with the
# same game and the same servers:
#   install  Verudizi.exe updating an empty game directory (target: the Windows build at most
#            1.5x of the Linux build's time).
#   no-op    Verudizi.exe with everything current, its digest cache filled (target: at most 1.5x).
# Wine's own start of a program is part of every Windows figure; the time of
# `wine Verudizi.exe --version`, which starts Wine and the program and does nothing else, is
# printed beside them as that floor, with the Linux program's --version for comparison.
#
# The Windows build is taken from LAUNCHER_WINDOWS_BUILD (default build-windows/ beside build/,
# made by scripts/build-windows); without its Verudizi.exe, or without Wine, the section is
# skipped. The Linux build is LAUNCHER_BUILD as for every section. Nothing is built here.
#
# The game is the sample game of scripts/lib/sample-release.sh: WINDOWS_SMALL assets (default
# 200), WINDOWS_BIG_FILES x WINDOWS_BIG_MIB (default 4 x 16) and a package of 60 maps. It is
# published twice by release-tool, identical but for the updater each launcher starts (the
# sample's shell script for Linux, the Windows build's test_note_writer.exe for Windows); nginx
# serves the one download tree both share (files are named by their digest) and one
# version-server serves each release. All of it, and Wine's server (which makes the Windows
# program's sockets), runs in a private network namespace. Each side runs ROUNDS times (default
# 5), alternating; the median counts. Wine's prefix is a new one in the work directory (or
# BENCH_WINEPREFIX, kept between runs), made before anything is timed.
set -euo pipefail
# shellcheck source=../lib/bench-section.sh
source "$(dirname "$0")/../lib/bench-section.sh"
# shellcheck source=../lib/wine.sh
source "$(dirname "$0")/../lib/wine.sh"

windows=${LAUNCHER_WINDOWS_BUILD:-$repo/build-windows}
winbin=$windows/bin
for program in Verudizi.exe test_note_writer.exe; do
  if [ ! -f "$winbin/$program" ]; then
    echo "windows.sh: skipped: $winbin/$program is missing (scripts/setup --windows && scripts/build-windows" \
      "make it; LAUNCHER_WINDOWS_BUILD names another Windows build)"
    exit 0
  fi
done
if [ ! -x "$WINE" ]; then
  echo "windows.sh: skipped: no Wine ($WINE; scripts/setup --windows installs it)"
  exit 0
fi
bench_needs Verudizi.exe release-tool version-server
bench_isolate "$@"

rounds=${ROUNDS:-5}
small=${WINDOWS_SMALL:-200}
big_files=${WINDOWS_BIG_FILES:-4}
big_mib=${WINDOWS_BIG_MIB:-16}

work=$(mktemp -d /tmp/launcher-bench-windows.XXXXXX)
pids=()
cleanup() {
  wine_stop
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null && wait "$pid" 2>/dev/null || true; done
  stop_nginx
  rm -rf "$work"
}
trap cleanup EXIT
fail() {
  echo "windows.sh: $*" >&2
  exit 1
}

seconds() { awk -v ns="$1" 'BEGIN { printf "%.3f", ns / 1e9 }'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }
median() { printf '%s\n' "$@" | sort -n | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : int((v[NR / 2] + v[NR / 2 + 1]) / 2) }'; }

# Copies of the programs, taken once: every round runs the same bytes even when a build directory
# is rebuilt meanwhile.
mkdir -p "$work/bin-linux" "$work/bin-windows"
cp "$bin/Verudizi.exe" "$bin/release-tool" "$bin/version-server" "$work/bin-linux/"
cp "$winbin/Verudizi.exe" "$winbin/test_note_writer.exe" "$work/bin-windows/"
bin=$work/bin-linux
winbin=$work/bin-windows

# Inside the namespace, so that Wine's server, where the Windows program's sockets live, is too.
# Its first start in a new prefix takes seconds: done here, before any timing.
wine_prefix "${BENCH_WINEPREFIX:-$work/wine}" null
"$WINE" "$winbin/Verudizi.exe" --version > /dev/null 2>&1 || fail "the Windows launcher does not start under Wine"

# --- the releases -----------------------------------------------------------------------------
game=$work/game-build
make_sample_game "$game" "$small" "$big_files" "$big_mib" 20000 1000
mkdir -p "$work/http" "$work/nginx"
start_nginx "$work/nginx" "$work/http" || fail "nginx did not start"
declare -A version_host
for side in linux windows; do
  if [ "$side" = windows ]; then
    cp "$winbin/test_note_writer.exe" "$game/updater/Updater.exe"
  fi
  "$bin/release-tool" publish "$game" "$work/release-$side" --host "127.0.0.1:$NGINX_PORT" \
    --package data/maps --gameclient bin/game > /dev/null
  cp -Rln "$work/release-$side/http/." "$work/http/"
  mkdir -p "$work/vs-$side"
  start_version_server "$bin" "$work/vs-$side" "$work/release-$side/version" || fail "version-server did not start"
  pids+=("$VERSION_SERVER_PID")
  version_host[$side]=$VERSION_HOST
done
cat "$work"/http/files/*/* > /dev/null
mapfile -t remote < <(cd "$work/release-linux/http" && find files -type f)
install_bytes=$(cd "$work/release-linux/http" && du -cb --apparent-size "${remote[@]}" | tail -n1 | cut -f1)

# --- the two launchers --------------------------------------------------------------------------
player_dir() {
  local side=$1 dir=$work/player-$1
  rm -rf "$dir" && mkdir -p "$dir"
  if [ "$side" = windows ]; then cp "$winbin/Verudizi.exe" "$dir/"; else cp "$bin/Verudizi.exe" "$dir/"; fi
  printf 'starter_cfg_host %s\n' "${version_host[$side]}" > "$dir/test.cfg"
}
# Both on the console, neither waiting for a window.
launch() {
  local side=$1 dir=$work/player-$1
  if [ "$side" = windows ]; then
    (cd "$dir" && "$WINE" Verudizi.exe --console > "$work/$side.out" 2>&1)
  else
    (cd "$dir" && env -u DISPLAY -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM ./Verudizi.exe > "$work/$side.out" 2>&1)
  fi || { cat "$work/$side.out" >&2; fail "the $side launcher failed"; }
}
# The Windows updater (the note writer) runs on after the launcher has ended: wait for its note,
# untimed, so that nothing is still writing in the directory when the next round starts.
updater_done() {
  local note=$work/player-windows/note.txt i
  [ "$1" = windows ] || return 0
  for ((i = 0; i < 300; i++)); do
    [ -f "$note" ] && { rm -f "$note"; return 0; }
    sleep 0.05
  done
  fail "the Windows launcher did not start its updater"
}
timed() {
  local start
  start=$(now)
  "$@"
  echo $(($(now) - start))
}

# --- install ------------------------------------------------------------------------------------
declare -A install_ns
for ((round = 0; round < rounds; round++)); do
  for side in linux windows; do
    player_dir "$side"
    install_ns[$side]+=" $(timed launch "$side")"
    updater_done "$side"
  done
done
for side in linux windows; do
  cmp -s "$game/bin/big_1.pak" "$work/player-$side/bin/big_1.pak" || fail "the $side install differs"
  cmp -s "$game/data/maps/map_60.txt" "$work/player-$side/data/maps/map_60.txt" || fail "the $side package was not unpacked"
done

# --- no-op --------------------------------------------------------------------------------------
# The installed games are left two seconds so their files' change times settle; one more run
# each then records every digest, as a player's second start would.
sleep 2.1
declare -A noop_ns cached
for side in linux windows; do
  launch "$side"
  updater_done "$side"
  cached[$side]=$(($(wc -l < "$work/player-$side/updater/digest_cache.dat") - 2))
done
for ((round = 0; round < rounds; round++)); do
  for side in linux windows; do
    noop_ns[$side]+=" $(timed launch "$side")"
    updater_done "$side"
  done
done

# --- start-up floor -----------------------------------------------------------------------------
version() {
  if [ "$1" = windows ]; then
    (cd "$work/player-windows" && "$WINE" Verudizi.exe --version > /dev/null 2>&1)
  else
    (cd "$work/player-linux" && ./Verudizi.exe --version > /dev/null 2>&1)
  fi
}
declare -A floor_ns
for ((round = 0; round < rounds; round++)); do
  for side in linux windows; do
    floor_ns[$side]+=" $(timed version "$side")"
  done
done

# shellcheck disable=SC2086 # the lists are numbers separated by spaces
{
  li=$(median ${install_ns[linux]}) wi=$(median ${install_ns[windows]})
  ln=$(median ${noop_ns[linux]}) wn=$(median ${noop_ns[windows]})
  lf=$(median ${floor_ns[linux]}) wf=$(median ${floor_ns[windows]})
}
echo "-- windows: the Windows launcher under Wine vs the Linux launcher, fresh install and no-op run"
echo "workload: a game of ${#remote[@]} files, $((install_bytes / 1048576)) MiB on the host ($small assets of 1 to 60 KB," \
  "$big_files files of $big_mib MiB, a package of 60 maps) from nginx and version-server on loopback, the same" \
  "release for both but for the updater (a shell script / a Windows program); install into an empty directory," \
  "then runs with everything current (${cached[linux]} / ${cached[windows]} digests cached, Linux / Windows);" \
  "Wine $("$WINE" --version 2>/dev/null || echo '?'), prefix made beforehand and its server kept running;" \
  "median of $rounds runs each, alternating"
echo "start-up floor (--version)  Linux $(seconds "$lf")s  Windows under Wine $(seconds "$wf")s"
echo "install                     Linux $(seconds "$li")s  Windows under Wine $(seconds "$wi")s" \
  "(less the floor: $(seconds $((wi - wf)))s)"
echo "no-op run                   Linux $(seconds "$ln")s  Windows under Wine $(seconds "$wn")s" \
  "(less the floor: $(seconds $((wn - wf)))s)"
echo "install ratio (Windows time / Linux time): $(ratio "$wi" "$li")x (target <= 1.5x)"
echo "no-op ratio (Windows time / Linux time): $(ratio "$wn" "$ln")x (target <= 1.5x)"
