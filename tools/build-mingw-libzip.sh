#!/usr/bin/env bash
# Builds libzip for 64-bit Windows (MinGW-w64) from Debian's source package and
# installs it, static only, into the prefix that cmake/mingw-w64.cmake searches:
#   ${LW_MINGW_PREFIX:-$HOME/.cache/lwscript/mingw}
# Debian packages no MinGW build of libzip. The source is fetched with
# apt-get source (deb-src entry from tools/setup-deps.sh) into a temporary
# folder and never enters the repository.
# Skipped when the prefix already holds this version. Runs as the user who owns
# the prefix; needs no root.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
prefix=${LW_MINGW_PREFIX:-$HOME/.cache/lwscript/mingw}
toolchain=$root/cmake/mingw-w64.cmake
stamp=$prefix/share/lwscript/libzip.stamp

# The version apt-get source will fetch: the candidate of the source package.
version=$(apt-cache showsrc --only-source libzip 2>/dev/null | awk '/^Version:/ {print $2}' | sort -V | tail -n 1)
if [ -z "$version" ]; then
  echo "build-mingw-libzip: no source package libzip known to apt (deb-src entry missing?)" >&2
  exit 1
fi
if [ -f "$prefix/lib/libzip.a" ] && [ "$(cat "$stamp" 2>/dev/null)" = "$version" ]; then
  echo "libzip $version for MinGW already in $prefix"
  exit 0
fi

work=$(mktemp -d "${TMPDIR:-/tmp}/lw-libzip.XXXXXX")
trap 'rm -rf "$work"' EXIT
echo "Building libzip $version for MinGW in $work"
(cd "$work" && apt-get source -qq "libzip=$version" >/dev/null)
src=$(find "$work" -mindepth 1 -maxdepth 1 -type d -name 'libzip-*' | head -n 1)
[ -n "$src" ] || { echo "build-mingw-libzip: apt-get source left no libzip-* folder" >&2; exit 1; }

# Static, no programs or documents, deflate only (zlib from libz-mingw-w64-dev).
# No crypto back end: the program refuses encrypted entries itself.
cmake -S "$src" -B "$work/build" -G Ninja -Wno-dev --no-warn-unused-cli \
  -DCMAKE_TOOLCHAIN_FILE="$toolchain" \
  -DLW_MINGW_PREFIX="$prefix" \
  -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_INSTALL_PREFIX="$prefix" \
  -DBUILD_SHARED_LIBS=OFF \
  -DBUILD_TOOLS=OFF -DBUILD_REGRESS=OFF -DBUILD_EXAMPLES=OFF -DBUILD_DOC=OFF \
  -DENABLE_BZIP2=OFF -DENABLE_LZMA=OFF -DENABLE_ZSTD=OFF \
  -DENABLE_COMMONCRYPTO=OFF -DENABLE_GNUTLS=OFF -DENABLE_MBEDTLS=OFF \
  -DENABLE_OPENSSL=OFF -DENABLE_WINDOWS_CRYPTO=OFF \
  >"$work/configure.log" || { cat "$work/configure.log" >&2; exit 1; }
cmake --build "$work/build" >"$work/build.log" || { tail -n 50 "$work/build.log" >&2; exit 1; }
cmake --install "$work/build" >/dev/null

mkdir -p "$(dirname "$stamp")"
echo "$version" >"$stamp"
echo "libzip $version for MinGW installed in $prefix"
