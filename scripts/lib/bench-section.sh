# What the whole-program sections of scripts/bench.d share: the servers' and the sample game's
# libraries, the check that the build holds the programs a section runs, the section's run in a
# network namespace of its own, and the clock.
#
#   source "$(dirname "$0")/../lib/bench-section.sh"
#   bench_needs Verudizi.exe release-tool version-server   # sets repo, build and bin
#   bench_isolate "$@"                                     # from here on in the namespace
#   start=$(now); ...; best fastest $(($(now) - start))

# shellcheck source=nginx.sh
source "$(dirname "${BASH_SOURCE[0]}")/nginx.sh"
# shellcheck source=netns.sh
source "$(dirname "${BASH_SOURCE[0]}")/netns.sh"
# shellcheck source=sample-release.sh
source "$(dirname "${BASH_SOURCE[0]}")/sample-release.sh"

repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)

# bench_needs PROGRAM...: sets build (LAUNCHER_BUILD, or the repository's build/) and bin, and
# stops the section when one of the programs is not built there.
bench_needs() {
  build=${LAUNCHER_BUILD:-$repo/build}
  bin=$build/bin
  local program
  for program in "$@"; do
    [ -x "$bin/$program" ] || { echo "$(basename "$0"): $bin/$program is missing; build first" >&2; exit 1; }
  done
}

# bench_isolate ARGS...: runs the section again in a network namespace of its own and ends with
# it; returns when already there. The launcher takes the machine-wide lock and the servers listen
# on loopback: there nothing else on the machine meets them.
bench_isolate() {
  if [ -z "${LAUNCHER_NETNS:-}" ]; then
    run_isolated bash "$0" "$@"
    exit
  fi
}

# Nanoseconds, for differences.
now() { date +%s%N; }
# best NAME VALUE: keeps the smaller of NAME's value and VALUE in NAME (an empty NAME takes it).
best() { if [ -z "${!1}" ] || [ "$2" -lt "${!1}" ]; then printf -v "$1" '%s' "$2"; fi; }
