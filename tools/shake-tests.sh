#!/usr/bin/env bash
# Runs the test command's suites again and again under conditions other than the
# machine's own, to find the tests that hold only by the luck of its speed, its
# cores or its folders. Builds nothing: run tools/run-tests.sh (or build the
# stages' folders) first.
#   tools/shake-tests.sh [options] <condition> <stage>...
# conditions:
#   idle      the suites side by side (ctest -j) on the cores given, nothing else
#   loaded    two cores only (taskset -c 0,1, or --cpus) with stress-ng's hog on each
#   elsewhere each suite started from another working folder, with a space in its name
#   tmpdir    TMPDIR with a space in its path and thousands of entries
# stages: build asan tsan wine (tools/test-stages.sh)
# options:
#   --rounds N   rounds of each stage (default 1)
#   --cpus LIST  the cores to run on (taskset's list; loaded: default 0,1)
#   --jobs N     suites side by side (ctest -j; default: the number of cores given)
#   --log DIR    where each round's log goes (default shake-logs/)
# Prints one line per round and appends it to DIR/results.tsv: condition, stage,
# round, status, seconds, the suites that failed. Exits 1 when any round failed.
set -euo pipefail
cd "$(dirname "$0")/.."

rounds=1 cpus= jobs= logdir=shake-logs
while [ $# -gt 0 ]; do
  case $1 in
    --rounds) rounds=$2; shift 2 ;;
    --cpus) cpus=$2; shift 2 ;;
    --jobs) jobs=$2; shift 2 ;;
    --log) logdir=$2; shift 2 ;;
    -*) echo "unknown option $1" >&2; exit 2 ;;
    *) break ;;
  esac
done
[ $# -ge 2 ] || { sed -n '2,22p' "$0" | sed 's/^# \{0,1\}//' >&2; exit 2; }
condition=$1
shift
source tools/test-stages.sh
for stage in "$@"; do
  [ -f "$(lw_stage_dir "$stage")/CTestTestfile.cmake" ] ||
    { echo "no build for stage $stage in $(lw_stage_dir "$stage"): run tools/run-tests.sh first" >&2; exit 2; }
done

scratch=$(mktemp -d "${TMPDIR:-/tmp}/lw-shake.XXXXXX")
hog=
cleanup() {
  [ -z "$hog" ] || kill "$hog" 2>/dev/null || true
  rm -rf "$scratch"
}
trap cleanup EXIT

case $condition in
  idle) ;;
  loaded)
    cpus=${cpus:-0,1}
    n=$(taskset -c "$cpus" nproc)
    command -v stress-ng >/dev/null || { echo "needs stress-ng: run tools/setup-deps.sh" >&2; exit 2; }
    stress-ng --cpu "$n" --taskset "$cpus" --timeout 0 --quiet &
    hog=$!
    ;;
  elsewhere)
    mkdir "$scratch/a working folder"
    export LW_ELSEWHERE="$scratch/a working folder" LW_CTEST="python3 $PWD/tools/ctest-elsewhere.py"
    ;;
  tmpdir)
    export TMPDIR="$scratch/temporary files"
    mkdir "$TMPDIR"
    # Thousands of entries, of the kinds a long-lived TMPDIR collects.
    (cd "$TMPDIR" && mkdir $(seq -f 'dir%g' 1 1500) && touch $(seq -f 'file%g' 1 2500) &&
      touch $(seq -f 'LWScript%g.zip' 1 20) $(seq -f 'lwtest-%g' 1 20))
    ;;
  *) echo "unknown condition $condition" >&2; exit 2 ;;
esac
# The cores a condition runs on, and how many suites run side by side.
pin=()
if [ -n "$cpus" ]; then
  pin=(taskset -c "$cpus")
  jobs=${jobs:-$(taskset -c "$cpus" nproc)}
fi
jobs=${jobs:-$(nproc)}
parallel=(-j "$jobs")
# The elsewhere runner runs one suite at a time; the Wine suites run one at a time
# in their prefix, as the test command runs them.
[ "$condition" = elsewhere ] && parallel=()

mkdir -p "$logdir"
status=0
for stage in "$@"; do
  stage_parallel=("${parallel[@]}")
  [ "$stage" = wine ] && stage_parallel=()
  for round in $(seq "$rounds"); do
    log=$logdir/$condition-$stage-$(date +%H%M%S)-$round.log
    t0=$(date +%s)
    rc=0
    # Functions cannot run under taskset: the stage runs in a shell of its own.
    "${pin[@]}" bash -c 'source tools/test-stages.sh; lw_stage_run "$@"' shake \
      "$stage" "${stage_parallel[@]}" >"$log" 2>&1 || rc=$?
    # The suites that failed, as ctest lists them at its end ("  10 - name (Failed)"),
    # or as the elsewhere runner names them.
    failed=$(sed -n '/The following tests FAILED:/,$ s/^[[:space:]]*[0-9]* - \([^ ]*\) (.*/\1/p' "$log" |
      sort -u | tr '\n' ' ')
    [ "$condition" = elsewhere ] && failed=$(sed -n 's/.*: failed //p' "$log" | tail -n 1)
    line=$(printf '%s\t%s\t%s\t%s\t%s\t%s' "$condition" "$stage" "$round" \
      "$([ $rc -eq 0 ] && echo pass || echo FAIL)" "$(($(date +%s) - t0))" "${failed:-}")
    echo "$line" | tee -a "$logdir/results.tsv"
    [ $rc -eq 0 ] || { status=1; echo "  log: $log"; }
  done
done
exit $status
