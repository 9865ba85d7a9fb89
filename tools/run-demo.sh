#!/usr/bin/env bash
# Builds the installer against a local archive server, serves the sample library
# on 127.0.0.1, opens the wizard, and afterwards prints the Script menu the host
# application would show. Installs what is missing first (Debian 12).
#   --windows   the same with LWScriptInstaller.exe under Wine, in a prefix of its
#               own (build-win-demo/wineprefix, kept so that you can look at it):
#               its Documents folder is a real folder inside it, not the home's.
# Ends with the wizard's exit status.
set -euo pipefail
cd "$(dirname "$0")/.."

windows=0
[ "${1:-}" = --windows ] && windows=1

if ((windows)) && [ -z "${DISPLAY:-}" ]; then
  # Wine draws through X only; a Wayland desktop offers X through Xwayland.
  echo "No X display found (DISPLAY is not set): Wine needs one. Run this in a desktop" >&2
  echo "session (on Wayland, Xwayland sets DISPLAY)." >&2
  exit 1
fi
if [ -z "${DISPLAY:-}${WAYLAND_DISPLAY:-}" ]; then
  echo "No display found (neither DISPLAY nor WAYLAND_DISPLAY is set): run this in a" >&2
  echo "desktop session." >&2
  exit 1
fi

bash tools/setup-deps.sh

port=${LW_DEMO_PORT:-8642}
build=build-demo
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DLW_BUILD_TESTS=OFF \
  -DLW_BUILD_BENCH=OFF -DLWSCRIPT_ARCHIVE_URL="http://127.0.0.1:$port/LWScript.zip" >/dev/null
cmake --build "$build" -j "$(nproc)"
if ((windows)); then
  winbuild=build-win-demo
  cmake -S . -B "$winbuild" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DLW_BUILD_TESTS=OFF \
    -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64.cmake \
    -DLWSCRIPT_ARCHIVE_URL="http://127.0.0.1:$port/LWScript.zip" >/dev/null
  cmake --build "$winbuild" -j "$(nproc)"
  export WINEPREFIX=$PWD/$winbuild/wineprefix WINEDEBUG=${WINEDEBUG:--all}
  # No downloads of Wine's optional .NET and HTML engines (no internet needed), and
  # no menu entries or file associations written into the home's desktop folders.
  export WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe=d"
  # Its Documents folder inside the prefix, not linked to the home's.
  bash tools/wine-prefix.sh "$PWD/$winbuild/wine-home"
fi

# The sample library, packed as the server would offer it.
archive=$PWD/$build/LWScript.zip
rm -f "$archive"
(cd sample && zip -qr "$archive" .)

log=$build/lwarchived.log
"$build/tools/archive-server/lwarchived" --port "$port" --file "$archive" >"$log" 2>&1 &
server=$!
trap 'kill $server 2>/dev/null || true' EXIT
# The wizard fetches at once: wait until the server listens (or has given up).
for _ in $(seq 50); do
  grep -q listening "$log" && break
  kill -0 "$server" 2>/dev/null || break
  sleep 0.1
done
if ! grep -q listening "$log"; then
  cat "$log" >&2
  echo "The archive server did not start on port $port (in use? set LW_DEMO_PORT)." >&2
  exit 1
fi
echo "Serving $archive at http://127.0.0.1:$port/LWScript.zip; opening the wizard."
status=0
if ((windows)); then
  wine "$winbuild/LWScriptInstaller.exe" || status=$?
  echo "The wizard ended with status $status."
  echo
  echo "Values the host application will read (Wine's registry, prefix $WINEPREFIX):"
  wine reg query 'HKCU\Software\Velmora\Lumenwright\Scripts' >"$build/reg.txt" 2>/dev/null &&
    tr -d '\r' <"$build/reg.txt" || echo "(none)"
  # The user's folder is named for the account, beside the shared "Public".
  documents=$(find "$WINEPREFIX/drive_c/users" -mindepth 2 -maxdepth 2 -name Documents \
    ! -path '*/Public/*' -print -quit)
  echo "Documents (inside the prefix): $documents"
  echo "To remove the installation: rm -rf $winbuild/wineprefix (the prefix, its"
  echo "Documents and its registry with it)."
  exit $status
fi
"$build/LWScriptInstaller" || status=$?
echo "The wizard ended with status $status."
echo
echo "Script menu, as the host application will build it:"
"$build/tools/host/lwhost"
echo
echo "The store: $PWD/$build/tools/reg/lwreg query 'HKCU\\Software\\Velmora\\Lumenwright\\Scripts'"
echo "To remove what the wizard installed, see \"Where it writes\" in README.md."
exit $status
