#!/usr/bin/env bash
# The tests run in a network namespace of their own (scripts/lib/netns.sh) so that a launcher
# running elsewhere on the machine cannot refuse theirs: the launcher's lock is an abstract Unix
# socket name, and those belong to the network namespace. A launcher holding the lock here
# refuses a second one here, and does not refuse one started in a fresh namespace.
set -euo pipefail
build=${1:?build directory}
repo=$(cd "$(dirname "$0")/../.." && pwd)
# shellcheck source=../../scripts/lib/netns.sh
source "$repo/scripts/lib/netns.sh"
[ -x "$build/bin/Verudizi.exe" ] || { echo "the launcher program was not built here"; exit 77; }
netns_available || { echo "no private network namespace can be made here"; exit 77; }
# The check itself runs in a namespace of its own as well, whoever runs it.
if [ -z "${PRIVATE_LOCK_INSIDE:-}" ]; then
  PRIVATE_LOCK_INSIDE=1 netns_exec bash "$0" "$@"
  exit
fi

work=$(mktemp -d)
holder=""
cleanup() {
  if [ -n "$holder" ]; then kill -9 "$holder" 2>/dev/null || true; wait "$holder" 2>/dev/null || true; fi
  chmod -R u+w "$work"
  rm -rf "$work"
}
trap cleanup EXIT
fail() { echo "FAIL: $*"; exit 1; }

# /proc/net/unix lists the sockets of the reader's network namespace, abstract names with "@".
lock_taken() { grep -qF '@Global\ZELTLauncher' /proc/net/unix; }
wait_for() {
  local _
  for _ in $(seq 1 200); do "$@" && return 0; sleep 0.1; done
  return 1
}
lock_free() { ! lock_taken; }
launcher_in() { # DIR [PREFIX...]: runs DIR/Verudizi.exe on the console, output in DIR/out, DIR/err
  local dir=$1
  shift
  (cd "$dir" && "$@" env -u DISPLAY -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM timeout 60 ./Verudizi.exe >out 2>err)
}

wait_for lock_free || fail "the launcher lock is taken before the test"
for dir in holder second; do
  mkdir "$work/$dir"
  cp "$build/bin/Verudizi.exe" "$work/$dir/"
done
# The holder keeps trying a version server that is not there, holding the lock meanwhile.
printf 'starter_cfg_host "127.0.0.1:1"\n' > "$work/holder/test.cfg"
(cd "$work/holder" && exec env -u DISPLAY -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM ./Verudizi.exe >out 2>err) &
holder=$!
wait_for lock_taken || fail "the holder took no lock: $(cat "$work/holder/err")"

# The second launcher's directory refuses the write probe, which comes after the lock: its
# refusal text tells which check stopped it, and it stops before doing anything.
printf 'read-only\n' > "$work/second/writeTest.txt"
chmod 0444 "$work/second/writeTest.txt"

status=0
launcher_in "$work/second" || status=$?
[ "$status" = 3 ] || fail "beside the holder: exit status $status, expected 3"
grep -qx "错误: 不能多次启动登录器" "$work/second/err" || fail "beside the holder: $(cat "$work/second/err")"

status=0
launcher_in "$work/second" netns_exec || status=$?
[ "$status" = 3 ] || fail "in a fresh namespace: exit status $status, expected 3"
grep -qx "错误: 没有写文件权限，更改游戏目录" "$work/second/err" ||
  fail "in a fresh namespace it was not past the lock: $(cat "$work/second/err")"
echo "2 passed, 0 failed"
