# Sourced by the test wrappers that run programs under their own X server, D-Bus session or
# keyring. Everything lives in one throw-away home: per-user folders, the X server's display file,
# whatever the session starts (a keyring activated on the bus, say). On exit every process started
# with that home is ended first, since a keyring daemon outlives its bus by a moment and would
# otherwise still write into the folder, and then the folder goes.

test_home=$(mktemp -d)
test_xvfb_pid=""

test_session_cleanup() {
  local env pid
  if [ -n "$test_xvfb_pid" ]; then
    kill "$test_xvfb_pid" 2>/dev/null && wait "$test_xvfb_pid" 2>/dev/null
  fi
  for env in /proc/[0-9]*/environ; do
    if grep -qxz -e "HOME=$test_home" -e "XDG_RUNTIME_DIR=$test_home/runtime" "$env" 2>/dev/null; then
      pid=${env#/proc/}
      kill "${pid%/environ}" 2>/dev/null || true
    fi
  done
  for _ in $(seq 50); do
    rm -rf "$test_home" 2>/dev/null || true
    [ -e "$test_home" ] || return 0
    sleep 0.1
  done
}
trap test_session_cleanup EXIT

export HOME=$test_home XDG_CONFIG_HOME=$test_home/config XDG_DATA_HOME=$test_home/data
export XDG_CACHE_HOME=$test_home/cache XDG_RUNTIME_DIR=$test_home/runtime
mkdir -p "$XDG_CONFIG_HOME" "$XDG_DATA_HOME" "$XDG_CACHE_HOME" "$XDG_RUNTIME_DIR"
chmod 700 "$XDG_RUNTIME_DIR"
unset DISPLAY

# An X server of our own. It picks a free display (-displayfd), so suites running side by side
# never share one and never see each other's windows.
test_session_xvfb() {
  Xvfb -displayfd 3 -screen 0 1280x1024x24 -nolisten tcp 3>"$test_home/display" \
    2>"$test_home/xvfb.log" &
  test_xvfb_pid=$!
  for _ in $(seq 200); do
    [ -s "$test_home/display" ] && break
    kill -0 "$test_xvfb_pid" 2>/dev/null || { cat "$test_home/xvfb.log" >&2; return 1; }
    sleep 0.05
  done
  [ -s "$test_home/display" ] || { echo "Xvfb did not start" >&2; return 1; }
  export DISPLAY=":$(head -n1 "$test_home/display")"
}

# Runs a command in a private D-Bus session with a login keyring created and unlocked with a fixed
# password on standard input.
test_session_with_keyring() {
  dbus-run-session -- bash -c '
    set -euo pipefail
    eval "$(printf "test-password" | gnome-keyring-daemon --unlock --components=secrets)"
    exec "$@"
  ' keyring "$@"
}
