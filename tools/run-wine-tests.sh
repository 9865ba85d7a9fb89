#!/usr/bin/env bash
# Runs the Windows build's tests (ctest of build-win) under Wine, on an Xvfb
# display of its own, in a throwaway Wine prefix that is removed afterwards.
#   tools/run-wine-tests.sh [<build dir>] [<ctest arguments>...]
#   tools/run-wine-tests.sh --command <program> [<arguments>...]
# e.g. tools/run-wine-tests.sh build-win -L wine-runs. The second form runs any
# command in the same setting (tools/screenshots-wine.sh uses it). Returns the
# status of ctest or the command. LW_WINE_WM=openbox puts a window manager on the
# display. Build first:
#   cmake -S . -B build-win -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64.cmake && ninja -C build-win
set -euo pipefail
repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)

if [ "${LW_WINE_INSIDE:-}" = 1 ]; then
  # On the display: make the prefix, run, stop Wine before the display goes.
  t0=$(date +%s)
  if [ -n "${LW_WINE_WM:-}" ]; then
    "$LW_WINE_WM" >/dev/null 2>&1 </dev/null &
    wm=$!
    # Wine's first windows are to be managed: wait until the window manager runs.
    deadline=$((SECONDS + 60))
    until xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q 'window id'; do
      if [ $SECONDS -ge $deadline ] || ! kill -0 "$wm" 2>/dev/null; then
        echo "run-wine-tests: the window manager $LW_WINE_WM did not start" >&2
        exit 1
      fi
      sleep 0.1
    done
  fi
  # A prefix of its own, whose Documents and the rest are real folders inside it:
  # the tests look there, and create and delete there.
  bash "$repo/tools/wine-prefix.sh" "$LW_WINE_SCRATCH/home"
  # One server for the whole run: every test's wine processes start faster.
  wineserver -p >/dev/null 2>&1 </dev/null
  # Wine's own services start with the first program; start them here, on no
  # terminal or pipe of a test's.
  wine cmd /c exit >/dev/null 2>&1 </dev/null || true
  t1=$(date +%s)
  echo "Wine prefix ready in $((t1 - t0)) s"
  status=0
  if [ "$1" = --command ]; then
    shift
    "$@" || status=$?
  else
    build=$1
    shift
    # LW_CTEST: another runner that takes ctest's arguments (tools/test-stages.sh).
    ${LW_CTEST:-ctest} --test-dir "$build" --output-on-failure "$@" || status=$?
    echo "ctest took $(($(date +%s) - t1)) s"
  fi
  wineserver -k 2>/dev/null || true
  wineserver -w 2>/dev/null || true
  [ -z "${wm:-}" ] || kill "$wm" 2>/dev/null || true
  exit $status
fi

if [ "${1:-}" = --command ]; then
  [ $# -ge 2 ] || { echo "--command needs a program" >&2; exit 2; }
  args=("$@")
else
  build=${1:-$repo/build-win}
  [ $# -gt 0 ] && shift
  if [ ! -f "$build/CTestTestfile.cmake" ]; then
    echo "No Windows build in $build. Build it first:" >&2
    echo "  cmake -S . -B build-win -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64.cmake && ninja -C build-win" >&2
    exit 2
  fi
  args=("$(cd "$build" && pwd)" "$@")
fi

start=$(date +%s)
scratch=$(mktemp -d -t lw-wine.XXXXXX)
mkdir "$scratch/home"
cleanup() {
  WINEPREFIX=$scratch/prefix wineserver -k 2>/dev/null || true
  rm -rf "$scratch"
}
trap cleanup EXIT

export WINEPREFIX=$scratch/prefix WINEARCH=win64 WINEDEBUG=-all
# No Mono or Gecko installer dialogs in a fresh prefix.
export WINEDLLOVERRIDES="mscoree,mshtml="
# The tests' servers are on 127.0.0.1; WinINet must not send them to a proxy.
unset http_proxy https_proxy HTTP_PROXY HTTPS_PROXY all_proxy ALL_PROXY
export no_proxy=127.0.0.1,localhost NO_PROXY=127.0.0.1,localhost
export LW_WINE_SCRATCH=$scratch

status=0
LW_WINE_INSIDE=1 bash "$repo/tests/desktop/on_xvfb.sh" bash "${BASH_SOURCE[0]}" "${args[@]}" ||
  status=$?
echo "run-wine-tests.sh: $(($(date +%s) - start)) s in all, status $status"
exit $status
