#!/usr/bin/env bash
# A player's directory the launcher may not write to: refused with the box text and exit code 3,
# before "Log" or "updater" exist. Root writes anywhere, so as root the launcher runs as nobody.
set -euo pipefail
build=${1:?build directory}
[ -x "$build/bin/Verudizi.exe" ] || { echo "the launcher program was not built here"; exit 77; }

work=$(mktemp -d)
trap 'chmod -R u+w "$work"; rm -rf "$work"' EXIT
chmod 0755 "$work"
mkdir "$work/bin" "$work/game"
cp "$build/bin/Verudizi.exe" "$work/bin/"
chmod 0555 "$work/game"

run_as=()
if [ "$(id -u)" = 0 ]; then
  run_as=(setpriv --reuid=65534 --regid=65534 --clear-groups --)
fi
set +e
(cd "$work/game" && env -u DISPLAY -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM \
  timeout 60 "${run_as[@]}" "$work/bin/Verudizi.exe" >"$work/out.txt" 2>"$work/err.txt")
status=$?
set -e

cat "$work/err.txt"
[ "$status" = 3 ] || { echo "FAIL: exit status $status, expected 3"; exit 1; }
grep -qx "错误: 没有写文件权限，更改游戏目录" "$work/err.txt" || { echo "FAIL: no refusal line"; exit 1; }
[ -z "$(ls -A "$work/game")" ] || { echo "FAIL: the launcher left $(ls -A "$work/game")"; exit 1; }
echo "1 passed, 0 failed"
