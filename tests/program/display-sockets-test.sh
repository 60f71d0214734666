#!/usr/bin/env bash
# Display tests side by side on a desktop: two in networks of their own (as the whole-flight, crew
# and demo checks run) and one in the shared network, all at once, beside a desktop's X server on
# :0. Each must keep its own X server, socket file included, for as long as it runs, whichever
# ends first, and the desktop's socket must still be there, the same file, once they have gone.
#
# The test runs in a mount namespace with a /tmp/.X11-unix of its own (a tmpfs), so its stand-in
# desktop server never meets the machine's. The stand-in holds only the socket file (no lock file,
# no abstract socket): the least a desktop's server leaves for others to see. Exits 77 (skipped)
# when the machine allows no such namespace.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)

fail() {
  echo "display sockets: $*" >&2
  exit 1
}

# wait_for_file FILE: bounded, so that a stuck session fails with a reason.
wait_for_file() {
  for _ in $(seq 1200); do
    [ -e "$1" ] && return 0
    sleep 0.1
  done
  fail "gave up waiting for $1"
}

# ---- one display test: SESSION NAME DIR OTHERS... ----------------------------------------------
# Marks its root window, says it is up, waits until the others are up (and, for the first, until
# they have ended), then checks that its socket file and its server are still its own.
if [ "${1:-}" = --session ]; then
  name=$2 dir=$3
  shift 3
  socket=/tmp/.X11-unix/X${DISPLAY#:}
  [ -S "$socket" ] || fail "$name: no socket file for $DISPLAY"
  inode=$(stat -c %i "$socket")
  xprop -root -f TRELON_TEST_SESSION 8s -set TRELON_TEST_SESSION "$name"
  echo "$DISPLAY" >"$dir/$name.display"
  for other in "$@"; do wait_for_file "$dir/$other.display"; done
  if [ "$name" = first ]; then
    for other in "$@"; do wait_for_file "$dir/$other.done"; done
  fi
  [ -S "$socket" ] || fail "$name: the socket file of $DISPLAY is gone"
  [ "$(stat -c %i "$socket")" = "$inode" ] || fail "$name: the socket file of $DISPLAY was replaced"
  xprop -root TRELON_TEST_SESSION | grep -qx "TRELON_TEST_SESSION(STRING) = \"$name\"" ||
    fail "$name: $DISPLAY is not its own server: $(xprop -root TRELON_TEST_SESSION 2>&1)"
  echo "display sockets: $name kept $DISPLAY"
  exit 0
fi

# ---- the machine: a private /tmp/.X11-unix with a stand-in desktop server ------------------------
if [ "${1:-}" = --inside ]; then
  ip link set lo up
  mkdir -p -m 1777 /tmp/.X11-unix
  mount -t tmpfs -o mode=1777 trelon-test-x11 /tmp/.X11-unix ||
    { echo "skipped: cannot mount a tmpfs on /tmp/.X11-unix in a namespace" >&2; exit 77; }
  dir=$(mktemp -d)
  desktop=/tmp/.X11-unix/X0
  node -e 'require("net").createServer((c) => c.end()).listen(process.argv[1])' "$desktop" &
  desktop_pid=$!
  trap 'kill "$desktop_pid" 2>/dev/null || true; rm -rf "$dir"' EXIT
  wait_for_file "$desktop"
  desktop_inode=$(stat -c %i "$desktop")

  session() {  # NAME WRAPPER OTHERS...: one display test through its wrapper; NAME.done once it has ended
    local name=$1 wrapper=$2 status=0
    shift 2
    bash "$wrapper" bash "$here/display-sockets-test.sh" --session "$name" "$dir" "$@" \
      >"$dir/$name.log" 2>&1 || status=$?
    echo "$status" >"$dir/$name.done"
  }
  session first "$here/run-whole-flight.sh" second shared &
  sessions=($!)
  session second "$here/run-whole-flight.sh" first &
  sessions+=($!)
  session shared "$root/tests/shell/run-display-tests.sh" first &
  sessions+=($!)
  wait "${sessions[@]}"

  status=0
  for name in first second shared; do
    echo "---- $name (exit $(cat "$dir/$name.done"))"
    cat "$dir/$name.log"
    [ "$(cat "$dir/$name.done")" = 0 ] || status=1
  done
  [ -S "$desktop" ] || fail "the desktop's socket file $desktop is gone"
  [ "$(stat -c %i "$desktop")" = "$desktop_inode" ] || fail "the desktop's socket file $desktop was replaced"
  exit "$status"
fi

ns=(unshare --mount --net)
[ "$(id -u)" -eq 0 ] || ns=(unshare --user --map-root-user --mount --net)
if ! command -v ip >/dev/null || ! command -v node >/dev/null || ! "${ns[@]}" true 2>/dev/null; then
  echo "skipped: needs mount and network namespaces of its own (unshare), ip (iproute2) and node" >&2
  exit 77
fi
exec "${ns[@]}" bash "$0" --inside
