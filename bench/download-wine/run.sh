#!/usr/bin/env bash
# The 64 MiB download, Windows build under Wine against the Linux build, in one run
# (bench.py says how). Build both first, Release:
#   cmake -S . -B build-win -G Ninja -DCMAKE_BUILD_TYPE=Release \
#         -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64.cmake
#   cmake --build build-win --target LWScriptInstaller lwdrive bench_sendmessage \
#         bench_transfer
#   cmake -S . -B build-release -G Ninja -DCMAKE_BUILD_TYPE=Release
#   cmake --build build-release --target bench_download
# then: bench/download-wine/run.sh [--win-build build-win] [--linux-build build-release] [--runs 5]
set -euo pipefail
repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
cd "$repo"
exec tools/run-wine-tests.sh --command python3 "$repo/bench/download-wine/bench.py" "$@"
