#!/usr/bin/env bash
# The figures behind chunk maps and delta-friendly packages (bench/chunking):
#   sizes: bytes a patch would fetch (missing chunks plus the map) for three sets of chunk sizes,
#          on an archive-like file of CHUNKING_MIB MiB (default 256) whose second release
#          replaces, inserts and deletes 1 MiB regions over 2% of its bytes, against the bytes
#          that changed; the launcher's sizes are the set with the least fetched;
#   pack:  the package of a directory of text (Boost's headers) as release-tool writes it, with
#          its full flushes, against one deflate run of the same entries (target: at most 1%
#          larger).
set -euo pipefail

build=${LAUNCHER_BUILD:-$(cd "$(dirname "$0")/../.." && pwd)/build}
[ -x "$build/bin/bench-chunking" ] || { echo "chunking.sh: $build/bin/bench-chunking is missing; build first" >&2; exit 1; }

"$build/bin/bench-chunking" sizes "${CHUNKING_MIB:-256}" "${CHUNKING_TRIALS:-4}"
"$build/bin/bench-chunking" pack "${CHUNKING_PACK_DIR:-/usr/include/boost}"
