#!/bin/sh
# Runs a Linux server for a Windows test under Wine, which starts it with
# CreateProcess: Wine runs a Linux program detached, with no handle to wait on
# or to end it by, so this script stands between them.
#   host-server.sh <folder> <watched pid> <grace> <program> [<arguments>...]
# The program's output goes to <folder>/out and <folder>/err. It is ended
# (SIGTERM, then SIGKILL after <grace> tenths of a second) once <folder>/stop
# exists or the process <watched pid> (the test's own, as Linux sees it) is gone;
# then <folder>/stopped holds its status.
dir=$1
watched=$2
grace=$3
shift 3
"$@" >"$dir/out" 2>"$dir/err" </dev/null &
server=$!
echo "$server" >"$dir/pid"
while [ ! -e "$dir/stop" ] && kill -0 "$server" 2>/dev/null && kill -0 "$watched" 2>/dev/null; do
  sleep 0.05
done
# lwarchived's orderly stop waits for the connections WinINet keeps open for
# reuse, seconds after the test is done with them: it is given half a second.
# A peer's script removes what its server left, and is given longer.
kill -TERM "$server" 2>/dev/null
tries=0
while kill -0 "$server" 2>/dev/null && [ $tries -lt $((grace * 2)) ]; do
  sleep 0.05
  tries=$((tries + 1))
done
kill -KILL "$server" 2>/dev/null
# The shell's own word for a killed job stays out of the test's output.
wait "$server" 2>/dev/null
echo $? >"$dir/stopped.part"
mv "$dir/stopped.part" "$dir/stopped"
