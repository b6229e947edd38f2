#!/usr/bin/env bash
# Transfers: the download step and the whole program against reference tools in the same run.
#   install  Verudizi.exe (console) installing an empty directory, for two games: "many small
#            files" (200 assets, TRANSFER_BIG_FILES x TRANSFER_BIG_MIB (default 6 x 32) and a
#            package of 60 small maps) and "few big files" (TRANSFER_FEW_BIG_FILES x
#            TRANSFER_FEW_BIG_MIB (default 8 x 32) and a package of about 64 MiB of maps, the
#            shape of games whose data sits in big archives). Against curl of every file alone
#            (the floor: what moving the bytes costs) and curl + sha1sum of every file +
#            zlib-flate -uncompress of the package, one after the other. Targets: many small
#            files at most 0.35x of curl + sha1sum + zlib-flate; few big files at most 0.38x of
#            it and at most 1.25x of curl alone; the launcher's peak memory with four transfers
#            in flight under 64 MiB.
#   verify   bench-transfer fetching and verifying one file of TRANSFER_MIB (default 1024) MiB,
#            against curl -o then sha1sum (target: at least 2.5x faster).
#   latency  500 files of 64 KiB through bench-delay-proxy, which holds every piece 10 ms each
#            way (20 ms a round trip): four at once against one at a time (target: at least 3x).
#   resume   bench-transfer held to a rate, killed at about half of a large file, then run again:
#            the bytes nginx sent the second time (target: at most the rest plus 1 MiB).
#   limit    bench-transfer with a limit of 20 MiB/s over four files: the rate it kept.
# Files are in the page cache; each timed side runs ROUNDS times (default 3), alternating, and
# the best time counts.
set -euo pipefail
# shellcheck source=../lib/bench-section.sh
source "$(dirname "$0")/../lib/bench-section.sh"

bench_needs Verudizi.exe release-tool version-server bench-transfer bench-delay-proxy
bench_isolate "$@"

rounds=${ROUNDS:-3}
big_files=${TRANSFER_BIG_FILES:-6}
big_mib=${TRANSFER_BIG_MIB:-32}
few_big_files=${TRANSFER_FEW_BIG_FILES:-8}
few_big_mib=${TRANSFER_FEW_BIG_MIB:-32}
verify_mib=${TRANSFER_MIB:-1024}

work=$(mktemp -d /tmp/launcher-bench-transfer.XXXXXX)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null && wait "$pid" 2>/dev/null || true; done
  stop_nginx
  rm -rf "$work"
}
trap cleanup EXIT

seconds() { awk -v ns="$1" 'BEGIN { printf "%.3f", ns / 1e9 }'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }
field() { awk -v key="$1" '{ for (i = 1; i < NF; i++) if ($i == key) print $(i + 1) }' <<< "$2"; }

# --- install -------------------------------------------------------------------------------
# Both games' download trees share nginx's root (files are named by their digest); each release
# has a version-server of its own.
www=$work/http
mkdir -p "$www" "$work/nginx"
NGINX_HTTP_EXTRA="log_format sent '\$request \"\$http_range\" \$status \$body_bytes_sent'; access_log $work/nginx/access.log sent;" \
  start_nginx "$work/nginx" "$www" || { echo "transfer.sh: nginx did not start" >&2; exit 1; }
nginx_port=$NGINX_PORT

# install_game NAME SMALL BIG_FILES BIG_MIB MAP_BASE MAP_STEP DESCRIPTION REFERENCE_TARGET
#   [FLOOR_TARGET]: publishes the sample game, installs it ROUNDS times against curl alone and
#   against curl + sha1sum + zlib-flate, and prints the figures.
install_game() {
  local name=$1 small=$2 files=$3 mib=$4 map_base=$5 map_step=$6 description=$7 target=$8 floor_target=${9:-}
  local game=$work/game-$name release=$work/release-$name player=$work/player-$name
  make_sample_game "$game" "$small" "$files" "$mib" "$map_base" "$map_step"
  mkdir -p "$work/vs-$name" "$release/http" "$release/version"
  start_version_server "$bin" "$work/vs-$name" "$release/version" || true
  pids+=("$VERSION_SERVER_PID")
  local version_host=$VERSION_HOST
  [ -n "$version_host" ] || { echo "transfer.sh: version-server did not start" >&2; exit 1; }
  "$bin/release-tool" publish "$game" "$release" --host "127.0.0.1:$nginx_port" --package data/maps \
    --gameclient bin/game > /dev/null
  cp -Rln "$release/http/." "$www/"
  cat "$release"/http/files/*/* > /dev/null

  # What the launcher fetches, as the reference fetches it: every file of the manifest by its
  # server path, each hashed, and the package inflated.
  local remote package_sha1 package_remote install_bytes package_bytes
  mapfile -t remote < <(cd "$release/http" && find files -type f | sort)
  package_sha1=$(sha1sum "$release"/packages/*.zelt | awk '{ print $1 }')
  package_remote="files/${package_sha1:0:2}/$package_sha1"
  [ -f "$www/$package_remote" ] || { echo "transfer.sh: package not at $package_remote" >&2; exit 1; }
  install_bytes=$(cd "$release/http" && du -cb --apparent-size "${remote[@]}" | tail -n1 | cut -f1)
  package_bytes=$(du -cb --apparent-size "$game/data/maps" | tail -n1 | cut -f1)

  local best_curl="" best_ref="" best_launcher="" peak_kib=0 round f out start kib
  for ((round = 0; round < rounds; round++)); do
    rm -rf "$work/ref" && mkdir -p "$work/ref"
    start=$(now)
    for f in "${remote[@]}"; do
      curl -sS -o "$work/ref/$(basename "$f")" "http://127.0.0.1:$nginx_port/$f"
    done
    best best_curl $(($(now) - start))
    rm -rf "$work/ref" && mkdir -p "$work/ref"
    start=$(now)
    for f in "${remote[@]}"; do
      out="$work/ref/$(basename "$f")"
      curl -sS -o "$out" "http://127.0.0.1:$nginx_port/$f"
      sha1sum "$out" > /dev/null
    done
    zlib-flate -uncompress < "$work/ref/$(basename "$package_remote")" > "$work/ref/package.raw"
    best best_ref $(($(now) - start))
    rm -rf "$work/ref"

    rm -rf "$player" && mkdir -p "$player"
    cp "$bin/Verudizi.exe" "$player/Verudizi.exe"
    printf 'starter_cfg_host %s\n' "$version_host" > "$player/test.cfg"
    start=$(now)
    (cd "$player" && /usr/bin/time -f "%M" -o "$work/launcher.rss" ./Verudizi.exe > /dev/null 2>&1) \
      || { echo "transfer.sh: the launcher failed" >&2; exit 1; }
    best best_launcher $(($(now) - start))
    kib=$(tail -n1 "$work/launcher.rss")
    if [ "$kib" -gt "$peak_kib" ]; then peak_kib=$kib; fi
  done
  cmp -s "$game/bin/big_1.pak" "$player/bin/big_1.pak" || { echo "transfer.sh: installed file differs" >&2; exit 1; }
  cmp -s "$game/data/maps/map_60.txt" "$player/data/maps/map_60.txt" || { echo "transfer.sh: package not unpacked" >&2; exit 1; }
  rm -rf "$player"
  echo "-- install, $name: Verudizi.exe fresh install vs curl alone and vs curl + sha1sum of every file + zlib-flate of the package"
  echo "workload: a game of ${#remote[@]} files, $((install_bytes / 1048576)) MiB on the host ($description, a package" \
    "of 60 maps, $((package_bytes / 1048576)) MiB unpacked), from the page cache over loopback; the references start" \
    "curl (and sha1sum) once per file; best of $rounds rounds each, alternating"
  echo "curl alone                   $(seconds "$best_curl")s"
  echo "curl + sha1sum + zlib-flate  $(seconds "$best_ref")s"
  echo "Verudizi.exe install         $(seconds "$best_launcher")s"
  echo "install ratio, $name (Verudizi.exe time / curl + sha1sum + zlib-flate time):" \
    "$(ratio "$best_launcher" "$best_ref")x (target <= ${target}x)"
  echo "install ratio, $name (Verudizi.exe time / curl alone time):" \
    "$(ratio "$best_launcher" "$best_curl")x${floor_target:+ (target <= ${floor_target}x)}"
  echo "install peak resident memory of Verudizi.exe, $name: $(awk -v k="$peak_kib" 'BEGIN { printf "%.1f", k / 1024 }') MiB (target < 64 MiB)"
}

install_game many-small-files 200 "$big_files" "$big_mib" 200000 10000 \
  "200 assets of 1 to 60 KB, $big_files files of $big_mib MiB" 0.35
# About 64 MiB of maps: 60 of 1,000,000 + i * 4,000 bytes.
install_game few-big-files 0 "$few_big_files" "$few_big_mib" 1000000 4000 \
  "$few_big_files files of $few_big_mib MiB" 0.38 1.25

# --- verify ---------------------------------------------------------------------------------
head -c $((verify_mib * 1048576)) /dev/urandom > "$www/files/big.bin"
cat "$www/files/big.bin" > /dev/null
big_sha1=$(sha1sum "$www/files/big.bin" | awk '{ print $1 }')
big_size=$(stat -c %s "$www/files/big.bin")
printf 'big.bin %s %s\n' "$big_sha1" "$big_size" > "$work/big.list"
best_ref="" best_ours=""
for ((round = 0; round < rounds; round++)); do
  rm -f "$work/curl.bin"
  start=$(now)
  curl -sS -o "$work/curl.bin" "http://127.0.0.1:$nginx_port/files/big.bin"
  sha1sum "$work/curl.bin" > /dev/null
  best best_ref $(($(now) - start))
  rm -f "$work/curl.bin"
  rm -rf "$work/save"
  start=$(now)
  report=$(cd "$work" && "$bin/bench-transfer" "127.0.0.1:$nginx_port" "$work/big.list" "$work/save" 4 0)
  best best_ours $(($(now) - start))
  [ "$(field bytes "$report")" = "$big_size" ] || { echo "transfer.sh: bench-transfer: $report" >&2; exit 1; }
done
rm -rf "$work/save"
echo "-- verify: download and verify ${verify_mib} MiB, bench-transfer vs curl -o then sha1sum"
echo "workload: one file of ${verify_mib} MiB of random bytes from the page cache over loopback, written and" \
  "checked against its SHA-1; best of $rounds rounds each, alternating"
echo "curl + sha1sum   $(seconds "$best_ref")s"
echo "bench-transfer   $(seconds "$best_ours")s"
echo "verify ratio (reference time / bench-transfer time): $(ratio "$best_ref" "$best_ours")x (target >= 2.5x)"

# --- resume ---------------------------------------------------------------------------------
: > "$work/nginx/access.log"
rate=$((big_size / 8)) # about eight seconds for the whole file
(cd "$work" && exec "$bin/bench-transfer" "127.0.0.1:$nginx_port" "$work/big.list" "$work/save" 1 "$rate" > /dev/null) &
victim=$!
half=$((big_size / 2))
for _ in $(seq 1 600); do
  size=$(stat -c %s "$work/save/big.bin.tmp" 2>/dev/null || echo 0)
  [ "$size" -ge "$half" ] && break
  sleep 0.05
done
kill -9 "$victim" 2>/dev/null || true
wait "$victim" 2>/dev/null || true
left=$(stat -c %s "$work/save/big.bin.tmp")
: > "$work/nginx/access.log"
report=$(cd "$work" && "$bin/bench-transfer" "127.0.0.1:$nginx_port" "$work/big.list" "$work/save" 1 0)
cmp -s "$www/files/big.bin" "$work/save/big.bin" || { echo "transfer.sh: resumed file differs" >&2; exit 1; }
sleep 0.2
sent=$(awk '{ s += $NF } END { print s + 0 }' "$work/nginx/access.log")
echo "-- resume: killed at $((left / 1048576)) MiB of $((big_size / 1048576)) MiB, then run again"
echo "workload: one file of $((big_size / 1048576)) MiB at $((rate / 1048576)) MiB/s, the process killed (SIGKILL)" \
  "once half of it is on disk, then one run without a limit; one round"
echo "second run asked: $(awk '{ print $4 }' "$work/nginx/access.log" | tr '\n' ' ')"
echo "resume: second run transferred $((sent / 1048576)) MiB ($sent bytes); the rest plus 1 MiB is $(((big_size - left + 1048576) / 1048576)) MiB (target: at most that)"
rm -rf "$work/save" "$www/files/big.bin"

# --- latency --------------------------------------------------------------------------------
mkdir -p "$www/files/small"
: > "$work/small.list"
for i in $(seq 1 500); do
  head -c 65536 /dev/urandom > "$www/files/small/f$i"
  printf 'small/f%s %s 65536\n' "$i" "$(sha1sum "$www/files/small/f$i" | awk '{ print $1 }')" >> "$work/small.list"
done
"$bin/bench-delay-proxy" "$nginx_port" 10 > "$work/proxy.out" &
pids+=($!)
for _ in $(seq 1 100); do grep -q port "$work/proxy.out" 2>/dev/null && break; sleep 0.05; done
proxy_port=$(awk '/port/ { print $2 }' "$work/proxy.out")
best_one="" best_four=""
for ((round = 0; round < rounds; round++)); do
  for n in 1 4; do
    rm -rf "$work/save"
    start=$(now)
    report=$(cd "$work" && "$bin/bench-transfer" "127.0.0.1:$proxy_port" "$work/small.list" "$work/save" "$n" 0)
    elapsed=$(($(now) - start))
    [ "$(field bytes "$report")" = "$((500 * 65536))" ] || { echo "transfer.sh: bench-transfer: $report" >&2; exit 1; }
    if [ "$n" = 1 ]; then best best_one $elapsed; else best best_four $elapsed; fi
  done
done
rm -rf "$work/save"
echo "-- latency: 500 files of 64 KiB through a proxy adding 20 ms per round trip"
echo "workload: 500 files of 64 KiB of random bytes (31 MiB) from nginx through bench-delay-proxy (10 ms each" \
  "way), one at a time and four at once; best of $rounds rounds each, alternating"
echo "one at a time  $(seconds "$best_one")s"
echo "four at once   $(seconds "$best_four")s"
echo "latency ratio (one at a time / four at once): $(ratio "$best_one" "$best_four")x (target >= 3x)"

# --- limit ----------------------------------------------------------------------------------
: > "$work/limit.list"
for i in 1 2 3 4; do
  head -c $((25 * 1048576)) /dev/urandom > "$www/files/l$i"
  printf 'l%s %s %s\n' "$i" "$(sha1sum "$www/files/l$i" | awk '{ print $1 }')" $((25 * 1048576)) >> "$work/limit.list"
done
limit=$((20 * 1048576))
report=$(cd "$work" && "$bin/bench-transfer" "127.0.0.1:$nginx_port" "$work/limit.list" "$work/save" 4 "$limit")
kept=$(awk -v b="$(field bytes "$report")" -v s="$(field seconds "$report")" 'BEGIN { printf "%.1f", b / s / 1048576 }')
echo "-- limit: four files of 25 MiB at once, --limit-rate 20M"
echo "workload: four files of 25 MiB of random bytes from the page cache over loopback, four transfers at once" \
  "held to 20 MiB/s in all; one round"
echo "limit: kept ${kept} MiB/s over all transfers (limit 20.0 MiB/s; peak memory $(awk -v k="$(field peak_rss_kib "$report")" 'BEGIN { printf "%.1f", k / 1024 }') MiB)"
