#!/usr/bin/env bash
# Runs a test program under its own X server (Xvfb) and D-Bus session, with a temporary home and
# per-user folders so that nothing the session starts (a keyring activated on the bus, say) touches
# the user's own. The test program gives each launch it makes folders of its own besides.
set -euo pipefail
home=$(mktemp -d)
trap 'rm -rf "$home"' EXIT
export HOME=$home XDG_CONFIG_HOME=$home/config XDG_DATA_HOME=$home/data XDG_CACHE_HOME=$home/cache
export XDG_RUNTIME_DIR=$home/runtime
mkdir -p "$XDG_CONFIG_HOME" "$XDG_DATA_HOME" "$XDG_CACHE_HOME" "$XDG_RUNTIME_DIR"
chmod 700 "$XDG_RUNTIME_DIR"
exec xvfb-run -a -s "-screen 0 1280x1024x24" dbus-run-session -- "$@"
