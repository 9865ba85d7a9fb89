#!/usr/bin/env bash
# The test display keeps a client that connects while its last client leaves: the
# server is stopped, its one client dies and a new one connects, then the server
# goes on and meets both at once. A server that resets on the last client's
# departure drops the newcomer, as it once dropped the program under test while
# xwininfo polled for its window. Runs inside on_xvfb.sh.
set -u
: "${LW_XVFB_PID:?run me through on_xvfb.sh}"
fails=0
for round in 1 2 3; do
  spy=$(mktemp)
  xprop -root -spy >"$spy" 2>&1 &
  first=$!
  # Connected once it has printed the root window's properties.
  for _ in $(seq 100); do [ -s "$spy" ] && break; sleep 0.05; done
  kill -STOP "$LW_XVFB_PID"
  kill -KILL $first
  wait $first 2>/dev/null
  xdpyinfo >/dev/null 2>&1 &
  late=$!
  sleep 0.3 # its connection waits in the server's backlog
  kill -CONT "$LW_XVFB_PID"
  if wait $late; then echo "round $round: the late client was served"; else
    echo "round $round: the late client was dropped"
    fails=$((fails + 1))
  fi
  rm -f "$spy"
done
[ $fails -eq 0 ]
