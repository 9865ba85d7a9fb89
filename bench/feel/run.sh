#!/usr/bin/env bash
# What the user feels of the download, both builds (feel.py says what and how):
#   bench/feel/run.sh [--linux-build build-release] [--win-build build-win] [--runs 3]
#                     [--rates 8k,64k,1m,max] [--linux-only | --windows-only] [--short]
# A desktop session of its own (the accessibility bus the Linux side reads the bar
# through), then a display and a throwaway Wine prefix for the Windows side.
set -euo pipefail
repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
cd "$repo"
exec bash tests/desktop/own_session.sh bash tools/run-wine-tests.sh --command \
  /usr/bin/python3 "$repo/bench/feel/feel.py" "$@"
