#!/usr/bin/env bash
# Support layer benchmarks, each against a reference tool on the same data in the same run:
#   digest: ComputeFileSha1 on a 1 GiB file against sha1sum (target: at least 1.8x);
#   inflate: the two engines on that package's zlib stream, memory to memory: ISA-L's igzip,
#           which reads packages, against zlib, the reference the tests hold it to;
#   unpack: UnpackPackage on a package of a few hundred MiB of mixed data against
#           zlib-flate -uncompress and pigz -dz (target: at least 2.0x zlib-flate).
# Both sides read from the page cache (the input is read once beforehand) and write below the
# same temporary directory. The commands take turns, ROUNDS times (default 3); each one's best
# time counts.
# Sizes can be lowered for a quick look: DIGEST_MIB=256 PACKAGE_SCALE=1 (of 4).
set -euo pipefail

build=${LAUNCHER_BUILD:-$(cd "$(dirname "$0")/../.." && pwd)/build}
rounds=${ROUNDS:-3}
digest_mib=${DIGEST_MIB:-1024}
scale=${PACKAGE_SCALE:-4}

for program in bench-digest bench-inflate bench-unpack release-tool; do
  [ -x "$build/bin/$program" ] || { echo "support.sh: $build/bin/$program is missing; build first" >&2; exit 1; }
done

work=$(mktemp -d /tmp/launcher-bench.XXXXXX)
trap 'rm -rf "$work"' EXIT

# time_once VAR COMMAND...: runs the command once and keeps the fastest run so far: VAR gets
# its wall-clock seconds and VAR_cpu its processor seconds (user + system). On a busy machine
# the processor time says more than the wall clock, so both are printed. Dirty pages of earlier
# runs are written out first, so that no run pays for another's writes.
time_once() {
  local var=$1; shift
  local cpu_var=${var}_cpu wall cpu
  sync
  /usr/bin/time -f "%e %U %S" -o "$work/time" "$@"
  read -r wall cpu < <(awk '{ printf "%.3f %.3f\n", $1, $2 + $3 }' "$work/time")
  if [ -z "${!var:-}" ] || awk -v a="$wall" -v b="${!var}" 'BEGIN { exit !(a < b) }'; then
    printf -v "$var" '%s' "$wall"
    printf -v "$cpu_var" '%s' "$cpu"
  fi
}

mib_per_s() { awk -v bytes="$1" -v s="$2" 'BEGIN { printf "%.0f", bytes / 1048576 / s }'; }
ratio() { awk -v reference="$1" -v ours="$2" 'BEGIN { printf "%.2f", reference / ours }'; }

echo "-- digest: ComputeFileSha1 vs sha1sum, ${digest_mib} MiB file"
echo "workload: one file of ${digest_mib} MiB of random bytes in the page cache, hashed whole; best of $rounds rounds each"
head -c $((digest_mib * 1048576)) /dev/urandom > "$work/digest.bin"
cat "$work/digest.bin" > /dev/null
expected=$(sha1sum "$work/digest.bin" | cut -c1-40)
actual=$("$build/bin/bench-digest" "$work/digest.bin" | cut -c1-40)
[ "$expected" = "$actual" ] || { echo "digest mismatch: sha1sum $expected, ComputeFileSha1 $actual" >&2; exit 1; }
t_sha1sum="" t_ours=""
for ((round = 0; round < rounds; round++)); do
  time_once t_sha1sum sha1sum "$work/digest.bin" > /dev/null
  time_once t_ours "$build/bin/bench-digest" "$work/digest.bin" > /dev/null
done
bytes=$(stat -c %s "$work/digest.bin")
echo "sha1sum          ${t_sha1sum}s (cpu ${t_sha1sum_cpu}s)  $(mib_per_s "$bytes" "$t_sha1sum") MiB/s"
echo "ComputeFileSha1  ${t_ours}s (cpu ${t_ours_cpu}s)  $(mib_per_s "$bytes" "$t_ours") MiB/s"
echo "digest ratio (ComputeFileSha1 throughput / sha1sum): $(ratio "$t_sha1sum" "$t_ours")x wall clock," \
  "$(ratio "$t_sha1sum_cpu" "$t_ours_cpu")x processor time (target >= 1.8x)"
rm -f "$work/digest.bin"

echo "-- unpack: UnpackPackage vs zlib-flate -uncompress and pigz -dz"
tree="$work/tree"
mkdir -p "$tree/text" "$tree/assets" "$tree/small"
# Mixed content, as a game update carries: log-like text (compresses about 5:1), base64 data
# (about 4:3), random bytes (stored), a run of zeros, and many small files.
seq 1 $((1200000 * scale)) | awk '{ printf "%08d entry=%d state=ready host=version%d.example.net\n", $1, $1 * 7, $1 % 3 }' \
  > "$tree/text/events.log"
head -c $((15 * scale * 1048576)) /dev/urandom | base64 -w 76 > "$tree/assets/textures.b64"
head -c $((15 * scale * 1048576)) /dev/urandom > "$tree/assets/sounds.bin"
head -c $((8 * scale * 1048576)) /dev/zero > "$tree/assets/padding.dat"
for ((i = 0; i < 500 * scale; i++)); do
  d="$tree/small/$((i % 20))"
  mkdir -p "$d"
  head -c 12288 "$tree/text/events.log" | tail -c $((4096 + i % 8192)) > "$d/config_$i.txt"
  head -c $((2048 + i % 4096)) /dev/urandom >> "$d/config_$i.txt"
done
"$build/bin/release-tool" pack "$work/update.zelt" "$tree" > /dev/null
package_bytes=$(stat -c %s "$work/update.zelt")
content_bytes=$(du -sb --apparent-size "$tree" | cut -f1)
files=$(find "$tree" -type f | wc -l)
rm -rf "$tree"
cat "$work/update.zelt" > /dev/null
echo "workload: a package of $files files, $((content_bytes / 1048576)) MiB of content (text, base64, random bytes," \
  "zeros, $((500 * scale)) small files), $((package_bytes / 1048576)) MiB compressed, read from the page cache;" \
  "best of $rounds rounds each"

echo "-- inflate: ISA-L vs zlib on the package's zlib stream"
echo "workload: the zlib stream of the package above ($((package_bytes / 1048576)) MiB), inflated memory to memory"
"$build/bin/bench-inflate" "$work/update.zelt" "$rounds"

t_flate="" t_pigz="" t_unpack=""
for ((round = 0; round < rounds; round++)); do
  rm -rf "$work/raw"
  time_once t_flate sh -c 'zlib-flate -uncompress < "$1" > "$2"' sh "$work/update.zelt" "$work/raw"
  rm -rf "$work/raw"
  time_once t_pigz sh -c 'pigz -dz < "$1" > "$2"' sh "$work/update.zelt" "$work/raw"
  rm -rf "$work/raw" "$work/out"
  time_once t_unpack "$build/bin/bench-unpack" "$work/update.zelt" "$work/out"
done
"$build/bin/release-tool" list "$work/update.zelt" > /dev/null
[ "$(find "$work/out" -type f | wc -l)" -eq "$files" ] || { echo "unpack wrote the wrong number of files" >&2; exit 1; }
echo "zlib-flate     ${t_flate}s (cpu ${t_flate_cpu}s)  $(mib_per_s "$content_bytes" "$t_flate") MiB/s of content"
echo "pigz -dz       ${t_pigz}s (cpu ${t_pigz_cpu}s)  $(mib_per_s "$content_bytes" "$t_pigz") MiB/s of content"
echo "UnpackPackage  ${t_unpack}s (cpu ${t_unpack_cpu}s)  $(mib_per_s "$content_bytes" "$t_unpack") MiB/s of content"
echo "unpack ratio (UnpackPackage throughput / zlib-flate): $(ratio "$t_flate" "$t_unpack")x wall clock," \
  "$(ratio "$t_flate_cpu" "$t_unpack_cpu")x processor time (target >= 2.0x)"
echo "unpack ratio (UnpackPackage throughput / pigz -dz):   $(ratio "$t_pigz" "$t_unpack")x wall clock," \
  "$(ratio "$t_pigz_cpu" "$t_unpack_cpu")x processor time"
