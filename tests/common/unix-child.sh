#!/bin/bash
# Runs a Linux program (nginx, the version server) for a test of the Windows build under Wine,
# started by tests/common/UnixChildWine.cpp through Wine's CreateProcessW, which gives the test
# no handle to wait for the program or to signal it. The program's life is tied to the test's
# loopback connections instead:
#
#   unix-child.sh PORT PROGRAM [ARG...]
#
# connects twice to 127.0.0.1:PORT: the first connection carries the program's standard output;
# the second is the control connection. When the test closes its end of it (or its process ends
# and Wine closes it), the program gets SIGTERM, and SIGKILL five seconds later; once it has
# ended, "status N" (the shell's wait status: 128 + N for signal N) comes back on it.
set -u
port=$1
shift
exec </dev/null
exec 3<>"/dev/tcp/127.0.0.1/$port" 4<>"/dev/tcp/127.0.0.1/$port" || exit 1

"$@" >&3 3>&- 4>&- &
program=$!
exec 3>&-

{
  while read -r -u 4 _; do :; done
  kill -TERM "$program"
  sleep 5 4>&-
  kill -KILL "$program"
} >/dev/null 2>&1 3>&- &
watcher=$!

wait "$program"
status=$?
kill "$watcher" 2>/dev/null
echo "status $status" >&4
