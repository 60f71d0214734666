#!/usr/bin/env bash
# Runs a test program under its own X server (Xvfb) and D-Bus session, with a temporary home and
# per-user folders so that nothing the session starts (a keyring activated on the bus, say) touches
# the user's own. The test program gives each launch it makes folders of its own besides.
#
# The server picks its own free display (-displayfd), so suites running side by side never share
# one and never see each other's windows.
set -euo pipefail
home=$(mktemp -d)
xvfb_pid=""
cleanup() {
  [ -n "$xvfb_pid" ] && kill "$xvfb_pid" 2>/dev/null && wait "$xvfb_pid" 2>/dev/null
  rm -rf "$home"
}
trap cleanup EXIT
export HOME=$home XDG_CONFIG_HOME=$home/config XDG_DATA_HOME=$home/data XDG_CACHE_HOME=$home/cache
export XDG_RUNTIME_DIR=$home/runtime
mkdir -p "$XDG_CONFIG_HOME" "$XDG_DATA_HOME" "$XDG_CACHE_HOME" "$XDG_RUNTIME_DIR"
chmod 700 "$XDG_RUNTIME_DIR"

Xvfb -displayfd 3 -screen 0 1280x1024x24 -nolisten tcp 3>"$home/display" 2>"$home/xvfb.log" &
xvfb_pid=$!
for _ in $(seq 200); do
  [ -s "$home/display" ] && break
  kill -0 "$xvfb_pid" 2>/dev/null || { cat "$home/xvfb.log" >&2; exit 1; }
  sleep 0.05
done
[ -s "$home/display" ] || { echo "Xvfb did not start" >&2; exit 1; }
export DISPLAY=":$(head -n1 "$home/display")"
dbus-run-session -- "$@"
