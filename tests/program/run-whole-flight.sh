#!/usr/bin/env bash
# Runs a whole-program test in a network of its own (only its own loopback), under its own X
# server, D-Bus session and unlocked GNOME Keyring with a throw-away home. The stand-in X-Plane
# takes X-Plane's fixed port on loopback: in the shared network it would collide with another
# run, and every other copy of the program on the machine would fly its replay.
set -euo pipefail
here=$(dirname "$0")
source "$here/private-network.sh"
private_network_enter "$0" "$@"
source "$here/../support/test-session.sh"
test_session_xvfb
test_session_with_keyring "$@"
