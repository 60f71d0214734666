#!/usr/bin/env bash
# Runs a test program against a real GNOME Keyring in a private D-Bus session and a throw-away home.
# The session runs as a child (not exec'd), so that the EXIT trap still removes the home.
set -euo pipefail
source "$(dirname "$0")/../../support/test-session.sh"
test_session_with_keyring "$@"
