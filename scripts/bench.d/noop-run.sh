#!/usr/bin/env bash
# The whole program when everything is current: Verudizi.exe (console) started in an installed
# game whose files all match the manifest, against sha1sum of every file of that game, in the
# same run. The launcher still syncs with the version server, compares every file of the
# manifest and starts the updater; it reads no file again whose status matches its digest
# cache. Target: at most 0.10x of sha1sum's time.
#
# The game is published with release-tool, served by nginx and version-server on loopback,
# installed by one launcher run, and left two seconds so its files' change times settle; one
# more run then records every digest. Files are in the page cache for both sides. Each side runs
# ROUNDS times (default 5), alternating; the best time counts. NOOP_BIG_FILES x NOOP_BIG_MIB
# (default 8 x 64) set the size of the large files; 300 small files and a package of 60 maps
# come with them.
set -euo pipefail
# shellcheck source=../lib/bench-section.sh
source "$(dirname "$0")/../lib/bench-section.sh"

bench_needs Verudizi.exe release-tool version-server
bench_isolate "$@"

rounds=${ROUNDS:-5}
big_files=${NOOP_BIG_FILES:-8}
big_mib=${NOOP_BIG_MIB:-64}

work=$(mktemp -d /tmp/launcher-bench-noop.XXXXXX)
server_pid=""
cleanup() {
  [ -n "$server_pid" ] && kill "$server_pid" 2>/dev/null && wait "$server_pid" 2>/dev/null || true
  stop_nginx
  rm -rf "$work"
}
trap cleanup EXIT

game=$work/game-build
make_sample_game "$game" 300 "$big_files" "$big_mib" 20000 1000

mkdir -p "$work/release/http" "$work/release/version" "$work/nginx"
start_nginx "$work/nginx" "$work/release/http" || { echo "noop-run.sh: nginx did not start" >&2; exit 1; }
start_version_server "$bin" "$work" "$work/release/version" || true
server_pid=$VERSION_SERVER_PID
version_host=$VERSION_HOST
[ -n "$version_host" ] || { echo "noop-run.sh: version-server did not start" >&2; exit 1; }
"$bin/release-tool" publish "$game" "$work/release" --host "127.0.0.1:$NGINX_PORT" --package data/maps \
  --gameclient bin/game > /dev/null

player=$work/player
mkdir -p "$player"
cp "$bin/Verudizi.exe" "$player/Verudizi.exe"
printf 'starter_cfg_host %s\n' "$version_host" > "$player/test.cfg"

launch() {
  (cd "$player" && ./Verudizi.exe > /dev/null 2>&1) || { echo "noop-run.sh: the launcher failed (exit $?)" >&2; exit 1; }
}
launch # the install
sleep 2.1
launch # records every digest
cached=$(($(wc -l < "$player/updater/digest_cache.dat") - 2))

# Every file of the installed game: those the comparison looks at, and those the package put
# there.
mapfile -d '' files < <(cd "$game" && find . -type f -print0)
files+=(./data_maps.zelt)
bytes=$(cd "$player" && du -cb --apparent-size "${files[@]}" | tail -n1 | cut -f1)
cat "$game"/bin/* > /dev/null

best_sha1sum="" best_launcher=""
for ((round = 0; round < rounds; round++)); do
  start=$(now)
  (cd "$player" && sha1sum "${files[@]}" > /dev/null)
  elapsed=$(($(now) - start))
  if [ -z "$best_sha1sum" ] || [ "$elapsed" -lt "$best_sha1sum" ]; then best_sha1sum=$elapsed; fi
  start=$(now)
  launch
  elapsed=$(($(now) - start))
  if [ -z "$best_launcher" ] || [ "$elapsed" -lt "$best_launcher" ]; then best_launcher=$elapsed; fi
done

seconds() { awk -v ns="$1" 'BEGIN { printf "%.3f", ns / 1e9 }'; }
echo "-- no-op run: Verudizi.exe with everything current vs sha1sum of every file"
echo "workload: an installed game of ${#files[@]} files, $((bytes / 1048576)) MiB (300 assets of 1 to 60 KB," \
  "$big_files files of $big_mib MiB, a package of 60 maps), all current and in the page cache," \
  "$cached digests in the launcher's cache; best of $rounds runs each, alternating"
echo "sha1sum of every file  $(seconds "$best_sha1sum")s"
echo "Verudizi.exe no-op run $(seconds "$best_launcher")s (version-server sync, comparison, updater started)"
echo "no-op ratio (Verudizi.exe time / sha1sum time): $(awk -v l="$best_launcher" -v s="$best_sha1sum" \
  'BEGIN { printf "%.3f", l / s }')x (target <= 0.10x)"
