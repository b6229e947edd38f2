# Sourced by the benchmark sections that run the whole program: a sample game to publish with
# release-tool, and the version server to serve it.
#
#   make_sample_game DIR SMALL BIG_FILES BIG_MIB MAP_BASE MAP_STEP
#       SMALL assets of 1 to 60 KB in ten folders, BIG_FILES files of BIG_MIB MiB in bin/, 60 maps
#       of MAP_BASE + i * MAP_STEP bytes in data/maps/ (for a package), a game client and an
#       updater that does nothing.
#   start_version_server BIN WORK ROOT [OPTION]
#       version-server over ROOT on a free loopback port; sets VERSION_SERVER_PID and
#       VERSION_HOST (address:port); returns 1 when it did not start. Its output goes to
#       WORK/version-server.log. OPTION names what ROOT is: --root (the default, a version/
#       directory) or --release-dir (publish's whole OUT, with its channels).

VERSION_SERVER_PID=""
VERSION_HOST=""

make_sample_game() {
  local game=$1 small=$2 big_files=$3 big_mib=$4 map_base=$5 map_step=$6 i dir
  mkdir -p "$game/bin" "$game/updater" "$game/data/maps"
  for i in $(seq 1 "$small"); do
    dir=$game/assets/$((i % 10))
    mkdir -p "$dir"
    head -c $((1000 + (i * 7919) % 60000)) /dev/urandom > "$dir/asset_$i.bin"
  done
  for i in $(seq 1 "$big_files"); do
    head -c $((big_mib * 1048576)) /dev/urandom > "$game/bin/big_$i.pak"
  done
  for i in $(seq 1 60); do
    { yes "map $i row of tiles $(printf '%040d' "$i")" || true; } | head -c $((map_base + i * map_step)) > "$game/data/maps/map_$i.txt"
  done
  printf 'the game client\n' > "$game/bin/game"
  printf '#!/bin/sh\nexit 0\n' > "$game/updater/Updater.exe"
}

start_version_server() {
  local bin=$1 work=$2 root=$3 option=${4:---root}
  "$bin/version-server" "$option" "$root" --listen 127.0.0.1:0 > "$work/version-server.log" 2>&1 &
  VERSION_SERVER_PID=$!
  for _ in $(seq 1 100); do
    grep -q "listening on" "$work/version-server.log" 2>/dev/null && break
    sleep 0.1
  done
  VERSION_HOST=$(sed -n 's/.*listening on \([0-9.]*:[0-9]*\).*/\1/p' "$work/version-server.log" | head -n1)
  [ -n "$VERSION_HOST" ]
}
