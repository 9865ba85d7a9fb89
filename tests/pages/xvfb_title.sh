#!/usr/bin/env bash
# The shipped program opens its wizard on a real X server, titled as its pages are.
set -u
program=$1
command -v Xvfb >/dev/null || { echo "Xvfb missing"; echo "0 passed, 1 failed"; exit 1; }
export HOME=$(mktemp -d) TMPDIR=
trap 'rm -rf "$HOME"' EXIT
# A display of its own, so that it never races other tests for a display number.
bash "$(dirname "$0")/../desktop/on_xvfb.sh" bash -c '
  unset QT_QPA_PLATFORM
  "$0" & pid=$!
  # Until the window shows or the program ends; a sanitizer build starts slowly, and
  # the deadline only turns a hang into a failure.
  deadline=$((SECONDS + 90))
  while [ $SECONDS -lt $deadline ]; do
    if xwininfo -root -tree 2>/dev/null | grep -q "\"Lumenwright Scripts Installer\""; then
      kill $pid; wait $pid 2>/dev/null; echo "window found"; exit 0
    fi
    kill -0 $pid 2>/dev/null || break
    sleep 0.1
  done
  if kill $pid 2>/dev/null; then wait $pid 2>/dev/null; else wait $pid; echo "ended with status $?"; fi
  echo "no window titled Lumenwright Scripts Installer"; exit 1
' "$program"
rc=$?
if [ $rc -eq 0 ]; then echo "1 passed, 0 failed"; else echo "0 passed, 1 failed"; fi
exit $rc
