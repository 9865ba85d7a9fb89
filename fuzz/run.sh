#!/usr/bin/env bash
# Builds the fuzz targets with clang (libFuzzer, AddressSanitizer and
# UndefinedBehaviorSanitizer) and runs each for a bounded time, one after the
# other. Fails when any target finds something; the input that shows it is kept
# as build-fuzz/findings/<target>-crash-* (or -leak-, -timeout-, -oom-), and can
# be replayed with: build-fuzz/<target> <that file>.
#   fuzz/run.sh [seconds per target, default 60]
# New inputs that reach new code collect in build-fuzz/corpus/<target>, so later
# runs start from where earlier ones got to; the seeds in fuzz/corpus stay as they are.
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${1:-60}
build=${LW_FUZZ_BUILD:-build-fuzz}

bash tools/setup-deps.sh
export CCACHE_BASEDIR=$PWD CCACHE_NOHASHDIR=1
CC=clang CXX=clang++ cmake -S fuzz -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" -j "$(nproc)"

# The targets write and remove many small files for every input: a file system in
# memory makes that several times faster. libFuzzer ends a run without the
# targets' clean-up, so their scratch folders go with this one.
tmp=${TMPDIR:-/tmp}
if [ -d /dev/shm ] && [ -w /dev/shm ]; then
  tmp=/dev/shm
fi
TMPDIR=$(mktemp -d "$tmp/lwfuzz-run.XXXXXX")
export TMPDIR
trap 'rm -rf "$TMPDIR"' EXIT

mkdir -p "$build/findings"
failed=()
for target in fuzz_zip fuzz_version fuzz_store; do
  corpus=$build/corpus/$target
  log=$build/$target.log
  mkdir -p "$corpus"
  args=(-max_total_time="$seconds" -timeout=30 -rss_limit_mb=2048 -max_len=16384
        -print_final_stats=1 -artifact_prefix="$build/findings/$target-")
  dict=fuzz/${target#fuzz_}.dict
  [ -f "$dict" ] && args+=(-dict="$dict")
  echo "== $target, ${seconds} s"
  if "$build/$target" "${args[@]}" "$corpus" "fuzz/corpus/$target" >"$log" 2>&1; then
    grep -E '^#[0-9]+[[:space:]]+DONE' "$log" || true
    grep -E '^stat::number_of_executed_units' "$log" || true
  else
    failed+=("$target")
    tail -n 60 "$log"
  fi
done

if ((${#failed[@]})); then
  echo "Fuzzing found faults in: ${failed[*]} (inputs in $build/findings)" >&2
  exit 1
fi
