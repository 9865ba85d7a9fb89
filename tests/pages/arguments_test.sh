#!/usr/bin/env bash
# The program takes no command-line arguments: whatever it is given, Qt's own
# (-platform, -style, -reverse, -qwindowgeometry...) among them, its window opens
# as it does without any, pixel for pixel.
set -u
program=$1
export HOME=$(mktemp -d) TMPDIR=
trap 'rm -rf "$HOME"' EXIT
bash "$(dirname "$0")/../desktop/on_xvfb.sh" bash -c '
  unset QT_QPA_PLATFORM
  program=$1
  # The window'\''s pixels once two looks agree, or "" when the program ended first.
  pixels() { # <pid> [<pixels to wait for>]
    local id= last= now= deadline=$((SECONDS + 90))
    while [ $SECONDS -lt $deadline ] && kill -0 "$1" 2>/dev/null; do
      [ -n "$id" ] || id=$(xdotool search --onlyvisible --name "^Lumenwright Scripts Installer\$" 2>/dev/null | head -n 1)
      if [ -n "$id" ]; then
        now=$(import -window "$id" -depth 8 rgb:- 2>/dev/null | md5sum | cut -d" " -f1)
        if [ -n "$2" ]; then [ "$now" = "$2" ] && { echo "$now"; return; }
        elif [ "$now" = "$last" ]; then echo "$now"; return; fi
        last=$now
      fi
      sleep 0.2
    done
    echo "${last:-none}"
  }
  "$program" & pid=$!
  reference=$(pixels $pid "")
  kill $pid; wait $pid 2>/dev/null
  passed=0 failed=0
  while IFS= read -r args; do
    # shellcheck disable=SC2086
    "$program" $args & pid=$!
    seen=$(pixels $pid "$reference")
    if kill $pid 2>/dev/null; then wait $pid 2>/dev/null; status=running; else wait $pid; status="ended with status $?"; fi
    if [ "$seen" = "$reference" ] && [ "$status" = running ]; then
      passed=$((passed + 1))
    else
      failed=$((failed + 1)); echo "FAIL: with arguments \"$args\" the program $status, its window differs"
    fi
  done <<ARGS
-platform bogus
-style fusion -reverse
-qwindowgeometry 200x100+0+0 -qwindowtitle Other
--help --version
/tmp/somefile.zip
ARGS
  echo "$passed passed, $failed failed"
  [ $failed -eq 0 ]
' arguments "$program"
