#!/usr/bin/env bash
# The wizard and its message boxes cannot be resized, and tell the window manager
# so: their size hints fix the size, and a real window manager (openbox) then
# offers neither resizing nor maximizing for them (_NET_WM_ALLOWED_ACTIONS).
#   wm_hints_test.sh <test driver>   (run on a display of its own: on_xvfb.sh)
set -u
driver=$1
export HOME=$(mktemp -d) TMPDIR=
trap 'kill $wm $pid 2>/dev/null; rm -rf "$HOME"' EXIT
unset QT_QPA_PLATFORM
openbox >/dev/null 2>&1 </dev/null &
wm=$!
deadline=$((SECONDS + 60))
until xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q 'window id'; do
  [ $SECONDS -lt $deadline ] && kill -0 $wm 2>/dev/null || { echo "openbox did not start"; echo "0 passed, 1 failed"; exit 1; }
  sleep 0.1
done
# A transfer that cannot connect: its box stays open beside the wizard.
out=$HOME/driver.out
LWTEST_REAL_BOXES=1 LWTEST_ARCHIVE_URL=http://127.0.0.1:9/LWScript.zip \
  "$driver" click:next boxopen sleep:600000 >"$out" 2>&1 &
pid=$!
passed=0 failed=0
check() { # <what> <window name pattern>
  local id= hints actions deadline=$((SECONDS + 90))
  # The window manager sets the allowed actions once it has taken the window.
  while [ $SECONDS -lt $deadline ] && kill -0 $pid 2>/dev/null; do
    id=$(xdotool search --onlyvisible --name "$2" 2>/dev/null | head -n 1)
    [ -n "$id" ] && xprop -id "$id" _NET_WM_ALLOWED_ACTIONS 2>/dev/null | grep -q ACTION_CLOSE && break
    id=
    sleep 0.1
  done
  [ -n "$id" ] || { failed=$((failed + 1)); echo "FAIL: no $1 window managed"; return; }
  hints=$(xprop -id "$id" WM_NORMAL_HINTS)
  actions=$(xprop -id "$id" _NET_WM_ALLOWED_ACTIONS)
  min=$(sed -n 's/.*minimum size: //p' <<<"$hints") max=$(sed -n 's/.*maximum size: //p' <<<"$hints")
  if [ -n "$min" ] && [ "$min" = "$max" ] && ! grep -qE 'ACTION_(RESIZE|MAXIMIZE)' <<<"$actions"; then
    passed=$((passed + 1))
  else
    failed=$((failed + 1))
    echo "FAIL: the $1 window: minimum size '$min', maximum size '$max'; $actions"
  fi
}
check wizard '^Lumenwright Scripts Installer$'
deadline=$((SECONDS + 90))
until grep -q '^boxopen|' "$out"; do
  [ $SECONDS -lt $deadline ] && kill -0 $pid 2>/dev/null || break
  sleep 0.1
done
if grep -q '^boxopen|' "$out"; then
  check "message box" '^LWScriptInstaller$'
else
  failed=$((failed + 1)); echo "FAIL: no message box"; cat "$out"
fi
echo "$passed passed, $failed failed"
[ $failed -eq 0 ]
