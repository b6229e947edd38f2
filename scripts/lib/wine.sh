# shellcheck shell=bash
# Sourced by the scripts that run the Windows programs: Wine 8 (Debian's wine64), in a prefix of
# the caller's own, so that nothing of the user's ~/.wine is used or changed.
#
#   WINE, WINESERVER         the 64-bit loader and its server (Debian keeps them off PATH)
# Wine makes a program's sockets in its server (wineserver), so the server must run in the network
# namespace of the servers the programs talk to: call wine_prefix inside that namespace.
#
#   wine_prefix DIR [null]   exports WINEPREFIX=DIR (quiet, no menu entries, no Mono or Gecko
#                            offers) and makes the prefix on first use; with "null", windows are
#                            drawn by no display (Wine's null graphics driver), for tests
#                            without an X server. A CJK font stands behind the dialog font, so
#                            screenshots and windows show the Chinese texts.
#   wine_stop                ends what Wine still runs in the prefix, and its server, which
#                            wine_prefix keeps running until then (when it was the one that
#                            started it)

WINE=$(command -v wine64 || true)
[ -n "$WINE" ] || WINE=/usr/lib/wine/wine64
WINESERVER=$(command -v wineserver || true)
[ -n "$WINESERVER" ] || WINESERVER=/usr/lib/wine/wineserver

wine_prefix() {
  local dir=$1 graphics=${2:-}
  export WINEPREFIX=$dir WINEARCH=win64 WINEDEBUG=-all
  export WINEDLLOVERRIDES="winemenubuilder.exe=d;mscoree=d;mshtml=d"
  if [ ! -f "$dir/.launcher-ready" ]; then
    mkdir -p "$dir"
    "$WINE" wineboot -i >/dev/null 2>&1 || true
    local face
    for face in "MS Shell Dlg" "MS Shell Dlg 2" "SimSun" "Microsoft YaHei"; do
      "$WINE" reg add 'HKCU\Software\Wine\Fonts\Replacements' /v "$face" /d "WenQuanYi Micro Hei" /f >/dev/null 2>&1 || true
    done
    "$WINESERVER" -w 2>/dev/null || true
    touch "$dir/.launcher-ready"
  fi
  # One server for the whole run: a program started while an idle server is shutting down can
  # fail to start at all. A caller inside such a run (a test under ctest) finds it running and
  # leaves it to whoever started it.
  WINE_OWN_SERVER=""
  if "$WINESERVER" -p 2>/dev/null; then
    WINE_OWN_SERVER=1
  fi
  if [ "$graphics" = null ]; then
    "$WINE" reg add 'HKCU\Software\Wine\Drivers' /v Graphics /d null /f >/dev/null 2>&1 || true
  else
    "$WINE" reg delete 'HKCU\Software\Wine\Drivers' /v Graphics /f >/dev/null 2>&1 || true
  fi
}

wine_stop() {
  if [ -n "${WINE_OWN_SERVER:-}" ]; then
    "$WINESERVER" -k 2>/dev/null || true
  fi
}
