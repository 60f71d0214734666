#!/usr/bin/env bash
# Runs the whole-program test under its own X server (Xvfb), D-Bus session and unlocked GNOME
# Keyring, with a throw-away home and per-user folders, so nothing touches the user's own.
set -euo pipefail
home=$(mktemp -d)
xvfb_pid=""
# The keyring daemon outlives the bus by a moment and may still write into the home folder, so
# every process started with this home ends before the folder goes.
cleanup() {
  local env pid
  [ -n "$xvfb_pid" ] && kill "$xvfb_pid" 2>/dev/null && wait "$xvfb_pid" 2>/dev/null
  for env in /proc/[0-9]*/environ; do
    if grep -qxz "HOME=$home" "$env" 2>/dev/null; then
      pid=${env#/proc/}
      kill "${pid%/environ}" 2>/dev/null || true
    fi
  done
  for _ in $(seq 50); do
    rm -rf "$home" 2>/dev/null || true
    [ -e "$home" ] || return 0
    sleep 0.1
  done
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
dbus-run-session -- bash -c '
  set -euo pipefail
  eval "$(printf "test-password" | gnome-keyring-daemon --unlock --components=secrets)"
  exec "$@"
' pilot "$@"
