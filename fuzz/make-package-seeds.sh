#!/usr/bin/env bash
# Writes the seed packages of fuzz/corpus/package_reader with the project's own package writer:
#   bash fuzz/make-package-seeds.sh build-fuzz/bin/release-tool
# The seeds are committed; run this only to remake them.
set -euo pipefail
tool=$(realpath "$1")
cd "$(dirname "$0")/corpus/package_reader"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

pack() { # NAME, then the files to create below the packed directory as PATH=CONTENT
    local name=$1 dir="$work/$1" spec
    shift
    mkdir -p "$dir"
    for spec in "$@"; do
        mkdir -p "$(dirname "$dir/${spec%%=*}")"
        printf '%s' "${spec#*=}" > "$dir/${spec%%=*}"
    done
    "$tool" pack "$name.zelt" "$dir" >/dev/null
}

pack signature-only
pack one-entry "readme.txt=hello, player"
pack nested "data/maps/town.map=town" "data/maps/cave/deep.map=deep" "data/sounds/a.wav=RIFF" "地图/说明.txt=说明"
pack empty-entry "empty.dat=" "after.dat=x"
pack dotted-level "..maps/x=not a climb"
