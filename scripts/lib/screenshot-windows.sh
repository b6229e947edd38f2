#!/usr/bin/env bash
# scripts/screenshot --windows: the Windows program's window under Wine on a virtual X server,
# saved as a picture (the path given). Run through scripts/screenshot.
#
# Wine runs in a prefix of its own, kept in the build directory between runs (its first start
# takes a while). A new prefix has no font with Chinese glyphs behind the dialog's font, so the
# prefix maps "MS Shell Dlg" (and "MS Shell Dlg 2", which a dialog with the system font style
# asks for) to WenQuanYi Micro Hei from fonts-wqy-microhei, as a Chinese Windows maps them to
# its own CJK faces. Wine draws the window's frame itself (no window manager on Xvfb).
set -euo pipefail
cd "$(dirname "$0")/../.."
root=$PWD
output=$1
build=${LAUNCHER_WINDOWS_BUILD_DIR:-$root/build-windows}
program=$build/bin/Verudizi.exe
prefix=${LAUNCHER_SCREENSHOT_WINEPREFIX:-$build/wine-screenshot}
font=/usr/share/fonts/truetype/wqy/wqy-microhei.ttc

wine=$(command -v wine || true)
if [ -z "$wine" ] && [ -x /usr/lib/wine/wine64 ]; then wine=/usr/lib/wine/wine64; fi
wineserver=$(command -v wineserver || true)
if [ -z "$wineserver" ] && [ -x /usr/lib/wine/wineserver ]; then wineserver=/usr/lib/wine/wineserver; fi
for tool in Xvfb import convert xwininfo; do
  if ! command -v "$tool" >/dev/null 2>&1; then
    echo "screenshot: $tool is missing; run scripts/setup --windows (xwininfo is in x11-utils)" >&2
    exit 1
  fi
done
if [ -z "$wine" ] || [ -z "$wineserver" ]; then
  echo "screenshot: Wine is missing; run scripts/setup --windows" >&2
  exit 1
fi
if [ ! -f "$font" ]; then
  echo "screenshot: $font is missing (fonts-wqy-microhei); run scripts/setup" >&2
  exit 1
fi
if [ ! -f "$program" ]; then
  if [ -x "$root/scripts/build-windows" ] && [ -z "${LAUNCHER_WINDOWS_BUILD_DIR:-}" ]; then
    echo "screenshot: building $program"
    "$root/scripts/build-windows" >/dev/null
  fi
  if [ ! -f "$program" ]; then
    echo "screenshot: $program is missing; build it with scripts/build-windows" >&2
    exit 1
  fi
fi

export WINEPREFIX=$prefix WINEARCH=win64 WINEDEBUG=-all
# No menu entries on the build machine, and no offer to install Mono or Gecko into the prefix
# (its window would land in the picture).
export WINEDLLOVERRIDES="winemenubuilder.exe=d;mscoree=d;mshtml=d"

work=$(mktemp -d "${TMPDIR:-/tmp}/launcher-screenshot.XXXXXX")
xvfb_pid=
launcher_pid=
cleanup() {
  local status=$?
  if [ -n "$launcher_pid" ]; then kill "$launcher_pid" 2>/dev/null || true; wait "$launcher_pid" 2>/dev/null || true; fi
  # Ends what Wine still runs in this prefix (its own services), and only there.
  "$wineserver" -k 2>/dev/null || true
  if [ -n "$xvfb_pid" ]; then kill "$xvfb_pid" 2>/dev/null || true; wait "$xvfb_pid" 2>/dev/null || true; fi
  rm -rf "$work"
  exit "$status"
}
trap cleanup EXIT

# Xvfb picks a free display number itself and writes it to the file behind descriptor 3.
Xvfb -displayfd 3 -screen 0 640x360x24 -nolisten tcp 3>"$work/display" 2>"$work/xvfb.log" &
xvfb_pid=$!
for _ in $(seq 100); do
  [ -s "$work/display" ] && break
  sleep 0.1
done
if [ ! -s "$work/display" ]; then
  echo "screenshot: Xvfb did not start:" >&2
  cat "$work/xvfb.log" >&2
  exit 1
fi
export DISPLAY=":$(head -n1 "$work/display")"

# The prefix's settings, made once (the first Wine command also creates the prefix). Written
# again when this script's settings change.
settings_version=1
if [ "$(cat "$prefix/.launcher-screenshot" 2>/dev/null || true)" != "$settings_version" ]; then
  echo "screenshot: preparing the Wine prefix $prefix"
  mkdir -p "$prefix"
  printf '%s\r\n' 'REGEDIT4' '' \
    '[HKEY_LOCAL_MACHINE\Software\Microsoft\Windows NT\CurrentVersion\FontSubstitutes]' \
    '"MS Shell Dlg"="WenQuanYi Micro Hei"' \
    '"MS Shell Dlg 2"="WenQuanYi Micro Hei"' '' \
    '[HKEY_CURRENT_USER\Software\Wine\X11 Driver]' \
    '"Managed"="N"' \
    '"Decorated"="N"' >"$work/settings.reg"
  # Wine's Z: drive is the Unix root.
  settings_file="Z:${work//\//\\}\\settings.reg"
  "$wine" regedit /S "$settings_file" >"$work/wine-prepare.log" 2>&1
  "$wineserver" -w
  echo "$settings_version" >"$prefix/.launcher-screenshot"
fi

mkdir "$work/game"
cp "$program" "$work/game/Verudizi.exe"
printf 'starter_cfg_host "127.0.0.1:1"\n' >"$work/game/test.cfg"
(cd "$work/game" && exec "$wine" ./Verudizi.exe >"$work/launcher.log" 2>&1) &
launcher_pid=$!

# The window is up once the X server shows a window called "Launcher"...
shown=
for _ in $(seq 600); do
  if ! kill -0 "$launcher_pid" 2>/dev/null; then
    echo "screenshot: the launcher ended early:" >&2
    cat "$work/launcher.log" >&2
    exit 1
  fi
  if xwininfo -name Launcher 2>/dev/null | grep -q 'Map State: IsViewable'; then
    shown=1
    break
  fi
  sleep 0.1
done
if [ -z "$shown" ]; then
  echo "screenshot: no window called Launcher appeared" >&2
  exit 1
fi
# ...and painted once two pictures in a row are the same and show more than a blank face.
previous=
painted=
for _ in $(seq 100); do
  import -window root "$work/screen.png"
  current=$(convert "$work/screen.png" rgb:- | md5sum)
  colours=$(convert "$work/screen.png" -format '%k' info:)
  if [ "$current" = "$previous" ] && [ "$colours" -gt 4 ]; then
    painted=1
    break
  fi
  previous=$current
  sleep 0.1
done
if [ -z "$painted" ]; then
  echo "screenshot: the window did not settle" >&2
  exit 1
fi

mkdir -p "$(dirname "$output")"
# The screen is black around the window; keep the window alone.
convert "$work/screen.png" -trim +repage "$output"
echo "screenshot: $output ($(identify -format '%wx%h' "$output"))"
