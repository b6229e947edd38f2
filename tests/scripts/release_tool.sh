#!/usr/bin/env bash
# release-tool as operators call it: pack a tree, list it, unpack it elsewhere, and refuse what
# a package cannot hold; publish to two channels and close one. $1 is the build directory.
set -euo pipefail
tool="$1/bin/release-tool"
work=$(mktemp -d /tmp/release-tool-test.XXXXXX)
trap 'rm -rf "$work"' EXIT
cd "$work"

fail() { echo "FAIL: $*" >&2; exit 1; }

mkdir -p tree/sub/深 tree/empty-dir
printf 'hello\r\n' > tree/a.txt
head -c 3000000 /dev/urandom > tree/sub/深/big.bin
: > tree/sub/empty

"$tool" --help | grep "pack OUT.zelt DIR" >/dev/null || fail "--help does not list pack"
"$tool" pack out.zelt tree > pack.out || fail "pack failed"
grep -q "packed 3 file" pack.out || fail "pack output: $(cat pack.out)"

# The file is one zlib stream starting with the signature.
zlib-flate -uncompress < out.zelt > raw || fail "not a zlib stream"
[ "$(head -c 13 raw)" = abc_gybyyhuyu ] || fail "no signature"

"$tool" list out.zelt > list.out || fail "list failed"
grep -q "^3000000	sub/深/big.bin$" list.out || fail "list output: $(cat list.out)"
grep -q "^3 entries, 3000007 bytes$" list.out || fail "list total: $(cat list.out)"

"$tool" unpack out.zelt copy || fail "unpack failed"
rm -rf tree/empty-dir # a package holds files only
diff -r tree copy || fail "unpacked tree differs"

# Packing into the tree being packed does not swallow the package.
"$tool" pack tree/self.zelt tree > /dev/null || fail "pack into the tree failed"
"$tool" list tree/self.zelt | grep "^3 entries" >/dev/null || fail "the package packed itself"

# A name GBK cannot hold is refused, naming the file, and nothing is written.
touch "tree/sub/smile😀.txt"
set +e
"$tool" pack refused.zelt tree 2> refused.err; status=$?
set -e
[ "$status" -eq 2 ] || fail "unmappable name: exit $status, not 2"
grep -q "smile😀.txt" refused.err || fail "error does not name the file: $(cat refused.err)"
[ ! -e refused.zelt ] && [ ! -e refused.zelt.partial ] || fail "a refused pack left a file"

# A cut package is reported by list and unpack alike.
head -c 100000 out.zelt > cut.zelt
if "$tool" list cut.zelt > cut.out 2>&1; then fail "list accepted a cut package"; fi
if grep -q "entries," cut.out; then fail "list gave totals for a cut package: $(cat cut.out)"; fi
if "$tool" list missing.zelt > missing.out 2>&1; then fail "list accepted a missing package"; fi
[ "$(wc -l < missing.out)" -eq 1 ] && grep -q "missing.zelt" missing.out || fail "list of a missing package: $(cat missing.out)"
if "$tool" unpack cut.zelt cut 2> cut.err; then fail "unpack accepted a cut package"; fi
grep -q "cannot unpack cut.zelt" cut.err || fail "unpack error: $(cat cut.err)"

# Releases by channel: each under its own number, a closed channel's key kept only as a digest.
mkdir -p game/updater
printf 'the updater\n' > game/updater/Updater.exe
"$tool" publish game out --host h > live.out || fail "publish failed"
"$tool" publish game out --host h --channel beta > beta.out || fail "publish --channel beta failed"
grep -q "^  release 2 of channel beta: " beta.out || fail "publish output: $(cat beta.out)"
"$tool" channel out key beta > key.out || fail "channel key failed"
key=$(sed -n 's/^  channel_key \([0-9a-f]\{32\}\)$/\1/p' key.out)
[ -n "$key" ] || fail "channel key printed no key: $(cat key.out)"
if grep -rq "$key" out; then fail "the key is kept in the release directory"; fi
[ "$("$tool" channel out list)" = "$(printf 'beta  release 2  closed\nlive  release 1  open')" ] ||
  fail "channel list: $("$tool" channel out list)"

# Wrong usage exits 2.
set +e
"$tool" pack only-one-argument > /dev/null 2>&1; [ $? -eq 2 ] || fail "usage error not 2"
"$tool" frobnicate > /dev/null 2>&1; [ $? -eq 2 ] || fail "unknown command not 2"
"$tool" channel out key Beta > /dev/null 2>&1; [ $? -eq 2 ] || fail "a channel name out of form not 2"
set -e
echo "release-tool: all checks passed"
