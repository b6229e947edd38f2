#!/usr/bin/env bash
# Version server benchmark: LAUNCHERS simulated launchers (default 200), each one connection
# asking in turn for every one of FILES published files (default 100, 1 KiB to 128 KiB), all at
# once against one version-server. The reference is nginx serving the same directory to the same
# clients over HTTP/1.1 keep-alive, with as many worker processes as the server has threads:
#   fresh    every launcher lacks every file: content for each request (nginx: GET, 200)
#   current  every launcher is up to date: the server compares the SHA-1 sent with its cached
#            digest and sends no content (nginx: If-None-Match with its ETag, 304)
# Each mode runs twice on the version server's side: as today (--root, launchers without the
# extension), and with the extension on: a second server of a release directory (--release-dir,
# the same files as channel live's release) and launchers that begin each connection with the
# hello (not counted as an exchange).
# Both write one log line per exchange to a file, as the version server always does. Each side
# runs ROUNDS times (default 3), alternating; the best rate counts. The clients run on the same
# machine, so the rates also move with whatever else it runs; the processor time the servers
# spent per exchange (from /proc, over all rounds: the version-server process against the nginx
# workers) moves much less. Peak resident memory is VmHWM from /proc: the version-server process
# against all nginx processes together.
set -euo pipefail
# shellcheck source=../lib/nginx.sh
source "$(dirname "$0")/../lib/nginx.sh"

build=${LAUNCHER_BUILD:-$(cd "$(dirname "$0")/../.." && pwd)/build}
rounds=${ROUNDS:-3}
launchers=${LAUNCHERS:-200}
files=${FILES:-100}
threads=$(nproc)
bench=$build/bin/bench-version-server
server=$build/bin/version-server
for program in "$bench" "$server"; do
  [ -x "$program" ] || { echo "version-server.sh: $program is missing; build first" >&2; exit 1; }
done

work=$(mktemp -d /tmp/launcher-bench-vs.XXXXXX)
server_pid="" channels_pid="" nginx_pid=""
cleanup() {
  for pid in $server_pid $channels_pid $nginx_pid; do
    kill "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  rm -rf "$work"
}
trap cleanup EXIT

# The files are live's release of a release directory; --root and nginx serve that folder.
www=$work/out/releases/000001
mkdir -p "$www" "$work/out/channels"
"$bench" generate "$www" "$files" > "$work/generate.out"
printf 'release 1\n' > "$work/out/channels/live"
total_bytes=$(awk '{ print $4 }' "$work/generate.out")

# start_server OUTPUT ARGS...: sets SERVER_PID and SERVER_PORT.
start_server() {
  local out=$1 i
  shift
  : > "$out" # before the server's shell makes it: the first look for the port must find it
  "$server" "$@" --listen 127.0.0.1:0 --threads "$threads" > "$out" 2>&1 &
  SERVER_PID=$!
  SERVER_PORT=""
  for ((i = 0; i < 500; i++)); do
    SERVER_PORT=$(sed -n 's/^listening on 127\.0\.0\.1:\([0-9]*\)$/\1/p' "$out")
    [ -n "$SERVER_PORT" ] && break
    sleep 0.01
  done
  [ -n "$SERVER_PORT" ] || { echo "version-server.sh: version-server did not start" >&2; cat "$out" >&2; exit 1; }
}
start_server "$work/server.out" --root "$www"
server_pid=$SERVER_PID
server_port=$SERVER_PORT
start_server "$work/channels.out" --release-dir "$work/out"
channels_pid=$SERVER_PID
channels_port=$SERVER_PORT

# The reference answers as the launchers' requests would be answered by a plain file server:
# keep-alive connections, a log line per request, as many workers as the server has threads.
NGINX_WORKERS=$threads NGINX_CONNECTIONS=1024 NGINX_LISTEN_EXTRA="backlog=1024" \
  NGINX_HTTP_EXTRA="tcp_nodelay on; access_log $work/access.log; keepalive_requests 100000;" \
  start_nginx "$work" "$www" || { echo "version-server.sh: nginx did not start" >&2; exit 1; }
nginx_pid=$NGINX_PID
nginx_port=$NGINX_PORT

field() { awk -v key="$1" '{ for (i = 1; i < NF; i++) if ($i == key) print $(i + 1) }' <<< "$2"; }
better() { awk -v a="$1" -v b="$2" 'BEGIN { exit !(b == "" || a > b) }'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }
hwm_kib() { awk '/^VmHWM:/ { print $2 }' "/proc/$1/status" 2>/dev/null || echo 0; }
clock_ticks=$(getconf CLK_TCK)
# User and system time of the processes given, in clock ticks.
cpu_ticks() {
  local pid total=0
  for pid in "$@"; do
    total=$((total + $(awk '{ print $14 + $15 }' "/proc/$pid/stat" 2>/dev/null || echo 0)))
  done
  echo "$total"
}
us_per() { awk -v t="$1" -v n="$2" -v hz="$clock_ticks" 'BEGIN { printf "%.1f", t / hz / n * 1e6 }'; }
# nginx answers on its port before it has started every worker.
nginx_workers=""
for ((i = 0; i < 500; i++)); do
  nginx_workers=$(cat "/proc/$nginx_pid/task/$nginx_pid/children" 2>/dev/null || true)
  [ "$(wc -w <<< "$nginx_workers")" -ge "$threads" ] && break
  sleep 0.01
done

# Warm the page cache for both.
cat "$www"/* > /dev/null

echo "-- $launchers launchers x $files files ($((total_bytes / 1024)) KiB each) at once: version-server ($threads threads) vs nginx ($threads workers) on loopback"
echo "workload: $launchers launchers at once, one connection each, each asking in turn for all $files files" \
  "(1 to 128 KiB, $((total_bytes / 1024)) KiB in all, in the page cache), $((launchers * files)) exchanges a round;" \
  "fresh: every file sent, current: every digest matches and nothing is sent; best of $rounds rounds, alternating"
cpu_lines=()
for mode in fresh current; do
  best_vs="" best_hello="" best_ng="" vs_mib="" hello_mib="" ng_mib=""
  vs_ticks=0 vs_count=0 hello_ticks=0 hello_count=0 ng_ticks=0 ng_count=0
  for ((round = 0; round < rounds; round++)); do
    before=$(cpu_ticks "$server_pid")
    report=$("$bench" run service "127.0.0.1:$server_port" "$www" "$launchers" "$mode") ||
      { echo "version-server.sh: errors against version-server: $report" >&2; exit 1; }
    vs_ticks=$((vs_ticks + $(cpu_ticks "$server_pid") - before))
    vs_count=$((vs_count + $(field exchanges "$report")))
    rate=$(field exchanges_per_s "$report")
    if better "$rate" "$best_vs"; then best_vs=$rate; vs_mib=$(field mib_per_s "$report"); fi
    before=$(cpu_ticks "$channels_pid")
    report=$("$bench" run hello "127.0.0.1:$channels_port" "$www" "$launchers" "$mode") ||
      { echo "version-server.sh: errors against version-server --release-dir: $report" >&2; exit 1; }
    hello_ticks=$((hello_ticks + $(cpu_ticks "$channels_pid") - before))
    hello_count=$((hello_count + $(field exchanges "$report")))
    rate=$(field exchanges_per_s "$report")
    if better "$rate" "$best_hello"; then best_hello=$rate; hello_mib=$(field mib_per_s "$report"); fi
    # shellcheck disable=SC2086 # one pid per word
    before=$(cpu_ticks $nginx_workers)
    report=$("$bench" run http "127.0.0.1:$nginx_port" "$www" "$launchers" "$mode") ||
      { echo "version-server.sh: errors against nginx: $report" >&2; exit 1; }
    # shellcheck disable=SC2086
    ng_ticks=$((ng_ticks + $(cpu_ticks $nginx_workers) - before))
    ng_count=$((ng_count + $(field exchanges "$report")))
    rate=$(field exchanges_per_s "$report")
    if better "$rate" "$best_ng"; then best_ng=$rate; ng_mib=$(field mib_per_s "$report"); fi
  done
  printf '%-14s version-server %7s exchanges/s (%6s MiB/s)   nginx %7s requests/s (%6s MiB/s)   ratio %s\n' \
    "$mode" "$best_vs" "$vs_mib" "$best_ng" "$ng_mib" "$(ratio "$best_vs" "$best_ng")" \
    "$mode, hello" "$best_hello" "$hello_mib" "$best_ng" "$ng_mib" "$(ratio "$best_hello" "$best_ng")"
  cpu_lines+=("$(printf '%-14s processor time per exchange: version-server %5s us   nginx %5s us   ratio %s' \
    "$mode" "$(us_per "$vs_ticks" "$vs_count")" "$(us_per "$ng_ticks" "$ng_count")" "$(ratio "$((ng_ticks * vs_count))" "$((vs_ticks * ng_count))")")")
  cpu_lines+=("$(printf '%-14s processor time per exchange: version-server %5s us   nginx %5s us   ratio %s' \
    "$mode, hello" "$(us_per "$hello_ticks" "$hello_count")" "$(us_per "$ng_ticks" "$ng_count")" "$(ratio "$((ng_ticks * hello_count))" "$((hello_ticks * ng_count))")")")
done
printf '%s\n' "${cpu_lines[@]}"

vs_kib=$(hwm_kib "$server_pid")
ng_kib=$(hwm_kib "$nginx_pid")
for child in $(cat "/proc/$nginx_pid/task/$nginx_pid/children" 2>/dev/null); do
  ng_kib=$((ng_kib + $(hwm_kib "$child")))
done
channels_kib=$(hwm_kib "$channels_pid")
printf 'peak RSS  version-server %d KiB (--release-dir: %d KiB)   nginx (all processes) %d KiB   ratio %s\n' \
  "$vs_kib" "$channels_kib" "$ng_kib" "$(ratio "$vs_kib" "$ng_kib")"

kill -TERM "$server_pid" "$channels_pid"
wait "$server_pid" "$channels_pid" 2>/dev/null || true
server_pid="" channels_pid=""
for out in server channels; do
  hashed=$(sed -n 's/^stopped after \([0-9]*\) exchanges, \([0-9]*\) files hashed.*/\2/p' "$work/$out.out")
  exchanged=$(sed -n 's/^stopped after \([0-9]*\) exchanges.*/\1/p' "$work/$out.out")
  [ "$out" = server ] && what="--root" || what="--release-dir, hellos counted: $(sed -n 's/.*; hellos by channel: \([^;]*\);.*/\1/p' "$work/$out.out")"
  echo "digests  $hashed files hashed for $exchanged exchanges ($files files published; $what)"
done
