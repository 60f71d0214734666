#!/usr/bin/env bash
# Runs a whole-program test as run-whole-flight.sh does (a network of its own, its own X server,
# D-Bus session and unlocked keyring with a throw-away home), and besides in a mount namespace of
# its own where the program's data folder, which holds acars.db, is a 3 MiB tmpfs that the test
# fills and frees. Exits 77 (skipped) where the machine allows no such namespaces or mount.
set -euo pipefail
here=$(dirname "$0")
if [ -z "${TRELON_SMALL_DISK:-}" ]; then
  ns=(unshare --mount --net)
  [ "$(id -u)" -eq 0 ] || ns=(unshare --user --map-root-user --mount --net)
  if ! command -v ip >/dev/null || ! "${ns[@]}" true 2>/dev/null; then
    echo "skipped: needs mount and network namespaces of its own (unshare) and ip (iproute2)" >&2
    exit 77
  fi
  TRELON_SMALL_DISK=1 TRELON_PRIVATE_NETWORK=1 exec "${ns[@]}" bash "$0" "$@"
fi
ip link set lo up
# What is mounted here stays here.
mount --make-rprivate /
source "$here/../support/test-session.sh"
small="$XDG_DATA_HOME/org.trelonvorurura.acars"
mkdir -p "$small"
if ! mount -t tmpfs -o size=3m,mode=0700 trelon-small-disk "$small"; then
  echo "skipped: cannot mount a tmpfs here" >&2
  exit 77
fi
trap 'umount "$small" 2>/dev/null || true; test_session_cleanup' EXIT
export TRELON_SMALL_DISK_DIR="$small"
test_session_xvfb
test_session_with_keyring "$@"
