#!/usr/bin/env bash
# Runs the whole-program test under its own X server (Xvfb), D-Bus session and unlocked GNOME
# Keyring, with a throw-away home and per-user folders, so nothing touches the user's own.
set -euo pipefail
source "$(dirname "$0")/../support/test-session.sh"
test_session_xvfb
test_session_with_keyring "$@"
