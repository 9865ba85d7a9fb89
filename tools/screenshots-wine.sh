#!/usr/bin/env bash
# Pictures of the five wizard pages of LWScriptInstaller.exe under Wine, at 100%
# and 200% (LogPixels 96 and 192), into <folder>/1x and <folder>/2x (default
# build-win/screenshots). Runs on Xvfb with openbox, so that the pictures carry
# the title bar, in a throwaway Wine prefix, against a local server whose transfer
# holds at 40% while the Download page is taken. Not kept in the repo.
#   tools/screenshots-wine.sh [<build dir>] [<folder>]
set -euo pipefail
repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=$(realpath "${1:-$repo/build-win}")
out=$(realpath -m "${2:-$build/screenshots}")
for tool in Xvfb openbox xdotool import zip wine; do
  command -v $tool >/dev/null || { echo "needs $tool: run tools/setup-deps.sh" >&2; exit 1; }
done
cmake --build "$build" --target LWScriptInstaller lwdrive >/dev/null
url=$(sed -n 's/^LWSCRIPT_ARCHIVE_URL:STRING=//p' "$build/CMakeCache.txt")
runner=("$repo/tests/wine/runs/wine_runs.py" --program "$build/LWScriptInstaller.exe"
        --driver "$build/tests/wine/runs/lwdrive.exe" --url "$url" --wine wine)
status=0
for scale in 100 200; do
  LW_WINE_WM=openbox bash "$repo/tools/run-wine-tests.sh" --command \
    python3 "${runner[@]}" --screenshots "$out/$((scale / 100))x" --scale $scale || status=1
done
exit $status
