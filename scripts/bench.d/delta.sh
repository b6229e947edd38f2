#!/usr/bin/env bash
# Patch downloads: Verudizi.exe taking release 2 of a game it has release 1 of, with the chunk
# maps release-tool publishes, against zsync and a whole-file download of the same files, in one
# run behind nginx's limit_rate of DELTA_RATE (default 12500000 bytes/s, 100 Mbit/s).
#   The game: DELTA_MIB MiB (default 1024), archives of DELTA_ARCHIVE_MIB MiB (default 64) of
#   random bytes and a package of DELTA_PACKAGE_MIB MiB (default 200) of entries of 100 KiB.
#   Release 2 replaces, inserts and deletes 1 MiB regions over 2% of every archive's bytes and
#   gives 1% of the package's entries new content.
# Prints: bytes fetched against bytes changed plus the maps (target: at most 1.3x), the maps'
# share of the files' size (target: at most 0.5%), the bytes and time of zsync (zsyncmake on
# release 2's files, its client seeded with release 1's copy, against the same nginx: target,
# fewer bytes fetched by the launcher; the launcher's time includes the version-server exchange
# and the unpack), the time against curl of every changed file whole (target: at most 0.2x),
# and what a no-op run afterwards asks of the download host (target: nothing).
set -euo pipefail
# shellcheck source=../lib/bench-section.sh
source "$(dirname "$0")/../lib/bench-section.sh"

bench_needs Verudizi.exe release-tool version-server
for tool in zsync zsyncmake curl python3; do
  command -v "$tool" > /dev/null || { echo "delta.sh: $tool is missing (scripts/setup installs it)" >&2; exit 1; }
done
bench_isolate "$@"

total_mib=${DELTA_MIB:-1024}
package_mib=${DELTA_PACKAGE_MIB:-200}
archive_mib=${DELTA_ARCHIVE_MIB:-64}
rate=${DELTA_RATE:-12500000}

work=$(mktemp -d /tmp/launcher-bench-delta.XXXXXX)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null && wait "$pid" 2>/dev/null || true; done
  stop_nginx
  [ -n "${DELTA_KEEP:-}" ] && echo "delta.sh: kept $work" || rm -rf "$work"
}
trap cleanup EXIT

seconds() { awk -v ns="$1" 'BEGIN { printf "%.2f", ns / 1e9 }'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.3f", a / b }'; }
mib() { awk -v b="$1" 'BEGIN { printf "%.2f", b / 1048576 }'; }
sent() { awk '{ s += $NF } END { print s + 0 }' "$1"; }

# --- the two releases ------------------------------------------------------------------------
python3 - "$work" "$total_mib" "$package_mib" "$archive_mib" > "$work/changed" <<'PY'
import os, random, shutil, sys
work, total, package, archive = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4])
MiB = 1 << 20
one, two = os.path.join(work, "game1"), os.path.join(work, "game2")
rng = random.Random(19)
def put(path, data):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(data)
archives = max(1, (total - package) // archive)
changed = 0
turn = 0  # replace, insert, delete in turn over all archives
for i in range(archives):
    data = os.urandom(archive * MiB)
    put(f"{one}/bin/archive_{i}.pak", data)
    # 2% of the bytes in 1 MiB regions, evenly spread: replaced, inserted, deleted in turn.
    regions = max(1, round(archive * 0.02))
    out, at = bytearray(), 0
    for r in range(regions):
        start = (r + 1) * len(data) // (regions + 1)
        out += data[at:start]
        kind = turn % 3
        turn += 1
        if kind == 0:
            out += os.urandom(MiB); at = start + MiB; changed += MiB
        elif kind == 1:
            out += os.urandom(MiB); at = start; changed += MiB
        else:
            at = start + MiB
    out += data[at:]
    put(f"{two}/bin/archive_{i}.pak", bytes(out))
entries = package * 10
package_changed = 0
for j in range(entries):
    data = os.urandom(100 * 1024)
    put(f"{one}/data/pack/entry_{j:05d}.bin", data)
    if j % 100 == 50:
        data = os.urandom(100 * 1024)
        changed += len(data)
        package_changed += len(data)
    put(f"{two}/data/pack/entry_{j:05d}.bin", data)
for game in (one, two):
    put(f"{game}/bin/game", b"the game client\n")
    put(f"{game}/updater/Updater.exe", b"#!/bin/sh\nexit 0\n")
print(changed)
with open(os.path.join(work, "changed.package"), "w") as f:
    f.write(str(package_changed))
PY
changed=$(cat "$work/changed")

# --- hosts: the first release's unlimited, the second's held to the rate ----------------------
mkdir -p "$work/release/http" "$work/release/version" "$work/nginx"
limited_port=$((20000 + RANDOM % 40000))
NGINX_HTTP_EXTRA="access_log off; log_format sent '\$request \"\$http_range\" \$status \$body_bytes_sent';
  server { listen 127.0.0.1:$limited_port; root $work/release/http; location / { }
  limit_rate $rate; access_log $work/nginx/limited.log sent; }" \
  start_nginx "$work/nginx" "$work/release/http" || { echo "delta.sh: nginx did not start" >&2; exit 1; }
start_version_server "$bin" "$work" "$work/release/version" || true
pids+=("$VERSION_SERVER_PID")
[ -n "$VERSION_HOST" ] || { echo "delta.sh: version-server did not start" >&2; exit 1; }

"$bin/release-tool" publish "$work/game1" "$work/release" --host "127.0.0.1:$NGINX_PORT" --package data/pack \
  --gameclient bin/game > /dev/null
player=$work/player
mkdir -p "$player"
cp "$bin/Verudizi.exe" "$player/Verudizi.exe"
printf 'starter_cfg_host %s\n' "$VERSION_HOST" > "$player/test.cfg"
(cd "$player" && ./Verudizi.exe > /dev/null 2>&1) || { echo "delta.sh: installing release 1 failed" >&2; exit 1; }
# Release 1's copies, as zsync's seeds.
mkdir -p "$work/seed"
cp "$player"/bin/archive_*.pak "$player"/*.zelt "$work/seed/" 2>/dev/null || cp -r "$player/bin" "$work/seed/"

"$bin/release-tool" publish "$work/game2" "$work/release" --host "127.0.0.1:$limited_port" --package data/pack \
  --gameclient bin/game > /dev/null
sync
cat "$work"/release/http/files/*/* > /dev/null

# The files release 2 changed: every archive, then the package; their host paths, sizes and maps.
archives=$(( (total_mib - package_mib) / archive_mib ))
new_sha1s=""
for ((i = 0; i < archives; i++)); do
  new_sha1s="$new_sha1s $(sha1sum "$work/game2/bin/archive_$i.pak" | awk '{ print $1 }')"
done
package_file=$(ls "$work"/release/packages/*.zelt | head -n1)
new_sha1s="$new_sha1s $(sha1sum "$package_file" | awk '{ print $1 }')"
file_bytes=0 map_bytes=0 targets=()
for sha1 in $new_sha1s; do
  f="files/${sha1:0:2}/$sha1"
  [ -f "$work/release/http/$f" ] || { echo "delta.sh: $f is not published" >&2; exit 1; }
  [ -f "$work/release/http/$f.map" ] || { echo "delta.sh: $f has no map" >&2; exit 1; }
  targets+=("$f")
  file_bytes=$((file_bytes + $(stat -c %s "$work/release/http/$f")))
  map_bytes=$((map_bytes + $(stat -c %s "$work/release/http/$f.map")))
done

# --- the launcher ----------------------------------------------------------------------------
: > "$work/nginx/limited.log"
start=$(now)
(cd "$player" && ./Verudizi.exe > /dev/null 2>&1) || { echo "delta.sh: the patch run failed" >&2; exit 1; }
ours_ns=$(($(now) - start))
ours_bytes=$(sent "$work/nginx/limited.log")
map_requests=$(grep -c '\.map HTTP' "$work/nginx/limited.log" || true)
package_fetched=$(grep " /${targets[-1]} HTTP" "$work/nginx/limited.log" | awk '{ s += $NF } END { print s + 0 }')
package_changed=$(cat "$work/changed.package")
cmp -s "$work/game2/bin/archive_0.pak" "$player/bin/archive_0.pak" || { echo "delta.sh: archive_0 differs" >&2; exit 1; }
cmp -s "$work/game2/data/pack/entry_00050.bin" "$player/data/pack/entry_00050.bin" \
  || { echo "delta.sh: the changed package entry differs" >&2; exit 1; }

# --- no-op run -------------------------------------------------------------------------------
: > "$work/nginx/limited.log"
(cd "$player" && ./Verudizi.exe > /dev/null 2>&1) || { echo "delta.sh: the no-op run failed" >&2; exit 1; }
noop_requests=$(wc -l < "$work/nginx/limited.log")

# --- zsync -----------------------------------------------------------------------------------
url="http://127.0.0.1:$limited_port"
for f in "${targets[@]}"; do
  (cd "$work/release/http/$(dirname "$f")" && zsyncmake -u "$(basename "$f")" -o "$(basename "$f").zsync" "$(basename "$f")" > /dev/null 2>&1)
done
mkdir -p "$work/zsync"
: > "$work/nginx/limited.log"
i=0
start=$(now)
for f in "${targets[@]}"; do
  # Each changed file from the same file of release 1.
  if [[ $i -lt $((${#targets[@]} - 1)) ]]; then seed="$work/game1/bin/archive_$i.pak"; else seed=$(ls "$work/seed"/*.zelt 2>/dev/null | head -n1); fi
  (cd "$work/zsync" && zsync -q -i "$seed" -o "out_$i" "$url/$f.zsync" > /dev/null 2>&1) \
    || { echo "delta.sh: zsync failed on $f" >&2; exit 1; }
  cmp -s "$work/zsync/out_$i" "$work/release/http/$f" || { echo "delta.sh: zsync made another $f" >&2; exit 1; }
  i=$((i + 1))
done
zsync_ns=$(($(now) - start))
zsync_bytes=$(sent "$work/nginx/limited.log")

# --- whole files -----------------------------------------------------------------------------
: > "$work/nginx/limited.log"
start=$(now)
for f in "${targets[@]}"; do
  curl -sS -o "$work/whole.bin" "$url/$f"
done
whole_ns=$(($(now) - start))
whole_bytes=$(sent "$work/nginx/limited.log")

echo "-- delta: release 2 of a game of $total_mib MiB ($(( (total_mib - package_mib) / archive_mib )) archives of $archive_mib MiB," \
  "a package of $(mib "$(stat -c %s "$package_file")") MiB) over loopback at $rate bytes/s"
echo "changed files: ${#targets[@]}, $(mib "$file_bytes") MiB; bytes changed $(mib "$changed") MiB; maps $(mib "$map_bytes") MiB" \
  "($map_requests asked)"
echo "Verudizi.exe fetched   $(mib "$ours_bytes") MiB in $(seconds "$ours_ns")s (version server, maps, ranges, assembly, unpack)"
echo "  of which the package  $(mib "$package_fetched") MiB for $(mib "$package_changed") MiB of changed entries"
echo "zsync fetched          $(mib "$zsync_bytes") MiB in $(seconds "$zsync_ns")s"
echo "whole files (curl)     $(mib "$whole_bytes") MiB in $(seconds "$whole_ns")s"
echo "fetched / (changed + maps): $(ratio "$ours_bytes" $((changed + map_bytes)))x (target <= 1.3x)"
echo "maps / files: $(awk -v m="$map_bytes" -v f="$file_bytes" 'BEGIN { printf "%.3f", 100 * m / f }')% (target <= 0.5%)"
echo "fetched, Verudizi.exe / zsync: $(ratio "$ours_bytes" "$zsync_bytes")x (target < 1x)"
echo "time, Verudizi.exe / whole files: $(ratio "$ours_ns" "$whole_ns")x (target <= 0.2x)"
echo "no-op run afterwards: $noop_requests requests to the download host (target: 0)"
