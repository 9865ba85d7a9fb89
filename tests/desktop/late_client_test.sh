#!/usr/bin/env bash
# The test display keeps a client that connects while its last client leaves: the
# server is stopped, its one client dies and a new one connects, then the server
# goes on and meets both at once. A server that resets on the last client's
# departure drops the newcomer, as it once dropped the program under test while
# xwininfo polled for its window. Runs inside on_xvfb.sh.
set -u
: "${LW_XVFB_PID:?run me through on_xvfb.sh}"

# Whether process <pid> holds a connected Unix socket: its connection to the stopped
# server is made (it waits in the server's backlog) once the kernel says so.
connected() {
  local inode
  for inode in $(ls -l "/proc/$1/fd" 2>/dev/null | sed -n 's/.*socket:\[\([0-9]*\)\].*/\1/p'); do
    awk -v inode="$inode" '$7 == inode && $6 == "03" { found = 1 } END { exit !found }' \
      /proc/net/unix && return 0
  done
  return 1
}

fails=0
for round in 1 2 3; do
  spy=$(mktemp)
  xprop -root -spy >"$spy" 2>&1 &
  first=$!
  # Connected once it has printed the root window's properties. The deadlines only
  # turn a hang into a failure.
  deadline=$((SECONDS + 60))
  until [ -s "$spy" ] || ! kill -0 $first 2>/dev/null || [ $SECONDS -ge $deadline ]; do
    sleep 0.05
  done
  if ! [ -s "$spy" ] || ! kill -0 $first 2>/dev/null; then
    echo "round $round: xprop never got the root window's properties:"
    cat "$spy"
    kill $first 2>/dev/null
    rm -f "$spy"
    exit 1
  fi
  kill -STOP "$LW_XVFB_PID"
  kill -KILL $first
  wait $first 2>/dev/null
  xdpyinfo >/dev/null 2>&1 &
  late=$!
  deadline=$((SECONDS + 30))
  until connected $late || ! kill -0 $late 2>/dev/null || [ $SECONDS -ge $deadline ]; do
    sleep 0.02
  done
  if ! connected $late; then
    kill -CONT "$LW_XVFB_PID"
    echo "round $round: the late client never connected to the stopped server"
    kill $late 2>/dev/null
    wait $late 2>/dev/null
    rm -f "$spy"
    exit 1
  fi
  kill -CONT "$LW_XVFB_PID"
  if wait $late; then echo "round $round: the late client was served"; else
    echo "round $round: the late client was dropped"
    fails=$((fails + 1))
  fi
  rm -f "$spy"
done
[ $fails -eq 0 ]
