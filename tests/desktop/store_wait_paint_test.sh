#!/usr/bin/env bash
# The wizard stays painted while it waits for a store that another program holds: on
# a real X server without a compositor, a window that covered the wizard and went
# away leaves its contents (or the bare background) in the wizard's place until the
# wizard paints itself again. The wizard waits inside Next on the Scripts page, its
# event loop not running; it must still look as before.
#   store_wait_paint_test.sh <test driver> <archive server> <sample folder>
#   (run on a display of its own: on_xvfb.sh)
set -u
driver=$1 server=$2 sample=$3
scratch=$(mktemp -d)
export HOME=$scratch/home XDG_CONFIG_HOME=$scratch/home/.config TMPDIR=$scratch/tmp
mkdir -p "$HOME/Documents" "$TMPDIR"
unset QT_QPA_PLATFORM XDG_DOCUMENTS_DIR
pids=()
trap 'touch "$scratch/release"; kill "${pids[@]}" 2>/dev/null; wait 2>/dev/null; rm -rf "$scratch"' EXIT
fail() { echo "FAIL: $*"; [ -f "$scratch/driver.out" ] && cat "$scratch/driver.out"; exit 1; }
# Deadlines below only turn a hang into a failure.
wait_for() { # <what> <command...>
  local what=$1 deadline=$((SECONDS + 90))
  shift
  until "$@"; do
    [ $SECONDS -lt $deadline ] || fail "$what never happened"
    sleep 0.05
  done
}

(cd "$sample" && zip -qr "$scratch/served.zip" .) || fail "zip failed"
"$server" --file "$scratch/served.zip" --port 0 >"$scratch/server.out" 2>&1 &
pids+=($!)
wait_for "the archive server's start" grep -q '^listening on ' "$scratch/server.out"
address=$(sed -n 's/^listening on //p' "$scratch/server.out")

LWTEST_ARCHIVE_URL=http://$address/LWScript.zip "$driver" page:107 click:next page:109 \
  click:next page:110 check:0 dump waitfile:"$scratch/go" click:next page:112 dump \
  >"$scratch/driver.out" 2>&1 &
run=$!
pids+=($run)
wait_for "the Scripts page" grep -q '^state|page=110' "$scratch/driver.out"
wizard() { wid=$(xdotool search --onlyvisible --name '^Lumenwright Scripts Installer$' | head -n 1); [ -n "$wid" ]; }
wait_for "the wizard's window" wizard

# Another program takes the store and keeps it until the test lets go.
store=$XDG_CONFIG_HOME/registry/user.db
mkdir -p "$(dirname "$store")"
sqlite3 "$store" "BEGIN IMMEDIATE;" ".shell touch '$scratch/held'" \
  ".shell while [ ! -e '$scratch/release' ]; do sleep 0.05; done" "ROLLBACK;" &
pids+=($!)
wait_for "the store held" test -e "$scratch/held"
touch "$scratch/go"
# The user-interface thread sleeps between the wait's retries, not in its loop's poll.
sleeping() { read -r number _ <"/proc/$run/task/$run/syscall" && { [ "$number" = 230 ] || [ "$number" = 35 ]; }; }
wait_for "the wait for the store" sleeping

# import waits for a window that has gone: bounded, so that a failure is reported.
shot() { timeout 30 import -window "$wid" "$1" 2>/dev/null; }
same() { [ "$(compare -metric AE "$1" "$2" null: 2>&1)" = 0 ]; }
# The wait cursor and the pressed button settle in the first moments of the wait.
shot "$scratch/before.png" || fail "no picture of the wizard"
eval "$(xdotool getwindowgeometry --shell "$wid")"
LC_ALL=C xmessage -geometry "${WIDTH}x${HEIGHT}+${X}+${Y}" -bg black -fg white "covering the wizard" &
cover=$!
pids+=($cover)
covered() { xdotool search --onlyvisible --name '^xmessage$' >/dev/null; }
wait_for "the covering window" covered
kill $cover
wait $cover 2>/dev/null
gone() { ! xdotool search --onlyvisible --name '^xmessage$' >/dev/null; }
wait_for "the covering window gone" gone
# Painted again within moments, while the store is still held and Next still waits.
painted() { shot "$scratch/after.png" && same "$scratch/before.png" "$scratch/after.png"; }
wait_for "the wizard painted again during the wait" painted
! grep -q '^state|page=112' "$scratch/driver.out" || fail "the wait ended before the check"

touch "$scratch/release"
wait_for "the Finish page once the store is free" grep -q '^state|page=112' "$scratch/driver.out"
echo "the wizard was painted again during the wait"
