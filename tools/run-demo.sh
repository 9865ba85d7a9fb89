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

port=${LW_DEMO_PORT:-8642}
build=build-demo
mkdir -p "$build"
# Set-up and build speak to a log; a newcomer sees it only when something fails.
log=$PWD/$build/demo-build.log
: >"$log"
quiet() { # <what> <command...>
  local what=$1
  shift
  "$@" >>"$log" 2>&1 && return
  tail -n 40 "$log" >&2
  echo "run-demo: $what failed; the whole log is $log" >&2
  exit 1
}
echo "Installing what is missing and building (log: $log)..."
if ((windows)); then
  quiet "the set-up" bash tools/setup-deps.sh demo-windows
else
  quiet "the set-up" bash tools/setup-deps.sh demo
fi
quiet "the build" cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DLW_BUILD_TESTS=OFF -DLW_BUILD_BENCH=OFF -DLWSCRIPT_ARCHIVE_URL="http://127.0.0.1:$port/LWScript.zip"
quiet "the build" cmake --build "$build" -j "$(nproc)"
if ((windows)); then
  winbuild=build-win-demo
  quiet "the Windows build" cmake -S . -B "$winbuild" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DLW_BUILD_TESTS=OFF -DLW_BUILD_BENCH=OFF -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64.cmake \
    -DLWSCRIPT_ARCHIVE_URL="http://127.0.0.1:$port/LWScript.zip"
  quiet "the Windows build" cmake --build "$winbuild" -j "$(nproc)"
  export WINEPREFIX=$PWD/$winbuild/wineprefix WINEDEBUG=${WINEDEBUG:--all}
  # No downloads of Wine's optional .NET and HTML engines (no internet needed), and
  # no menu entries or file associations written into the home's desktop folders.
  export WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe=d"
  # Its Documents folder inside the prefix, not linked to the home's.
  quiet "the Wine prefix" bash tools/wine-prefix.sh "$PWD/$winbuild/wine-home"
fi

# The sample library, packed as the server would offer it.
archive=$PWD/$build/LWScript.zip
rm -f "$archive"
(cd sample && zip -qr "$archive" .)

server_log=$build/lwarchived.log
"$build/tools/archive-server/lwarchived" --port "$port" --file "$archive" >"$server_log" 2>&1 &
server=$!
trap 'kill $server 2>/dev/null || true' EXIT
# The wizard fetches at once: wait until the server listens (or has given up).
for _ in $(seq 300); do
  grep -q listening "$server_log" && break
  kill -0 "$server" 2>/dev/null || break
  sleep 0.1
done
if ! grep -q listening "$server_log"; then
  cat "$server_log" >&2
  echo "The archive server did not start on port $port (in use? set LW_DEMO_PORT)." >&2
  exit 1
fi
if ((windows)); then
  where="$WINEPREFIX/drive_c/users/$(id -un)/Documents/LWScript/<date>"
else
  where="$(xdg-user-dir DOCUMENTS 2>/dev/null || echo "$HOME/Documents")/LWScript/<date>"
fi
echo "The wizard downloads the sample library from a server on this machine (port $port);"
echo "the scripts land in $where, or a folder you pick, and those you check join the host's Script menu."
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
