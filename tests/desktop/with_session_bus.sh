#!/bin/sh
# Runs a test program on a private session bus of its own, so that it can own bus names freely.
exec dbus-run-session -- "$@"
