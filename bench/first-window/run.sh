#!/usr/bin/env bash
# Runs the first-window benchmark: the installer and the bare Qt dialog (the peer),
# interleaved, on an Xvfb display of its own, with a throw-away home so that the
# user's documents and settings store are not touched.
# Usage: bench/first-window/run.sh BUILD_DIR [ROUNDS (default 9)]
set -eu
here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "${1:?usage: run.sh BUILD_DIR [ROUNDS]}" && pwd)
rounds=${2:-9}
home=$(mktemp -d)
trap 'rm -rf "$home"' EXIT
mkdir -p "$home/Documents" "$home/tmp" "$home/run"
chmod 700 "$home/run"
export HOME=$home XDG_CONFIG_HOME=$home/.config XDG_DATA_HOME=$home/.local/share \
       XDG_CACHE_HOME=$home/.cache TMPDIR=$home/tmp \
       XDG_RUNTIME_DIR=$home/run
unset QT_QPA_PLATFORM WAYLAND_DISPLAY
bash "$here/../../tests/desktop/on_xvfb.sh" "$build/bench/first-window/first_window_watch" "$rounds" \
    -- "$build/LWScriptInstaller" -- "$build/bench/first-window/first_window_peer"
