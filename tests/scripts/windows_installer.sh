#!/usr/bin/env bash
# The Windows installer (scripts/package --windows) under Wine, signed with a throw-away
# certificate, and the launcher it installs against the Linux servers on loopback:
#   1. Signing: osslsigncode verify passes on the installer and on the Verudizi.exe and
#      uninstaller it installs, with the throw-away CA trusted; it fails with another CA trusted
#      and on a copy of the installer with one byte changed. A time-stamp server that cannot be
#      reached fails the package.
#   2. A silent installation is refused (exit code 2, nothing written) in a folder that holds
#      something else and at a drive's root, also when written "T:\\" or "T:\games\..".
#   3. A silent installation (/S /D=DIR, a folder with a space) puts Verudizi.exe there with the
#      Start-menu and desktop shortcuts (working directory: the game directory) and the uninstall
#      entry of "Apps & features".
#   4. The installed launcher brings the empty game directory up to date and starts the updater.
#   5. The silent uninstaller removes the game directory, the shortcuts and the entry; what lies
#      beside the game directory stays, and so does what a link in it points to (Wine shows a
#      Unix symbolic link as a reparse point; the uninstaller removes no link Wine cannot, so the
#      link is the one thing left there).
# Arguments: the Windows build directory, the Linux build directory.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
windows=$(cd "${1:?windows build directory}" && pwd)
linux=${2:-$root/build}
# Only the 64-bit installer runs under wine64.
if grep -q '^CMAKE_SYSTEM_PROCESSOR:.*=i686' "$windows/CMakeCache.txt" 2>/dev/null; then
  echo "the 32-bit installer needs wine32"
  exit 77
fi
for program in "$windows/bin/Verudizi.exe" "$windows/bin/test_note_writer.exe" "$linux/bin/release-tool" \
  "$linux/bin/version-server"; do
  if [ ! -f "$program" ]; then
    echo "$program was not built"
    exit 77
  fi
done
for tool in makensis osslsigncode openssl; do
  if ! command -v "$tool" >/dev/null; then
    echo "$tool is not installed (scripts/setup --windows)"
    exit 77
  fi
done
# shellcheck source=../../scripts/lib/nginx.sh
source "$root/scripts/lib/nginx.sh"
# shellcheck source=../../scripts/lib/sample-release.sh
source "$root/scripts/lib/sample-release.sh"
# shellcheck source=../../scripts/lib/wine.sh
source "$root/scripts/lib/wine.sh"
# shellcheck source=lib/windows-release.sh
source "$here/lib/windows-release.sh"

work=$(mktemp -d "${TMPDIR:-/tmp}/launcher-windows-installer.XXXXXX")
cleanup() {
  windows_release_stop
  wine_stop
  if [ -n "${KEEP_E2E:-}" ]; then
    echo "kept $work" >&2
  else
    rm -rf "$work"
  fi
}
trap cleanup EXIT
fail() {
  echo "windows installer: $*" >&2
  exit 1
}
# A prefix of its own: the installer writes the registry and the shared shortcut folders, which
# must start empty and must not outlive the test.
wine_prefix "$work/wine" null
windows_path() { printf 'Z:%s' "${1//\//\\}"; }
# As a studio's script would: /D= last and unquoted, spaces and all (Wine would quote an argument
# with a space, and the installer takes a quoted /D for something else).
install() { "$WINE" cmd /c "$(windows_path "$installer") /S /D=$1"; }
uninstall_key='HKLM\Software\Microsoft\Windows\CurrentVersion\Uninstall\Verudizi'
registered() { "$WINE" reg query "$uninstall_key" /v "$1" 2>/dev/null | tr -d '\r' | sed -n "s/^ *$1 *REG_[A-Z]* *//p"; }
shortcuts() { find "$WINEPREFIX/drive_c" -name 'Verudizi.lnk' | sort; }
hex() { od -An -tx1 -v | tr -d ' \n'; }

# ------------------------------------------------------------------ 1. signing
pki=$work/pki
mkdir -p "$pki"
make_ca() {
  openssl req -x509 -newkey rsa:2048 -nodes -keyout "$pki/$1.key" -out "$pki/$1.pem" -days 2 \
    -subj "/CN=Verudizi throw-away $1" -addext "basicConstraints=critical,CA:TRUE" \
    -addext "keyUsage=critical,keyCertSign,cRLSign" 2>/dev/null
}
make_ca ca
make_ca other-ca
openssl req -newkey rsa:2048 -nodes -keyout "$pki/signer.key" -out "$pki/signer.csr" \
  -subj "/CN=Verudizi throw-away signer" 2>/dev/null
printf 'basicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature\nextendedKeyUsage=codeSigning\n' > "$pki/signer.ext"
openssl x509 -req -in "$pki/signer.csr" -CA "$pki/ca.pem" -CAkey "$pki/ca.key" -CAcreateserial \
  -out "$pki/signer.pem" -days 2 -extfile "$pki/signer.ext" 2>/dev/null
printf 'throw-away pass\n' > "$pki/pass"
openssl pkcs12 -export -in "$pki/signer.pem" -inkey "$pki/signer.key" -certfile "$pki/ca.pem" \
  -out "$pki/signer.p12" -passout "file:$pki/pass"

bash "$root/scripts/package" --windows --sign-cert "$pki/signer.p12" --sign-pass-file "$pki/pass" \
  "$windows" "$work/packages" > "$work/package.out" 2> "$work/package.err" ||
  { cat "$work/package.err" >&2; fail "scripts/package --windows failed"; }
installer=$(tail -n 1 "$work/package.out")
[ -f "$installer" ] || fail "no installer: $installer"
case $(basename "$installer") in
  Verudizi-Setup-[0-9]*.[0-9]*.[0-9]*.exe) ;;
  *) fail "the installer is named $(basename "$installer")" ;;
esac
verify() { osslsigncode verify -CAfile "$2" -in "$1" > "$work/verify.out" 2>&1; }
verify "$installer" "$pki/ca.pem" || { cat "$work/verify.out" >&2; fail "the installer's signature does not verify"; }
grep -qi 'digest algorithm *: *sha256' "$work/verify.out" || { cat "$work/verify.out" >&2; fail "the installer is not signed with SHA-256"; }
! verify "$installer" "$pki/other-ca.pem" || fail "the installer verifies with a CA that did not sign it"
cp "$installer" "$work/changed.exe"
size=$(stat -c %s "$installer")
printf '\x5a' | dd of="$work/changed.exe" bs=1 seek=$((size / 2)) conv=notrunc status=none
cmp -s "$installer" "$work/changed.exe" && printf '\xa5' | dd of="$work/changed.exe" bs=1 seek=$((size / 2)) conv=notrunc status=none
! verify "$work/changed.exe" "$pki/ca.pem" || fail "an installer with a changed byte still verifies"
# A time-stamp server that does not answer fails the package instead of leaving it unstamped.
if bash "$root/scripts/package" --windows --sign-cert "$pki/signer.p12" --sign-pass-file "$pki/pass" \
  --timestamp-url http://127.0.0.1:9/ "$windows" "$work/stamped" > "$work/stamped.out" 2>&1; then
  fail "packaging succeeded without the time stamp it was asked for"
fi
[ -z "$(find "$work/stamped" -name 'Verudizi-Setup-*')" ] || fail "an installer was left without its time stamp"
echo "signing: the installer verifies with its CA only, and not once changed; no time stamp, no package"

# ------------------------------------------------------------------ 2. refused folders
taken=$work/taken
mkdir -p "$taken"
printf 'keep\n' > "$taken/sentinel.txt"
mkdir -p "$work/drive-t"
printf 'keep\n' > "$work/drive-t/sentinel.txt"
ln -s "$work/drive-t" "$WINEPREFIX/dosdevices/t:"
for target in "$(windows_path "$taken")" 'T:\' 'T:\games\..'; do
  status=0
  install "$target" > /dev/null 2>&1 || status=$?
  [ $status = 2 ] || fail "installing into $target ended with $status, not 2"
done
[ "$(ls -A "$taken")" = sentinel.txt ] && [ "$(cat "$taken/sentinel.txt")" = keep ] || fail "the refused folder was changed"
[ "$(ls -A "$work/drive-t")" = sentinel.txt ] || fail "the refused drive was changed"
[ -z "$(registered InstallLocation)" ] || fail "a refused installation was registered"
[ -z "$(shortcuts)" ] || fail "a refused installation made shortcuts"
echo "refused: a folder holding something else, and a drive's root"

# ------------------------------------------------------------------ 3. installation
games=$work/Games
mkdir -p "$games"
printf 'keep\n' > "$games/sentinel.txt"
game_dir="$games/Verudizi Game"
game_win=$(windows_path "$game_dir")
install "$game_win" > "$work/install.out" 2>&1 || { cat "$work/install.out" >&2; fail "the silent installation failed"; }
[ -f "$game_dir/Verudizi.exe" ] || fail "no Verudizi.exe in the game directory"
verify "$game_dir/Verudizi.exe" "$pki/ca.pem" || { cat "$work/verify.out" >&2; fail "the installed Verudizi.exe does not verify"; }
verify "$game_dir/Uninstall.exe" "$pki/ca.pem" || { cat "$work/verify.out" >&2; fail "the installed uninstaller does not verify"; }
[ ! -e "$game_dir/release-key.pub" ] || fail "release-key.pub installed though the build has none"
[ "$(stat -c %s "$game_dir/Verudizi.exe")" -lt "$(stat -c %s "$windows/bin/Verudizi.exe")" ] ||
  fail "the installed Verudizi.exe is not the stripped one"

[ "$(registered InstallLocation)" = "$game_win" ] || fail "InstallLocation is '$(registered InstallLocation)'"
[ "$(registered UninstallString)" = "\"$game_win\\Uninstall.exe\"" ] || fail "UninstallString is '$(registered UninstallString)'"
[ "$(registered QuietUninstallString)" = "\"$game_win\\Uninstall.exe\" /S" ] || fail "no quiet uninstall command"
[ "$(registered DisplayName)" = Verudizi ] || fail "DisplayName is '$(registered DisplayName)'"
[ -n "$(registered DisplayVersion)" ] || fail "no DisplayVersion"

mapfile -t links < <(shortcuts)
[ ${#links[@]} = 2 ] || fail "shortcuts: ${links[*]:-none}"
printf '%s\n' "${links[@]}" | grep -q '/Start Menu/Programs/Verudizi.lnk$' || fail "no Start-menu entry: ${links[*]}"
printf '%s\n' "${links[@]}" | grep -q '/Desktop/Verudizi.lnk$' || fail "no desktop shortcut: ${links[*]}"
# The working directory is one of the link's strings: its length in characters (16 bits; Wine
# counts the closing null too), then its UTF-16 text; the icon's path begins with the same text
# but is longer.
count() { printf '%02x%02x' $(($1 % 256)) $(($1 / 256)); }
text=$(printf '%s' "$game_win" | iconv -f UTF-8 -t UTF-16LE | hex)
for link in "${links[@]}"; do
  hex < "$link" | grep -qE "($(count ${#game_win})|$(count $((${#game_win} + 1))))$text" ||
    fail "$link does not start the launcher in the game directory"
done
echo "installed: Verudizi.exe, its shortcuts and its uninstall entry"

# ------------------------------------------------------------------ 4. the installed launcher
windows_release_start "$work" "$linux/bin" "$windows/bin/test_note_writer.exe" || fail "a server did not start"
printf 'starter_cfg_host %s\n' "$VERSION_HOST" > "$game_dir/test.cfg"
(cd "$game_dir" && "$WINE" Verudizi.exe --console) > "$work/run.out" 2>&1 ||
  { cat "$work/run.out" >&2; fail "the installed launcher's run failed"; }
windows_release_matches "$game_dir" || fail "the installed launcher left the game incomplete"
wait_for "$game_dir/note.txt" || fail "the updater was not started"
[ -d "$game_dir/Log" ] && [ -d "$game_dir/updater" ] || fail "no Log or updater directory"
echo "updated: $(find "$game_dir" -type f | wc -l) files in the game directory"

# ------------------------------------------------------------------ 5. uninstallation
mkdir -p "$work/pictures/saved"
printf 'keep\n' > "$work/pictures/saved/sentinel.txt"
ln -s "$work/pictures" "$game_dir/pictures"
# The uninstaller runs from a copy of itself and returns at once: wait for what it removes.
"$WINE" "$game_dir/Uninstall.exe" /S > "$work/uninstall.out" 2>&1 || { cat "$work/uninstall.out" >&2; fail "the uninstaller failed"; }
gone() { [ "$(ls -A "$game_dir")" = pictures ] && [ -z "$(registered InstallLocation)" ] && [ -z "$(shortcuts)" ]; }
for _ in $(seq 1 600); do gone && break; sleep 0.1; done
[ "$(cat "$work/pictures/saved/sentinel.txt" 2>/dev/null)" = keep ] || fail "the uninstaller removed what a link in the game directory points to"
[ "$(ls -A "$game_dir")" = pictures ] || { find "$game_dir" >&2; fail "the game directory was not emptied"; }
rm "$game_dir/pictures"
rmdir "$game_dir"
[ -z "$(registered InstallLocation)" ] || fail "the uninstall entry is still there"
[ -z "$(shortcuts)" ] || fail "shortcuts left: $(shortcuts)"
[ "$(ls -A "$games")" = sentinel.txt ] && [ "$(cat "$games/sentinel.txt")" = keep ] || fail "what lay beside the game directory was changed"
echo "uninstalled: the game directory, its shortcuts and its entry are gone"
