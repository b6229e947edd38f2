#!/usr/bin/env bash
# What release signatures cost a player: whole no-op runs of Verudizi.exe (everything current)
# against a signed release, once as a launcher with the publisher's key (it fetches release.sig,
# checks the Ed25519 signature and the SHA-256 of files.cfg, launcher_info.cfg and Launcher.exe)
# and once without a key, alternating, ROUNDS times each (default 5); the best run of each counts.
# The reference is sha1sum over every file of the game, run in the same script. The game: the
# sample game of scripts/lib/sample-release.sh with FILES assets (default 300), 3 files of 20 MiB
# and a package, served by nginx and version-server on loopback in a private network namespace.
set -euo pipefail
# shellcheck source=../lib/bench-section.sh
source "$(dirname "$0")/../lib/bench-section.sh"
bench_needs release-tool version-server Verudizi.exe
bench_isolate "$@"

rounds=${ROUNDS:-5}
files=${FILES:-300}

work=$(mktemp -d /tmp/launcher-bench-sign.XXXXXX)
cleanup() {
  [ -n "$VERSION_SERVER_PID" ] && { kill "$VERSION_SERVER_PID" 2>/dev/null || true; wait "$VERSION_SERVER_PID" 2>/dev/null || true; }
  stop_nginx 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

make_sample_game "$work/source" "$files" 3 20 16384 0
mkdir -p "$work/release/http" "$work/release/version"
"$build/bin/release-tool" keygen "$work/keys" > /dev/null
start_nginx "$work" "$work/release/http" || { echo "signing.sh: nginx did not start" >&2; exit 1; }
"$build/bin/release-tool" publish "$work/source" "$work/release" --host "127.0.0.1:$NGINX_PORT" \
  --save-dir game --package data/maps --gameclient bin/game --launcher "$build/bin/Verudizi.exe" \
  --sign "$work/keys/release-key" > /dev/null
start_version_server "$build/bin" "$work" "$work/release/version" ||
  { echo "signing.sh: version-server did not start" >&2; cat "$work/version-server.log" >&2; exit 1; }

player=$work/player
mkdir -p "$player"
cp "$build/bin/Verudizi.exe" "$player/Verudizi.exe"
cp "$build/bin/Verudizi.exe" "$player/Launcher.exe" # the published launcher is current here
echo "starter_cfg_host $VERSION_HOST" > "$player/test.cfg"
cp "$work/keys/release-key.pub" "$player/"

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
grep -q "release.sig" "$work/version-server.log" || { echo "signing.sh: the signed runs never asked for release.sig" >&2; exit 1; }

ms() { awk -v n="$1" 'BEGIN { printf "%.1f ms", n / 1e6 }'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.3f", a / b }'; }
echo "-- no-op run, $files assets + 3 files of 20 MiB + a package of 60 maps, best of $rounds"
echo "workload: an installed game of $(find "$player/game" -type f | wc -l) files, $(($(du -sb --apparent-size "$player/game" | cut -f1) / 1048576)) MiB" \
  "($files assets of 1 to 60 KB, 3 files of 20 MiB, a package of 60 maps), all current, digest caches warm;" \
  "best of $rounds runs of each, alternating"
echo "signed (key, release.sig checked)   $(ms "$best_signed")   $(ratio "$best_signed" "$best_sha1")x of sha1sum"
echo "unsigned (no key)                    $(ms "$best_unsigned")   $(ratio "$best_unsigned" "$best_sha1")x of sha1sum"
echo "sha1sum of every file (reference)    $(ms "$best_sha1")"
echo "signed / unsigned                    $(ratio "$best_signed" "$best_unsigned")x"
