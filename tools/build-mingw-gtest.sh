#!/usr/bin/env bash
# Builds GoogleTest (gtest, gtest_main, gmock, gmock_main) for 64-bit Windows
# (MinGW-w64) from Debian's googletest package (/usr/src/googletest), static,
# into ${LW_MINGW_PREFIX:-$HOME/.cache/lwscript/mingw}, where
# find_package(GTest) of a build with cmake/mingw-w64.cmake finds it.
# Skipped when the prefix already holds this version. Needs no root.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
prefix=${LW_MINGW_PREFIX:-$HOME/.cache/lwscript/mingw}
toolchain=$root/cmake/mingw-w64.cmake
stamp=$prefix/share/lwscript/googletest.stamp
src=/usr/src/googletest

version=$(dpkg-query -W -f='${Version}' googletest 2>/dev/null || true)
if [ -z "$version" ] || [ ! -f "$src/CMakeLists.txt" ]; then
  echo "build-mingw-gtest: the googletest package is not installed" >&2
  exit 1
fi
if [ -f "$prefix/lib/libgtest.a" ] && [ "$(cat "$stamp" 2>/dev/null)" = "$version" ]; then
  echo "GoogleTest $version for MinGW already in $prefix"
  exit 0
fi

work=$(mktemp -d "${TMPDIR:-/tmp}/lw-gtest.XXXXXX")
trap 'rm -rf "$work"' EXIT
echo "Building GoogleTest $version for MinGW in $work"
# GoogleTest uses Win32 threads on MinGW; saying so keeps its build from
# picking up winpthread and defining GTEST_HAS_PTHREAD differently from the
# programs that include its headers.
cmake -S "$src" -B "$work/build" -G Ninja -Wno-dev \
  -DCMAKE_TOOLCHAIN_FILE="$toolchain" \
  -DLW_MINGW_PREFIX="$prefix" \
  -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_INSTALL_PREFIX="$prefix" \
  -DBUILD_SHARED_LIBS=OFF \
  -DBUILD_GMOCK=ON -DINSTALL_GTEST=ON \
  -Dgtest_disable_pthreads=ON \
  >"$work/configure.log" || { cat "$work/configure.log" >&2; exit 1; }
cmake --build "$work/build" >"$work/build.log" || { tail -n 50 "$work/build.log" >&2; exit 1; }
cmake --install "$work/build" >/dev/null

mkdir -p "$(dirname "$stamp")"
echo "$version" >"$stamp"
echo "GoogleTest $version for MinGW installed in $prefix"
