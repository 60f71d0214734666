#!/usr/bin/env bash
# The demo check with a flight that cannot end in time: replayed at real speed (47 minutes) under a
# check given 100 s. It must give up by itself, well before the test's time limit, fail, and say
# what it waited for and where the flight stood: its phase and its event log as the client holds
# them.
#   bash demo-gives-up.sh BUILD_DIR
set -uo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)

status=0
out=$(TRELON_DEMO_LIMIT=100 bash "$root/scripts/demo" --check --rate 1 --build-dir "$1" 2>&1) || status=$?
echo "$out"
[ "$status" != 77 ] || exit 77

fail() {
  echo "demo gives up: $*" >&2
  exit 1
}
[ "$status" != 0 ] || fail "the check passed with a flight that cannot have ended"
grep -q '^autopilot: gave up waiting for ' <<<"$out" || fail "no word of what the autopilot waited for"
grep -q "^autopilot: the flight's phase: " <<<"$out" || fail "no word of the flight's phase"
# Once the flight has started, the client holds its first events (the doors open 10 s in).
if grep -q '^autopilot: flight started' <<<"$out"; then
  grep -q "^autopilot: the flight's phase: [A-Z_]*$" <<<"$out" || fail "no phase for a flight under way"
  grep -q '^its event log ([1-9][0-9]*):$' <<<"$out" || fail "no event log for a flight under way"
fi
echo "demo gives up: it did, and said why"
