# Sourced by the scripts that start servers and launchers: runs a command in a network namespace
# of its own, whose only interface is loopback (up). Loopback ports and the abstract Unix socket
# names belong to the network namespace, so inside one the launcher's single-instance lock and
# the servers' ports are private: a launcher or a server running elsewhere on the machine cannot
# refuse or answer the command's own.
#
#   netns_available          true when a private namespace can be made here
#   netns_exec CMD [ARG...]  runs CMD in a new private namespace (fails when none can be made)
#   run_isolated CMD [ARG...]
#                            runs CMD in a new private namespace; where none can be made, runs it
#                            directly after a note on standard error. Runs it directly as well
#                            when an outer run_isolated has decided already (LAUNCHER_NETNS set).
#
# As root the namespace comes from `unshare --net`. An ordinary user gets it inside a user
# namespace that maps only the user's own id (not root: the tests that act differently as root
# must see who they really are), and its capabilities are dropped again once loopback is up.

# The unshare arguments for this user, and the wrapper that gives up the capabilities.
_netns_command() {
  if [ "$(id -u)" = 0 ]; then
    _netns_unshare=(unshare --net)
    _netns_drop=()
  else
    _netns_unshare=(unshare --user --map-current-user --keep-caps --net)
    _netns_drop=(setpriv --inh-caps=-all --ambient-caps=-all --)
  fi
}

netns_available() {
  command -v unshare >/dev/null 2>&1 && command -v ip >/dev/null 2>&1 || return 1
  _netns_command
  "${_netns_unshare[@]}" ip link set lo up >/dev/null 2>&1
}

netns_exec() {
  _netns_command
  # shellcheck disable=SC2016 # expanded by the inner shell
  LAUNCHER_NETNS=private "${_netns_unshare[@]}" \
    sh -c 'ip link set lo up && exec "$@"' netns "${_netns_drop[@]}" "$@"
}

_netns_noted=0
run_isolated() {
  if [ -n "${LAUNCHER_NETNS:-}" ]; then
    "$@"
  elif netns_available; then
    netns_exec "$@"
  else
    if [ "$_netns_noted" = 0 ]; then
      echo "note: no private network namespace here (unshare or ip missing, or refused); running" \
        "in the machine's, where another launcher or server on loopback can interfere" >&2
      _netns_noted=1
    fi
    LAUNCHER_NETNS=shared "$@"
  fi
}
