#!/usr/bin/env bash
# The keyring wrapper hands its program's exit status on and leaves no throw-away home behind,
# whether the program passes or fails.
set -uo pipefail
wrapper="$1"
failed=0
for want in 0 3; do
  home=$("$wrapper" sh -c 'printenv HOME; exit "$0"' "$want")
  status=$?
  if [ "$status" -ne "$want" ]; then
    echo "a program ending with $want was reported as $status"
    failed=1
  fi
  if [ -z "$home" ] || [ -e "$home" ]; then
    echo "the throw-away home '$home' was left behind (program status $want)"
    failed=1
  fi
done
exit "$failed"
