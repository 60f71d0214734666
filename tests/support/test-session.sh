# Sourced by the test wrappers that run programs under their own X server, D-Bus session or
# keyring. Everything lives in one throw-away home: per-user folders, the X server's log,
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
  # One grep over every process (one per process costs seconds on a busy machine).
  for env in $(grep -lxz -e "HOME=$test_home" -e "XDG_RUNTIME_DIR=$test_home/runtime" \
      /proc/[0-9]*/environ 2>/dev/null); do
    pid=${env#/proc/}
    kill "${pid%/environ}" 2>/dev/null || true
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

# An X server of our own, on a display number no other server uses. The number is chosen here
# rather than by the server (-displayfd): a server in a network namespace of its own sees none of
# the others' abstract sockets, takes :0 and replaces the socket file of whatever display :0 is in
# the shared /tmp/.X11-unix (a desktop's own, another test's), then removes it when it exits.
test_session_xvfb() {
  # A server that never made its socket (seen rarely, with an empty log) is replaced once by another.
  test_session_xvfb_once && return 0
  kill "$test_xvfb_pid" 2>/dev/null
  wait "$test_xvfb_pid" 2>/dev/null
  echo "starting another X server" >&2
  test_session_xvfb_once
}

# The first display number from $1 on that nothing holds: no socket file, no lock file, no
# abstract socket in this network. Numbers a vanished server left a file behind for are skipped,
# never cleared: a file that looks stale may be a live server's all the same.
test_session_free_display() {
  local n=$1
  while [ -e "/tmp/.X11-unix/X$n" ] || [ -e "/tmp/.X$n-lock" ] ||
      grep -q " @/tmp/.X11-unix/X$n\$" /proc/net/unix 2>/dev/null; do
    n=$((n + 1))
  done
  echo "$n"
}

test_session_xvfb_once() {
  # One X server starts at a time among the tests of this machine, and the lock is held until its
  # socket is there for the next one to see. A server outside the tests that takes the number
  # meanwhile makes ours refuse it (its lock file): the next number is tried.
  local lock=${TMPDIR:-/tmp}/trelon-test-xvfb.lock n=1 ready=1
  # Opened for reading, which flock needs no more than: another user's lock file in /tmp cannot be
  # opened for writing (nor created again where fs.protected_regular holds).
  [ -e "$lock" ] || (umask 022 && : >>"$lock") 2>/dev/null || true
  if [ ! -r "$lock" ]; then
    lock=${TMPDIR:-/tmp}/trelon-test-xvfb-$(id -u).lock
    : >>"$lock"
  fi
  exec 8<"$lock"
  flock 8
  for _ in 1 2 3 4 5; do
    n=$(test_session_free_display "$n")
    # -noreset: by default the server resets each time its last client leaves, and a client that
    # connects during the reset (the program right after the readiness probe, a test's own short
    # connections) is refused with "unable to open display".
    Xvfb ":$n" -screen 0 1280x1024x24 -nolisten tcp -noreset 2>"$test_home/xvfb.log" &
    test_xvfb_pid=$!
    export DISPLAY=":$n"
    # The server takes connections a while after it starts on a busy machine.
    if test_session_wait_for "the X server" test_session_x_ready; then
      ready=0
      break
    fi
    kill -0 "$test_xvfb_pid" 2>/dev/null && break
    wait "$test_xvfb_pid" 2>/dev/null
    grep -q "already active\|Cannot establish any listening" "$test_home/xvfb.log" || break
    echo "display :$n was taken meanwhile; trying the next" >&2
    n=$((n + 1))
  done
  flock -u 8
  exec 8>&-
  return "$ready"
}

# The socket file must be our own server's: a client finds a file of a server in another network
# too, but /proc/net/unix lists only this network's.
test_session_x_ready() {
  [ -S "/tmp/.X11-unix/X${DISPLAY#:}" ] && grep -q " /tmp/.X11-unix/X${DISPLAY#:}\$" /proc/net/unix && xdpyinfo
}

# Waits (bounded) until a command succeeds: nothing starts before what it needs answers.
test_session_wait_for() {
  local what=$1 last
  shift
  # 60 s: a loaded two-core machine running the sanitizer build has been seen to need over 20.
  for _ in $(seq 1200); do
    last=$("$@" 2>&1) && return 0
    if [ "$what" = "the X server" ] && ! kill -0 "$test_xvfb_pid" 2>/dev/null; then
      echo "the X server on $DISPLAY ended:" >&2
      cat "$test_home/xvfb.log" >&2
      return 1
    fi
    sleep 0.05
  done
  echo "$what did not answer; its last words: ${last:0:2000}" >&2
  [ "$what" != "the X server" ] || cat "$test_home/xvfb.log" >&2
  return 1
}

test_session_bus_ready() {
  dbus-send --session --print-reply --dest=org.freedesktop.DBus / org.freedesktop.DBus.GetId
}

# The keyring answers on the bus with its default collection unlocked. The name is checked first:
# asking org.freedesktop.secrets before the daemon owns it would start a second, locked keyring.
test_session_keyring_ready() {
  local collection
  gdbus call --session --dest org.freedesktop.DBus --object-path /org/freedesktop/DBus \
    --method org.freedesktop.DBus.NameHasOwner org.freedesktop.secrets | grep -q true || return 1
  collection=$(gdbus call --session --dest org.freedesktop.secrets --object-path /org/freedesktop/secrets \
    --method org.freedesktop.Secret.Service.ReadAlias default) || return 1
  collection=${collection#*\'}
  collection=${collection%%\'*}
  [ -n "$collection" ] && [ "$collection" != / ] || return 1
  gdbus call --session --dest org.freedesktop.secrets --object-path "$collection" \
    --method org.freedesktop.DBus.Properties.Get org.freedesktop.Secret.Collection Locked | grep -q false
}

# The helpers a child shell needs (it does not source this file: that would make a second home).
test_session_helpers() {
  declare -f test_session_wait_for test_session_bus_ready test_session_keyring_ready test_session_x_ready
}

# Runs a command in a private D-Bus session once its bus answers.
test_session_on_bus() {
  dbus-run-session -- bash -c "$(test_session_helpers)"'
    set -euo pipefail
    test_session_wait_for "the session bus" test_session_bus_ready
    exec "$@"
  ' bus "$@"
}

# Runs a command in a private D-Bus session with a login keyring created and unlocked with a fixed
# password on standard input.
test_session_with_keyring() {
  dbus-run-session -- bash -c "$(test_session_helpers)"'
    set -euo pipefail
    test_session_wait_for "the session bus" test_session_bus_ready
    eval "$(printf "test-password" | gnome-keyring-daemon --unlock --components=secrets)"
    test_session_wait_for "the keyring" test_session_keyring_ready
    exec "$@"
  ' keyring "$@"
}
