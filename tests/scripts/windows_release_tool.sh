#!/usr/bin/env bash
# release-tool.exe (this build's, under Wine) makes the same release as the Linux release-tool
# from the same build directory:
#   1. keygen under Wine once; the private key is its owner's alone, and both tools sign with it.
#   2. Each tool publishes one tree (a package, GBK names for a file, a package and its entries
#      and a deletion order, a new launcher), signed. The two release trees hold the same files
#      and folders with the same bytes, except for what records the time of publishing: the
#      sequence line of release.sig and of the release's record and, since they sign it, the
#      signature values. Those are masked, and each signature is checked against its own
#      document with OpenSSL.
#   3. Each publishes a changed tree with one given sequence, to live and to the channel beta:
#      the trees are identical, byte for byte, signatures included, but for the first release's
#      publish time.
#   4. prune --keep 1, channel list, pack, list and unpack, once each under Wine: the same trees,
#      package and output as the Linux tool's (Windows ends its output lines with CR LF); then
#      channel key, whose key only its SHA-256 in the tree keeps.
# Every file of the trees is compared, whatever files a release comes to hold.
# Arguments: the Windows build directory, the Linux build directory.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
windows=$(cd "${1:?windows build directory}" && pwd)
linux=$(cd "${2:-$root/build}" && pwd)
for program in "$windows/bin/release-tool.exe" "$linux/bin/release-tool"; do
  if [ ! -f "$program" ]; then
    echo "$program was not built"
    exit 77
  fi
done
# shellcheck source=../../scripts/lib/wine.sh
source "$root/scripts/lib/wine.sh"

work=$(mktemp -d "${TMPDIR:-/tmp}/launcher-windows-release-tool.XXXXXX")
cleanup() {
  wine_stop
  [ -n "${KEEP_E2E:-}" ] && echo "kept $work" >&2 || rm -rf "$work"
}
trap cleanup EXIT
fail() {
  echo "windows release-tool: $*" >&2
  exit 1
}
wine_prefix "${WINEPREFIX_FOR_TESTS:-$windows/wine-tests}" null

# The Windows tool gets Windows paths ("Z:\tmp\..."), as an operator's script gives them. Wine
# turns the command line into wide text from UTF-8; the Windows code page stays Wine's default
# for an English locale (1252), which holds no Chinese character.
winpath() { printf 'Z:%s' "${1//\//\\}"; }
win_tool() { LC_ALL=C.UTF-8 LANG=C.UTF-8 "$WINE" "$windows/bin/release-tool.exe" "$@"; }
lin_tool() { "$linux/bin/release-tool" "$@"; }
# Output of the Windows tool with its CR LF line ends made LF.
unix_lines() { tr -d '\r' < "$1"; }

# Every file and folder of two trees, compared byte for byte; the signatures and release records
# of the releases whose path matches the pattern $3 ("" for none) through mask_times.
mask_times() {
  sed -e 's/^sequence [0-9][0-9]*$/sequence (publish time)/' \
    -e 's/^\(signature [^ ][^ ]*\) [A-Za-z0-9+\/=][A-Za-z0-9+\/=]*$/\1 (signature)/' "$1"
}
compare_trees() {
  local lin=$1 win=$2 mask=$3 entry
  (cd "$lin" && find . -mindepth 1 -printf '%y %p\n' | LC_ALL=C sort) > "$work/lin.entries"
  (cd "$win" && find . -mindepth 1 -printf '%y %p\n' | LC_ALL=C sort) > "$work/win.entries"
  diff "$work/lin.entries" "$work/win.entries" >&2 || fail "the two release trees hold different files"
  while IFS= read -r entry; do
    [ "${entry%% *}" = f ] || continue
    entry=${entry#f ./}
    # shellcheck disable=SC2053 # $mask is a pattern
    if [ -n "$mask" ] && [[ $entry == $mask ]] &&
      { [ "$(basename "$entry")" = release.sig ] || [[ $entry == *.release ]]; }; then
      cmp -s <(mask_times "$lin/$entry") <(mask_times "$win/$entry") || {
        diff <(mask_times "$lin/$entry") <(mask_times "$win/$entry") >&2 || true
        fail "$entry differs beyond its publish time"
      }
    else
      cmp "$lin/$entry" "$win/$entry" >&2 || fail "$entry differs"
    fi
  done < "$work/lin.entries"
  echo "  $(grep -c '^f' "$work/lin.entries") files, the same bytes$([ -n "$mask" ] && echo " (publish times of $mask masked)")"
}
# Each signature of a release.sig over the lines before the first signature line, by the key.
check_signatures() {
  local sig=$1 count=0 line
  sed -n '/^signature /q;p' "$sig" > "$work/signed-part"
  while IFS= read -r line; do
    [ "${line%% *}" = signature ] || continue
    [ "$(echo "$line" | cut -d' ' -f2)" = "$(cat "$work/keys/release-key.pub")" ] ||
      fail "$sig is signed by another key than release-key.pub"
    echo "$line" | cut -d' ' -f3 | base64 -d > "$work/signature.bin"
    openssl pkeyutl -verify -pubin -inkey "$work/public.pem" -rawin -in "$work/signed-part" \
      -sigfile "$work/signature.bin" > /dev/null || fail "a signature of $sig does not verify"
    count=$((count + 1))
  done < "$sig"
  [ "$count" = 1 ] || fail "$sig holds $count signatures, not 1"
}

cd "$work"
# ------------------------------------------------------------------ the build directory
game=$work/game
mkdir -p "$game/bin" "$game/updater" "$game/data/maps" "$game/角色" "$game/地图/森林" "$game/assets"
for i in $(seq 1 6); do head -c $((1000 + i * 70001)) /dev/urandom > "$game/assets/a_$i.bin"; done
for i in $(seq 1 4); do
  { yes "map $i row of tiles" || true; } | head -c $((20000 + i * 1000)) > "$game/data/maps/map_$i.txt"
done
printf 'the game client\r\n' > "$game/bin/game.exe"
printf 'the updater\n' > "$game/updater/Updater.exe"
printf '战士的说明书\n' > "$game/角色/说明.txt"
printf '树\n' > "$game/地图/森林/树木.txt"
printf '河\n' > "$game/地图/河流.txt"
: > "$game/assets/empty file.txt"
printf 'a new launcher\n' > "$work/launcher.bin"

# ------------------------------------------------------------------ 1. keygen
win_tool keygen "$(winpath "$work/keys")" > keygen.out || { cat keygen.out >&2; fail "keygen failed"; }
[ -s keys/release-key ] && [ -s keys/release-key.pub ] || fail "keygen wrote no key pair"
grep -q '^ed25519:' keys/release-key.pub || fail "release-key.pub holds $(cat keys/release-key.pub)"
# Wine gives a file's DACL a Linux mode too: an entry for the user it runs as stands for the
# owner and the group there (no mode says "this user alone"), one for Everyone for the others.
# The DACL itself is checked by tests/windows.
mode=$(stat -c %a keys/release-key)
[ "${mode: -1}" = 0 ] || fail "the private key's mode is $mode: others may read it"
[ "$(stat -c %a keys/release-key.pub)" = 644 ] || fail "the public key's mode is $(stat -c %a keys/release-key.pub)"
win_tool keygen "$(winpath "$work/keys")" > /dev/null 2>&1 && fail "keygen replaced a key"
openssl pkey -in keys/release-key -pubout -out public.pem || fail "the private key is not a PEM key"
echo "keygen: a key pair, the private key closed to others (its DACL: tests/windows)"

# ------------------------------------------------------------------ 2. a signed release
publish_options=(--host 127.0.0.1:8080 --host '[2001:db8::1]:8081' --package data/maps --package 地图
  --gameclient bin/game.exe --delete obsolete.txt --delete '旧/地图=20261212_120000')
started=$(date +%s)
lin_tool publish "$game" lin "${publish_options[@]}" --launcher "$work/launcher.bin" \
  --sign keys/release-key > lin-publish.out || fail "the Linux publish failed"
win_tool publish "$(winpath "$game")" "$(winpath "$work/win")" "${publish_options[@]}" \
  --launcher "$(winpath "$work/launcher.bin")" --sign "$(winpath "$work/keys/release-key")" > win-publish.out ||
  { cat win-publish.out >&2; fail "the Windows publish failed"; }
ended=$(date +%s)
[ "$(head -n 1 lin-publish.out)" = "$(unix_lines win-publish.out | head -n 1)" ] ||
  fail "the publishes say different things: $(head -n 1 lin-publish.out) / $(head -n 1 win-publish.out)"
[ -f "win/packages/地图.zelt" ] || fail "no package named after 地图 (the name went through a code page)"
echo "publish, signed: $(head -n 1 lin-publish.out)"
compare_trees lin win '*'
for tree in lin win; do
  cmp -s "$tree/version/release.sig" "$tree/releases/000001/release.sig" ||
    fail "$tree/version does not hold live's release 1"
  check_signatures "$tree/version/release.sig"
  sequence=$(sed -n 's/^sequence //p' "$tree/version/release.sig")
  [ "$sequence" -ge "$started" ] && [ "$sequence" -le "$ended" ] ||
    fail "the $tree sequence $sequence is not the time of publishing ($started-$ended)"
done
echo "  each signature verifies with the key"

# ------------------------------------------------------------------ 3. a second release
printf 'the game client, patched\r\n' > "$game/bin/game.exe"
rm "$game/assets/a_2.bin"
sequence=$((ended + 1000))
lin_tool publish "$game" lin "${publish_options[@]}" --sign keys/release-key --sequence "$sequence" \
  > lin-publish.out || fail "the second Linux publish failed"
win_tool publish "$(winpath "$game")" "$(winpath "$work/win")" "${publish_options[@]}" \
  --sign "$(winpath "$work/keys/release-key")" --sequence "$sequence" > win-publish.out ||
  { cat win-publish.out >&2; fail "the second Windows publish failed"; }
lin_tool publish "$game" lin "${publish_options[@]}" --channel beta --sign keys/release-key \
  --sequence "$((sequence + 1))" > lin-beta.out || fail "the Linux beta publish failed"
win_tool publish "$(winpath "$game")" "$(winpath "$work/win")" "${publish_options[@]}" --channel beta \
  --sign "$(winpath "$work/keys/release-key")" --sequence "$((sequence + 1))" > win-beta.out ||
  { cat win-beta.out >&2; fail "the Windows beta publish failed"; }
[ -d win/releases/000002 ] && [ -d win/releases/000003 ] || fail "the releases are not kept under their numbers"
[ "$(cat win/channels/live win/channels/beta)" = "$(printf 'release 2\nrelease 3\n')" ] ||
  fail "the channels name $(cat win/channels/live win/channels/beta)"
grep -q '^channel beta$' win/releases/000003/release.sig || fail "the beta release does not name its channel"
echo "publish with --sequence $sequence, to live and to beta:"
compare_trees lin win 'releases/000001*'


# ------------------------------------------------------------------ 4. prune, pack, list, unpack
lin_tool prune lin --keep 1 > lin-prune.out || fail "the Linux prune failed"
win_tool prune "$(winpath "$work/win")" --keep 1 > win-prune.out || { cat win-prune.out >&2; fail "prune failed"; }
diff lin-prune.out <(unix_lines win-prune.out) >&2 || fail "prune says something else than on Linux"
grep -q '^freed files/' lin-prune.out || fail "prune freed nothing: $(cat lin-prune.out)"
grep -qx 'freed releases/000001/' lin-prune.out || fail "prune kept release 1: $(cat lin-prune.out)"
echo "prune --keep 1: $(tail -n 1 lin-prune.out)"
compare_trees lin win ''

lin_tool channel lin list > lin-channels.out || fail "the Linux channel list failed"
win_tool channel "$(winpath "$work/win")" list > win-channels.out ||
  { cat win-channels.out >&2; fail "channel list failed"; }
diff lin-channels.out <(unix_lines win-channels.out) >&2 || fail "channel list says something else than on Linux"
win_tool channel "$(winpath "$work/win")" key beta > win-key.out || { cat win-key.out >&2; fail "channel key failed"; }
key=$(unix_lines win-key.out | sed -n 's/^  channel_key \([0-9a-f]\{32\}\)$/\1/p')
[ -n "$key" ] || fail "channel key printed no key: $(cat win-key.out)"
[ "$(sed -n 's/^key-sha256 //p' win/channels/beta)" = "$(printf %s "$key" | sha256sum | cut -d' ' -f1)" ] ||
  fail "win/channels/beta does not hold the key's SHA-256"
if grep -rq "$key" win; then fail "the key is kept in the release tree"; fi
echo "channel list: the same; channel key: only its SHA-256 kept"

lin_tool pack lin.zelt "$game" > lin-pack.out || fail "the Linux pack failed"
win_tool pack "$(winpath "$work/win.zelt")" "$(winpath "$game")" > win-pack.out ||
  { cat win-pack.out >&2; fail "pack failed"; }
cmp lin.zelt win.zelt >&2 || fail "the packages differ"
[ "$(sed 's/ into .*//' lin-pack.out)" = "$(unix_lines win-pack.out | sed 's/ into .*//')" ] ||
  fail "pack says $(cat win-pack.out)"
echo "pack: $(sed 's/ into .*//' lin-pack.out), the same bytes"

lin_tool list lin.zelt > lin-list.out || fail "the Linux list failed"
win_tool list "$(winpath "$work/win.zelt")" > win-list.out || { cat win-list.out >&2; fail "list failed"; }
diff lin-list.out <(unix_lines win-list.out) >&2 || fail "list says something else than on Linux"
unix_lines win-list.out | grep -q "	地图/森林/树木.txt$" || fail "list does not show the GBK name: $(cat win-list.out)"
echo "list: $(tail -n 1 lin-list.out)"

win_tool unpack "$(winpath "$work/win.zelt")" "$(winpath "$work/unpacked")" || fail "unpack failed"
diff -r "$game" unpacked >&2 || fail "the unpacked tree differs from the build"
echo "unpack: the build's tree, every file"
