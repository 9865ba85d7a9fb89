#!/usr/bin/env bash
# Builds everything and runs every test: the normal build, then the suite again
# under AddressSanitizer and UndefinedBehaviorSanitizer, then the download tests
# under ThreadSanitizer, then the Windows build with its suites and whole runs
# under Wine, then a short run of each fuzz target (fuzz/run.sh).
# Installs what is missing first (Debian 12).
set -euo pipefail
cd "$(dirname "$0")/.."

bash tools/setup-deps.sh

jobs=$(nproc)
# Reuse compiled objects across clones of the repo (CI builds a fresh clone).
export CCACHE_BASEDIR=$PWD CCACHE_NOHASHDIR=1
export QT_QPA_PLATFORM=offscreen
# Tests talk to servers on 127.0.0.1 only; a proxy from the environment must not intercept them.
export no_proxy=127.0.0.1,localhost NO_PROXY=127.0.0.1,localhost

run_suite() { # <build dir> <ctest args...>
  local dir=$1; shift
  ctest --test-dir "$dir" --output-on-failure --timeout 900 "$@"
}

echo "== build and test"
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Debug >/dev/null
cmake --build build -j "$jobs"
run_suite build

echo "== AddressSanitizer and UndefinedBehaviorSanitizer"
cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DLW_SANITIZE=ON -DLW_BUILD_BENCH=OFF >/dev/null
cmake --build build-asan -j "$jobs"
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 \
LSAN_OPTIONS=suppressions=$PWD/tests/lsan.supp:print_suppressions=0 \
UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  run_suite build-asan

echo "== ThreadSanitizer (download, and the program's end while threads run)"
cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DLW_TSAN=ON -DLW_BUILD_BENCH=OFF \
  -DLW_TEST_FILTER='^(http|download|wizard|driver|lifecycle)$' >/dev/null
cmake --build build-tsan -j "$jobs"
TSAN_OPTIONS="halt_on_error=1 suppressions=$PWD/tests/tsan.supp" run_suite build-tsan -R '^(http|download|wizard|lifecycle)'

echo "== Windows: LWScriptInstaller.exe cross-built with MinGW-w64, tested under Wine"
cmake -S . -B build-win -G Ninja -DCMAKE_BUILD_TYPE=Debug \
  -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64.cmake >/dev/null
cmake --build build-win -j "$jobs"
bash tools/run-wine-tests.sh build-win

echo "== Fuzzing (a short run of each target)"
bash fuzz/run.sh 20
