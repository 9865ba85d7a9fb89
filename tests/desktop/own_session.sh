#!/usr/bin/env bash
# Runs a command in a desktop session of its own: a runtime folder, a D-Bus session
# and an Xvfb display (on_xvfb.sh) that no other test shares. The accessibility
# bus's socket lives at $XDG_RUNTIME_DIR/at-spi/bus (~/.cache/at-spi/bus without
# one) whatever the session: two sessions of one user with the same folder take it
# from each other, and a program then joins the other session's bus.
set -u
runtime=$(mktemp -d "${TMPDIR:-/tmp}/lw-session.XXXXXX")
chmod 700 "$runtime"
trap 'rm -rf "$runtime"' EXIT
XDG_RUNTIME_DIR=$runtime dbus-run-session -- bash "$(dirname "$0")/on_xvfb.sh" "$@"
