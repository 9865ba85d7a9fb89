#!/usr/bin/env bash
# Runs a command on an Xvfb display of its own. Xvfb picks the display number
# itself (-displayfd), so parallel tests never race for one as with xvfb-run -a.
# -noreset: by default the server resets when its last client leaves, and a client
# that connects in that moment is dropped ("could not connect to display"); tests
# that poll with xwininfo while a program starts make such moments frequent.
# The command gets the server's pid as LW_XVFB_PID; the server's own messages are
# shown when the command fails.
set -u
fd_file=$(mktemp)
log=$(mktemp)
Xvfb -displayfd 3 -noreset -nolisten tcp -screen 0 1024x768x24 3>"$fd_file" 2>"$log" &
server=$!
# CONT too: a command that ends with the server stopped must not leave the wait hanging.
trap 'kill $server 2>/dev/null; kill -CONT $server 2>/dev/null; wait $server 2>/dev/null
      rm -f "$fd_file" "$log"' EXIT
# Xvfb writes its display number once it accepts clients; a slow start is waited
# for, a server that has died is not. The deadline only turns a hang into a failure.
deadline=$((SECONDS + 90))
until [ -s "$fd_file" ]; do
  kill -0 $server 2>/dev/null || break
  [ $SECONDS -lt $deadline ] || break
  sleep 0.05
done
[ -s "$fd_file" ] || { echo "Xvfb did not start:"; cat "$log"; exit 1; }
DISPLAY=:$(cat "$fd_file") LW_XVFB_PID=$server "$@"
status=$?
if [ $status -ne 0 ]; then
  if kill -0 $server 2>/dev/null; then echo "Xvfb still runs."; else echo "Xvfb has ended."; fi
  [ -s "$log" ] && { echo "Xvfb wrote:"; cat "$log"; }
fi
exit $status
