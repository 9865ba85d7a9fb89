#!/usr/bin/env bash
# Runs a command on an Xvfb display of its own. Xvfb picks the display number
# itself (-displayfd), so parallel tests never race for one as with xvfb-run -a.
set -u
fd_file=$(mktemp)
Xvfb -displayfd 3 -nolisten tcp -screen 0 1024x768x24 3>"$fd_file" 2>/dev/null &
server=$!
trap 'kill $server 2>/dev/null; wait $server 2>/dev/null; rm -f "$fd_file"' EXIT
for _ in $(seq 100); do [ -s "$fd_file" ] && break; sleep 0.1; done
[ -s "$fd_file" ] || { echo "Xvfb did not start"; exit 1; }
DISPLAY=:$(cat "$fd_file") "$@"
