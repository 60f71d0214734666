#!/usr/bin/env bash
# Runs a test program against a real GNOME Keyring: a private D-Bus session, a throw-away home
# folder, and a login keyring created and unlocked with a fixed password on standard input.
# The session runs as a child (not exec'd), so that the EXIT trap still removes the folder.
set -euo pipefail
home=$(mktemp -d)
trap 'rm -rf "$home"' EXIT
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
