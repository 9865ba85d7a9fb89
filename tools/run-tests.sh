#!/usr/bin/env bash
# Builds everything and runs every test: the normal build, then the suite again
# under AddressSanitizer and UndefinedBehaviorSanitizer, then the download tests
# under ThreadSanitizer, then the Windows build with its suites and whole runs
# under Wine, then a short run of each fuzz target (fuzz/run.sh). Ends with a
# table of what ran: each stage's suites, test cases, failures and time.
# Installs what is missing first (Debian 12). tools/shake-tests.sh runs the same
# suites again and again under load, elsewhere, with an odd TMPDIR.
set -euo pipefail
cd "$(dirname "$0")/.."

bash tools/setup-deps.sh

jobs=$(nproc)
# Reuse compiled objects across clones of the repo (CI builds a fresh clone).
export CCACHE_BASEDIR=$PWD CCACHE_NOHASHDIR=1
source tools/test-stages.sh

reports=$(mktemp -d)
trap 'rm -rf "$reports"' EXIT
summary=()
status=0
start=$(date +%s)
for stage in "${lw_stages[@]}"; do
  echo "== $(lw_stage_title "$stage")"
  lw_stage_build "$stage" "$jobs"
  t0=$(date +%s)
  # Whole outputs in the report, so that the summary can count the cases in each suite.
  lw_stage_run "$stage" --output-junit "$reports/$stage.xml" \
    --test-output-size-passed 1000000 --test-output-size-failed 1000000 || status=1
  summary+=("$stage=$reports/$stage.xml:$(($(date +%s) - t0))")
  # A failed stage ends the run here, as before: later stages build on its folders' tools.
  ((status == 0)) || break
done

if ((status == 0)); then
  echo "== Fuzzing (a short run of each target)"
  t0=$(date +%s)
  bash fuzz/run.sh 20 || status=1
  summary+=("fuzz=-:$(($(date +%s) - t0))")
fi

echo "== What ran ($(($(date +%s) - start)) s in all, builds included)"
python3 tools/test-summary.py "${summary[@]}"
exit $status
