# shellcheck shell=bash
# Sourced by the windows_*.sh script tests: a game release made by the Linux release-tool and
# served by the Linux servers on loopback, for a Windows launcher under Wine to update from.
#
#   windows_release_start WORK LINUX_BIN NOTE_WRITER
#       makes the game in WORK/game (a package directory, a file with a Chinese name, the note
#       writer as its updater), starts nginx over WORK/release/http with its requests logged in
#       WORK/nginx/access.log and version-server over WORK/release/version, and publishes the game
#       with a deletion order for "obsolete.txt". Sets RELEASE_GAME; VERSION_HOST and NGINX_PORT
#       come from the servers. Returns 1 when a server did not start.
#   windows_release_stop       stops both servers
#   windows_player_dir DIR LAUNCHER
#       a player's directory: the launcher as Verudizi.exe, test.cfg naming the version server,
#       and a left-over "obsolete.txt" the release orders deleted
#   windows_release_matches DIR
#       returns 1 (naming the file) unless every file of the game is in DIR with the same bytes
#   wait_for FILE              waits up to a minute for FILE to appear
# Needs scripts/lib/nginx.sh and scripts/lib/sample-release.sh sourced first.

RELEASE_GAME=""

windows_release_start() {
  local work=$1 linux_bin=$2 note_writer=$3 game=$1/game i
  RELEASE_GAME=$game
  mkdir -p "$game/bin" "$game/updater" "$game/data/maps" "$game/角色" "$game/assets"
  for i in $(seq 1 12); do head -c $((1000 + i * 3001)) /dev/urandom > "$game/assets/a_$i.bin"; done
  head -c 3145728 /dev/urandom > "$game/bin/big.pak"
  for i in $(seq 1 8); do
    { yes "map $i row of tiles" || true; } | head -c $((20000 + i * 1000)) > "$game/data/maps/map_$i.txt"
  done
  printf 'the game client\n' > "$game/bin/game.exe"
  printf '战士的说明书\n' > "$game/角色/说明.txt"
  cp "$note_writer" "$game/updater/Updater.exe"

  mkdir -p "$work/release/http" "$work/release/version" "$work/nginx"
  NGINX_HTTP_EXTRA="log_format requests '\$request|\$http_range'; access_log $work/nginx/access.log requests;" \
    start_nginx "$work/nginx" "$work/release/http" || return 1
  start_version_server "$linux_bin" "$work" "$work/release/version" || return 1
  "$linux_bin/release-tool" publish "$game" "$work/release" --host "127.0.0.1:$NGINX_PORT" --package data/maps \
    --gameclient bin/game.exe --delete obsolete.txt > "$work/publish.log"
}

windows_release_stop() {
  if [ -n "$VERSION_SERVER_PID" ]; then
    kill "$VERSION_SERVER_PID" 2>/dev/null || true
    wait "$VERSION_SERVER_PID" 2>/dev/null || true
    VERSION_SERVER_PID=""
  fi
  stop_nginx
}

windows_player_dir() {
  local dir=$1 launcher=$2
  mkdir -p "$dir"
  cp "$launcher" "$dir/Verudizi.exe"
  printf 'starter_cfg_host %s\n' "$VERSION_HOST" > "$dir/test.cfg"
  printf 'left over\n' > "$dir/obsolete.txt"
}

windows_release_matches() {
  local dir=$1 file relative
  while IFS= read -r -d '' file; do
    relative=${file#"$RELEASE_GAME"/}
    if ! cmp -s "$file" "$dir/$relative"; then
      echo "$relative differs after the update" >&2
      return 1
    fi
  done < <(find "$RELEASE_GAME" -type f -print0)
}

wait_for() {
  local file=$1 i
  for i in $(seq 1 600); do [ -e "$file" ] && return 0; sleep 0.1; done
  return 1
}
