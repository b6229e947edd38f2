#!/usr/bin/env bash
# HTTP download benchmark: HttpFileDownloader (bench-http-download, a fresh download as the
# pipeline makes it) against curl -o, the same 1 GiB file from the same nginx on loopback in the
# same run. Targets: at least 1.5x curl's throughput to a file, peak resident memory of the
# downloader under 48 MiB. Both write below the same temporary directory, each output is removed
# before every round, and the file is read once beforehand so that nginx serves it from the page
# cache. Each side runs ROUNDS times (default 3), alternating; the best time counts and the
# highest peak memory. Then the same download verified while it arrives: by SHA-1 alone (every
# download) and by SHA-1 and SHA-256 (a signed release), each against curl again. HTTP_MIB
# lowers the size for a quick look.
set -euo pipefail
# shellcheck source=../lib/nginx.sh
source "$(dirname "$0")/../lib/nginx.sh"

build=${LAUNCHER_BUILD:-$(cd "$(dirname "$0")/../.." && pwd)/build}
rounds=${ROUNDS:-3}
mib=${HTTP_MIB:-1024}
program=$build/bin/bench-http-download
[ -x "$program" ] || { echo "http.sh: $program is missing; build first" >&2; exit 1; }

work=$(mktemp -d /tmp/launcher-bench-http.XXXXXX)
cleanup() {
  stop_nginx
  rm -rf "$work"
}
trap cleanup EXIT

mkdir -p "$work/www"
head -c $((mib * 1048576)) /dev/urandom > "$work/www/big.bin"
cat "$work/www/big.bin" > /dev/null
bytes=$(stat -c %s "$work/www/big.bin")

start_nginx "$work" "$work/www" || { echo "http.sh: nginx did not start" >&2; exit 1; }
port=$NGINX_PORT

now() { date +%s%N; }
seconds() { awk -v ns="$1" 'BEGIN { printf "%.3f", ns / 1e9 }'; }
mib_per_s() { awk -v bytes="$1" -v s="$2" 'BEGIN { printf "%.0f", bytes / 1048576 / s }'; }

echo "-- download: HttpFileDownloader vs curl -o, ${mib} MiB file from nginx on 127.0.0.1:$port"
echo "workload: one file of ${mib} MiB of random bytes, sent by nginx from the page cache over loopback," \
  "downloaded whole to a new file below /tmp; best of $rounds rounds each, alternating"
best_curl="" best_ours="" peak_kib=0
for ((round = 0; round < rounds; round++)); do
  rm -f "$work/curl.bin"
  start=$(now)
  curl -sS -o "$work/curl.bin" "http://127.0.0.1:$port/big.bin"
  elapsed=$(( $(now) - start ))
  if [ -z "$best_curl" ] || [ "$elapsed" -lt "$best_curl" ]; then best_curl=$elapsed; fi
  rm -f "$work/curl.bin"

  rm -f "$work/ours.bin"
  start=$(now)
  # The downloader logs into ./Log, as the launcher does: keep that inside the work directory.
  report=$(cd "$work" && "$program" "127.0.0.1:$port" big.bin "$work/ours.bin")
  elapsed=$(( $(now) - start ))
  if [ -z "$best_ours" ] || [ "$elapsed" -lt "$best_ours" ]; then best_ours=$elapsed; fi
  kib=$(awk '{ for (i = 1; i < NF; i++) if ($i == "peak_rss_kib") print $(i + 1) }' <<< "$report")
  reported=$(awk '{ for (i = 1; i < NF; i++) if ($i == "bytes") print $(i + 1) }' <<< "$report")
  [ "$reported" = "$bytes" ] || { echo "http.sh: listener reported $reported bytes of $bytes" >&2; exit 1; }
  if [ "$kib" -gt "$peak_kib" ]; then peak_kib=$kib; fi
  if [ "$round" -eq 0 ]; then
    cmp -s "$work/www/big.bin" "$work/ours.bin" || { echo "http.sh: downloaded file differs" >&2; exit 1; }
  fi
  rm -f "$work/ours.bin"
done

t_curl=$(seconds "$best_curl")
t_ours=$(seconds "$best_ours")
echo "curl -o             ${t_curl}s  $(mib_per_s "$bytes" "$t_curl") MiB/s"
echo "HttpFileDownloader  ${t_ours}s  $(mib_per_s "$bytes" "$t_ours") MiB/s"
echo "http ratio (HttpFileDownloader throughput / curl): $(awk -v c="$best_curl" -v o="$best_ours" 'BEGIN { printf "%.2f", c / o }')x (target >= 1.5x)"
echo "http peak resident memory of the downloader: $(awk -v k="$peak_kib" 'BEGIN { printf "%.1f", k / 1024 }') MiB (target < 48 MiB)"

sha1=$(sha1sum "$work/www/big.bin" | cut -c1-40)
sha256=$(sha256sum "$work/www/big.bin" | cut -c1-64)
echo "-- verified download: SHA-1 (every download) and SHA-1 + SHA-256 (a signed release)"
best_sha1="" best_both=""
for ((round = 0; round < rounds; round++)); do
  for variant in sha1 both; do
    rm -f "$work/ours.bin"
    digests=("$sha1")
    [ "$variant" = both ] && digests+=("$sha256")
    start=$(now)
    (cd "$work" && "$program" "127.0.0.1:$port" big.bin "$work/ours.bin" "${digests[@]}" > /dev/null) ||
      { echo "http.sh: the verified download ($variant) failed" >&2; exit 1; }
    elapsed=$(( $(now) - start ))
    best_var=best_$variant
    if [ -z "${!best_var}" ] || [ "$elapsed" -lt "${!best_var}" ]; then printf -v "$best_var" '%s' "$elapsed"; fi
  done
done
rm -f "$work/ours.bin"
t_sha1=$(seconds "$best_sha1")
t_both=$(seconds "$best_both")
echo "verified by SHA-1            ${t_sha1}s  $(mib_per_s "$bytes" "$t_sha1") MiB/s"
echo "verified by SHA-1 + SHA-256  ${t_both}s  $(mib_per_s "$bytes" "$t_both") MiB/s"
echo "http ratio, SHA-1 (throughput / curl): $(awk -v c="$best_curl" -v o="$best_sha1" 'BEGIN { printf "%.2f", c / o }')x"
echo "http ratio, SHA-1 + SHA-256 (throughput / curl): $(awk -v c="$best_curl" -v o="$best_both" 'BEGIN { printf "%.2f", c / o }')x"
echo "cost of SHA-256 (time with both / time with SHA-1): $(awk -v a="$best_both" -v b="$best_sha1" 'BEGIN { printf "%.2f", a / b }')x"
