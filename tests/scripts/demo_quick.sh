#!/usr/bin/env bash
# The main job in its short form, with the programs of this build: keeps scripts/demo working.
set -euo pipefail
build=${1:?build directory}
if [ ! -x "$build/bin/Verudizi.exe" ]; then
  echo "the launcher program was not built here (LAUNCHER_BUILD_APP=OFF)"
  exit 77
fi
exec bash "$(dirname "$0")/../../scripts/demo" --quick --build "$build"
