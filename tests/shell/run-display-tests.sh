#!/usr/bin/env bash
# Runs a display test binary under its own X server (Xvfb) and D-Bus session, with empty per-user
# folders so the programs under test never touch the user's own.
set -euo pipefail
source "$(dirname "$0")/../support/test-session.sh"
test_session_xvfb
test_session_on_bus "$@"
