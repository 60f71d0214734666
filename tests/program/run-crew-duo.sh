#!/usr/bin/env bash
# Runs the two-program crew test: a network of its own with a veth pair (the WebRTC stack leaves
# the loopback interface out, so each program needs another address to offer its peer), one X
# server for both windows, and per program a D-Bus session with its own unlocked keyring and its
# own per-user folders. The test takes each program's folders from $TRELON_STATIONS/<name>.
set -euo pipefail
here=$(dirname "$0")
source "$here/private-network.sh"
private_network_enter "$0" "$@"
if ! private_network_veth; then
  echo "skipped: needs a veth pair in its network namespace (ip link add ... type veth)" >&2
  exit 77
fi
source "$here/../support/test-session.sh"
test_session_xvfb

# A station's folders and its bus; the bus address is written to <folder>/bus once its keyring
# answers. Everything keeps HOME, so the session's clean-up ends these processes too.
start_station() {
  local dir=$test_home/stations/$1
  mkdir -p "$dir/config" "$dir/data" "$dir/cache" "$dir/runtime"
  chmod 700 "$dir/runtime"
  (
    export XDG_CONFIG_HOME=$dir/config XDG_DATA_HOME=$dir/data XDG_CACHE_HOME=$dir/cache XDG_RUNTIME_DIR=$dir/runtime
    test_session_with_keyring bash -c \
      'printf "%s" "$DBUS_SESSION_BUS_ADDRESS" > "$1.part" && mv "$1.part" "$1" && exec sleep infinity' \
      station "$dir/bus"
  ) &
}
start_station host
start_station guest
for name in host guest; do
  test_session_wait_for "the $name station's keyring" test -s "$test_home/stations/$name/bus"
done
export TRELON_STATIONS=$test_home/stations
"$@"
