#!/usr/bin/env bash
# Runs a test program under its own X server (Xvfb) and D-Bus session, with a temporary home and
# per-user folders so that nothing the session starts touches the user's own. The test program
# gives each launch it makes folders of its own besides.
set -euo pipefail
source "$(dirname "$0")/../support/test-session.sh"
test_session_xvfb
test_session_on_bus "$@"
