#!/usr/bin/env bash
# Runs a test program against a real GNOME Keyring: a private D-Bus session, a throw-away home
# folder, and a login keyring created and unlocked with a fixed password on standard input.
# The session runs as a child (not exec'd), so that the EXIT trap still removes the folder.
set -euo pipefail
home=$(mktemp -d)
# The keyring daemon outlives the bus by a moment and may still write into the home folder, so end
# every process started with this home before removing it.
cleanup() {
  local env pid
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
export HOME="$home" XDG_DATA_HOME="$home/.local/share" XDG_CONFIG_HOME="$home/.config"
export XDG_RUNTIME_DIR="$home/run"
mkdir -p "$XDG_DATA_HOME" "$XDG_CONFIG_HOME" "$XDG_RUNTIME_DIR"
chmod 700 "$XDG_RUNTIME_DIR"
unset DISPLAY
dbus-run-session -- bash -c '
  set -euo pipefail
  eval "$(printf "test-password" | gnome-keyring-daemon --unlock --components=secrets)"
  exec "$@"
' keyring "$@"
