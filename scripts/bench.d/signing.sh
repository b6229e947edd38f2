#!/usr/bin/env bash
# What release signatures cost a player: whole no-op runs of Verudizi.exe (everything current)
# against a signed release, once as a launcher with the publisher's key (it fetches release.sig,
# checks the Ed25519 signature and the SHA-256 of files.cfg, launcher_info.cfg and Launcher.exe)
# and once without a key, alternating, ROUNDS times each (default 5); the best run of each counts.
# The reference is sha1sum over every file of the game, run in the same script. The game: FILES
# small files (default 300, 4 to 64 KiB), 3 files of 20 MiB and a package, served by nginx and
# version-server on loopback in a private network namespace.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=../lib/netns.sh
source "$here/../lib/netns.sh"
if [ -z "${LAUNCHER_NETNS:-}" ]; then
  exec bash -c "source '$here/../lib/netns.sh'; run_isolated bash '$here/signing.sh'"
fi
# shellcheck source=../lib/nginx.sh
source "$here/../lib/nginx.sh"

build=${LAUNCHER_BUILD:-$(cd "$here/../.." && pwd)/build}
rounds=${ROUNDS:-5}
files=${FILES:-300}
for program in release-tool version-server Verudizi.exe; do
  [ -x "$build/bin/$program" ] || { echo "signing.sh: $build/bin/$program is missing; build first" >&2; exit 1; }
done

work=$(mktemp -d /tmp/launcher-bench-sign.XXXXXX)
server_pid=""
cleanup() {
  [ -n "$server_pid" ] && { kill "$server_pid" 2>/dev/null || true; wait "$server_pid" 2>/dev/null || true; }
  stop_nginx 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

mkdir -p "$work/source/updater" "$work/source/bin" "$work/source/data" "$work/release/http" "$work/release/version"
printf '#!/bin/sh\nexit 0\n' > "$work/source/updater/Updater.exe"
chmod +x "$work/source/updater/Updater.exe"
printf 'client' > "$work/source/bin/game"
for ((i = 0; i < files; i++)); do
  head -c $((4096 + (i * 997) % 61440)) /dev/urandom > "$work/source/f$i.dat"
done
for i in 1 2 3; do head -c $((20 * 1048576)) /dev/urandom > "$work/source/big$i.pak"; done
for ((i = 0; i < 40; i++)); do head -c 16384 /dev/urandom > "$work/source/data/m$i.map"; done

"$build/bin/release-tool" keygen "$work/keys" > /dev/null
start_nginx "$work" "$work/release/http" || { echo "signing.sh: nginx did not start" >&2; exit 1; }
"$build/bin/release-tool" publish "$work/source" "$work/release" --host "127.0.0.1:$NGINX_PORT" \
  --save-dir game --package data --gameclient bin/game --launcher "$build/bin/Verudizi.exe" \
  --sign "$work/keys/release-key" > /dev/null
"$build/bin/version-server" --root "$work/release/version" --listen 127.0.0.1:0 > "$work/server.out" 2>&1 &
server_pid=$!
port=""
for ((i = 0; i < 500; i++)); do
  port=$(sed -n 's/^listening on 127\.0\.0\.1:\([0-9]*\)$/\1/p' "$work/server.out")
  [ -n "$port" ] && break
  sleep 0.01
done
[ -n "$port" ] || { echo "signing.sh: version-server did not start" >&2; cat "$work/server.out" >&2; exit 1; }

player=$work/player
mkdir -p "$player"
cp "$build/bin/Verudizi.exe" "$player/Verudizi.exe"
cp "$build/bin/Verudizi.exe" "$player/Launcher.exe" # the published launcher is current here
echo "starter_cfg_host 127.0.0.1:$port" > "$player/test.cfg"
cp "$work/keys/release-key.pub" "$player/"

now() { date +%s%N; }
run() {
  (cd "$player" && env -u DISPLAY -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM ./Verudizi.exe > run.out 2>&1) ||
    { echo "signing.sh: the launcher failed: $(cat "$player/run.out")" >&2; exit 1; }
}
run # the install
# A player's files are older than the digest caches' settle time (two seconds): files that new
# are hashed at every run, and would hide what the signature costs.
sleep 2.5
run # and once more, so that both modes start from warm caches

better() { awk -v a="$1" -v b="$2" 'BEGIN { exit !(b == "" || a < b) }'; }
best_signed="" best_unsigned="" best_sha1=""
for ((round = 0; round < rounds; round++)); do
  cp "$work/keys/release-key.pub" "$player/"
  start=$(now); run; took=$(($(now) - start))
  if better "$took" "$best_signed"; then best_signed=$took; fi
  rm "$player/release-key.pub"
  start=$(now); run; took=$(($(now) - start))
  if better "$took" "$best_unsigned"; then best_unsigned=$took; fi
  start=$(now); find "$player/game" -type f -print0 | xargs -0 sha1sum > /dev/null; took=$(($(now) - start))
  if better "$took" "$best_sha1"; then best_sha1=$took; fi
done
grep -q "release.sig" "$work/server.out" || { echo "signing.sh: the signed runs never asked for release.sig" >&2; exit 1; }

ms() { awk -v n="$1" 'BEGIN { printf "%.1f ms", n / 1e6 }'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.3f", a / b }'; }
echo "-- no-op run, $((files + 3)) files + 1 package, best of $rounds"
echo "signed (key, release.sig checked)   $(ms "$best_signed")   $(ratio "$best_signed" "$best_sha1")x of sha1sum"
echo "unsigned (no key)                    $(ms "$best_unsigned")   $(ratio "$best_unsigned" "$best_sha1")x of sha1sum"
echo "sha1sum of every file (reference)    $(ms "$best_sha1")"
echo "signed / unsigned                    $(ratio "$best_signed" "$best_unsigned")x"
