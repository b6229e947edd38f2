#!/usr/bin/env bash
# The main job in its short form, with the programs of this build: keeps scripts/demo working.
set -euo pipefail
build=${1:?build directory}
exec bash "$(dirname "$0")/../../scripts/demo" --quick --build "$build"
