#!/usr/bin/env bash
# Runs a test program as a client of a headless GNOME compositor (mutter on Wayland, with no X
# server at all) in a private D-Bus session and throw-away home. The compositor's remote-desktop
# interface on that bus lets the test press keys as a user would. Exits 77 (skipped) when mutter is
# not installed or does not come up.
set -euo pipefail

if [ "${1:-}" = "--on-bus" ]; then
  shift
  display=trelon-wayland-0
  mutter --headless --wayland --no-x11 --virtual-monitor 1280x800 --wayland-display "$display" \
    >"$HOME/mutter.log" 2>&1 &
  mutter_pid=$!
  up=0
  for _ in $(seq 400); do
    kill -0 "$mutter_pid" 2>/dev/null || break
    # The socket, then the remote-desktop interface: registered once the compositor runs.
    if [ -S "$XDG_RUNTIME_DIR/$display" ] && gdbus introspect --session --dest org.gnome.Mutter.RemoteDesktop \
        --object-path /org/gnome/Mutter/RemoteDesktop >/dev/null 2>&1; then
      up=1
      break
    fi
    sleep 0.05
  done
  if [ "$up" != 1 ]; then
    echo "skipped: the compositor did not start; its log:" >&2
    cat "$HOME/mutter.log" >&2
    exit 77
  fi
  # A full path: the programs under test may be given runtime folders of their own.
  export WAYLAND_DISPLAY="$XDG_RUNTIME_DIR/$display" GDK_BACKEND=wayland
  status=0
  "$@" || status=$?
  kill "$mutter_pid" 2>/dev/null || true
  wait "$mutter_pid" 2>/dev/null || true
  exit "$status"
fi

command -v mutter >/dev/null 2>&1 || { echo "skipped: mutter is not installed" >&2; exit 77; }
source "$(dirname "$0")/../support/test-session.sh"
status=0
test_session_on_bus bash "$0" --on-bus "$@" || status=$?
exit "$status"
