#!/usr/bin/env bash
# Builds the libraries that Debian packages no MinGW build of, for 64-bit Windows
# (MinGW-w64), static, into the prefix that cmake/mingw-w64.cmake searches:
#   ${LW_MINGW_PREFIX:-$HOME/.cache/lwscript/mingw}
# - libzip, from Debian's source package (apt-get source, with the deb-src entry
#   from tools/setup-deps.sh), fetched into a temporary folder;
# - GoogleTest (gtest, gmock and their mains), from Debian's googletest package
#   (/usr/src/googletest), for the Windows build's suites.
# No source ever enters the repository. Each library is skipped when the prefix
# already holds its version. Needs no root.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
prefix=${LW_MINGW_PREFIX:-$HOME/.cache/lwscript/mingw}
work=$(mktemp -d "${TMPDIR:-/tmp}/lw-mingw.XXXXXX")
trap 'rm -rf "$work"' EXIT

# True when the prefix holds <library> at <version> (its stamp and <file>).
installed() { # <library> <version> <file in the prefix>
  [ -f "$prefix/$3" ] && [ "$(cat "$prefix/share/lwscript/$1.stamp" 2>/dev/null)" = "$2" ]
}

# Configures, builds and installs the CMake project in <source> for MinGW into
# the prefix, then records <version>.
build() { # <library> <version> <source> <cmake options...>
  local name=$1 version=$2 src=$3 build=$work/$1
  shift 3
  echo "Building $name $version for MinGW in $build"
  cmake -S "$src" -B "$build" -G Ninja -Wno-dev --no-warn-unused-cli \
    -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64.cmake" -DLW_MINGW_PREFIX="$prefix" \
    -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$prefix" -DBUILD_SHARED_LIBS=OFF \
    "$@" >"$build.configure.log" || { cat "$build.configure.log" >&2; exit 1; }
  cmake --build "$build" >"$build.build.log" || { tail -n 50 "$build.build.log" >&2; exit 1; }
  cmake --install "$build" >/dev/null
  mkdir -p "$prefix/share/lwscript"
  echo "$version" >"$prefix/share/lwscript/$name.stamp"
  echo "$name $version for MinGW installed in $prefix"
}

# libzip: the version apt-get source will fetch is the source package's candidate.
version=$(apt-cache showsrc --only-source libzip 2>/dev/null | awk '/^Version:/ {print $2}' | sort -V | tail -n 1)
if [ -z "$version" ]; then
  echo "build-mingw-deps: no source package libzip known to apt (deb-src entry missing?)" >&2
  exit 1
fi
if installed libzip "$version" lib/libzip.a; then
  echo "libzip $version for MinGW already in $prefix"
else
  mkdir "$work/libzip-source"
  (cd "$work/libzip-source" && apt-get source -qq "libzip=$version" >/dev/null)
  src=$(find "$work/libzip-source" -mindepth 1 -maxdepth 1 -type d -name 'libzip-*' | head -n 1)
  [ -n "$src" ] || { echo "build-mingw-deps: apt-get source left no libzip-* folder" >&2; exit 1; }
  # No programs or documents, deflate only (zlib from libz-mingw-w64-dev), no
  # crypto back end: the program refuses encrypted entries itself.
  build libzip "$version" "$src" \
    -DBUILD_TOOLS=OFF -DBUILD_REGRESS=OFF -DBUILD_EXAMPLES=OFF -DBUILD_DOC=OFF \
    -DENABLE_BZIP2=OFF -DENABLE_LZMA=OFF -DENABLE_ZSTD=OFF \
    -DENABLE_COMMONCRYPTO=OFF -DENABLE_GNUTLS=OFF -DENABLE_MBEDTLS=OFF \
    -DENABLE_OPENSSL=OFF -DENABLE_WINDOWS_CRYPTO=OFF
fi

# GoogleTest, as Debian's googletest package ships its source.
version=$(dpkg-query -W -f='${Version}' googletest 2>/dev/null || true)
if [ -z "$version" ] || [ ! -f /usr/src/googletest/CMakeLists.txt ]; then
  echo "build-mingw-deps: the googletest package is not installed" >&2
  exit 1
fi
if installed googletest "$version" lib/libgtest.a; then
  echo "GoogleTest $version for MinGW already in $prefix"
else
  # GoogleTest uses Win32 threads on MinGW; saying so keeps its build from picking
  # up winpthread and defining GTEST_HAS_PTHREAD differently from the programs that
  # include its headers.
  build googletest "$version" /usr/src/googletest \
    -DBUILD_GMOCK=ON -DINSTALL_GTEST=ON -Dgtest_disable_pthreads=ON
fi
