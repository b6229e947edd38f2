#!/usr/bin/env bash
# scripts/package as a studio uses it: the two Debian packages are made from the build, unpacked
# into a scratch root with dpkg -x, and every program runs --help from there. $1 is the build
# directory.
set -euo pipefail
build=${1:?build directory}
repo=$(cd "$(dirname "$0")/../.." && pwd)
command -v cpack >/dev/null && command -v dpkg-deb >/dev/null || { echo "cpack or dpkg-deb missing"; exit 77; }
work=$(mktemp -d /tmp/package-test.XXXXXX)
trap 'rm -rf "$work"' EXIT

fail() { echo "FAIL: $*" >&2; exit 1; }

bash "$repo/scripts/package" "$build" "$work/out" > "$work/package.out" || fail "scripts/package failed"
tools_deb=$(ls "$work"/out/verudizi-tools_*.deb) || fail "no tools package: $(cat "$work/package.out")"
dpkg -x "$tools_deb" "$work/root"

# The service runs as its own user, on the release it is given, restarts after a failure, and
# cannot write anywhere or gain privileges.
unit="$work/root/lib/systemd/system/version-server.service"
[ -f "$unit" ] || fail "no systemd unit in $tools_deb"
for line in "User=verudizi-version" "Restart=on-failure" "NoNewPrivileges=yes" "ProtectSystem=strict" \
  "Environment=VERSION_SERVER_RELEASE_DIR=" "EnvironmentFile=-/etc/default/version-server"; do
  grep -qxF "$line" "$unit" || fail "the unit lacks \"$line\""
done
grep -q "^VERSION_SERVER_ROOT=" "$work/root/etc/default/version-server" || fail "the settings lack VERSION_SERVER_ROOT"
grep -q "^#VERSION_SERVER_RELEASE_DIR=" "$work/root/etc/default/version-server" ||
  fail "the settings do not offer VERSION_SERVER_RELEASE_DIR"
grep -q "^u verudizi-version " "$work/root/usr/lib/sysusers.d/verudizi-tools.conf" || fail "no user for the service"
dpkg-deb -f "$tools_deb" Depends | grep "libssl3" >/dev/null || fail "tools package declares no runtime dependencies"

"$work/root/usr/bin/release-tool" --help | grep "prune RELEASE" >/dev/null || fail "release-tool --help from the package"
"$work/root/usr/bin/version-server" --help | grep "^usage: version-server" >/dev/null || fail "version-server --help from the package"
# The packaged server serves a release from the scratch root.
mkdir -p "$work/release"
echo "content" > "$work/release/files.cfg"
"$work/root/usr/bin/version-server" --root "$work/release" --listen 127.0.0.1:0 > "$work/server.out" 2>&1 &
server=$!
for _ in $(seq 1 100); do grep -q "listening on" "$work/server.out" && break; sleep 0.05; done
kill "$server"; wait "$server" || true
grep -q "listening on 127.0.0.1:" "$work/server.out" || fail "packaged version-server did not listen: $(cat "$work/server.out")"

# The unit's command as systemd runs it ("$$" a "$" for the shell, the settings in the
# environment), with the packaged program: a release directory when one is set, otherwise the
# root, as a configuration written before release directories has it.
command=$(sed -n 's/^ExecStart=//p' "$unit")
command=${command//\$\$/\$}
program=$work/root/usr/bin/version-server
command=${command//\/usr\/bin\/version-server/$program}
mkdir -p "$work/out/version"
run_unit() {
  local out=$1 server
  shift
  env -i "$@" VERSION_SERVER_LISTEN=127.0.0.1:0 VERSION_SERVER_PROXY_FROM="${proxy_from:-}" \
    /bin/bash -c "exec $command" > "$out" 2>&1 &
  server=$!
  for _ in $(seq 1 100); do grep -q "listening on" "$out" && break; sleep 0.05; done
  kill "$server"; wait "$server" || true
}
run_unit "$work/unit-root.out" VERSION_SERVER_ROOT="$work/release" VERSION_SERVER_RELEASE_DIR=
grep -qx "serving $work/release" "$work/unit-root.out" || fail "the unit without a release directory: $(cat "$work/unit-root.out")"
proxy_from=127.0.0.2 run_unit "$work/unit-out.out" VERSION_SERVER_ROOT="$work/release" VERSION_SERVER_RELEASE_DIR="$work/out"
grep -qx "serving the channels of $work/out" "$work/unit-out.out" ||
  fail "the unit with a release directory: $(cat "$work/unit-out.out")"

if [ -x "$build/bin/Verudizi.exe" ]; then
  launcher_deb=$(ls "$work"/out/verudizi-launcher_*.deb) || fail "no launcher package"
  dpkg -x "$launcher_deb" "$work/root"
  depends=$(dpkg-deb -f "$launcher_deb" Depends)
  for package in libqt6widgets6 qt6-qpa-plugins libssl3 zlib1g; do
    grep -q "$package" <<<"$depends" || fail "launcher package does not depend on $package: $depends"
  done
  "$work/root/opt/verudizi/Verudizi.exe" --help > "$work/help.out" || fail "Verudizi.exe --help from the package"
  grep -qi "exit" "$work/help.out" || fail "Verudizi.exe --help: $(cat "$work/help.out")"
fi
echo "package: all checks passed"
