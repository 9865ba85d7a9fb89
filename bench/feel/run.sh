#!/usr/bin/env bash
# What the user feels of the download, both builds (feel.py says what and how):
#   bench/feel/run.sh [--linux-build build-release] [--win-build build-win] [--runs 3]
#                     [--rates 8k,64k,1m,max] [--linux-only | --windows-only] [--short]
# A desktop session of its own (the accessibility bus the Linux side reads the bar
# through), then a display with a window manager and a throwaway Wine prefix for
# the Windows side. The window manager matters: on a bare X server Wine waits 2 s
# for one to withdraw a closed window before the process can end (Escape on the
# Start page to exit: 2.04 s bare, 0.03 s with openbox). LW_WINE_WM= leaves it out.
set -euo pipefail
repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
cd "$repo"
export LW_WINE_WM=${LW_WINE_WM-openbox}
exec bash tests/desktop/own_session.sh bash tools/run-wine-tests.sh --command \
  /usr/bin/python3 "$repo/bench/feel/feel.py" "$@"
