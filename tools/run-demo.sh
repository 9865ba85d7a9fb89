#!/usr/bin/env bash
# Builds the installer against a local archive server, serves the sample library
# on 127.0.0.1, opens the wizard, and afterwards prints the Script menu the host
# application would show. Installs what is missing first (Debian 12).
set -euo pipefail
cd "$(dirname "$0")/.."

bash tools/setup-deps.sh

port=${LW_DEMO_PORT:-8642}
build=build-demo
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DLW_BUILD_TESTS=OFF \
  -DLW_BUILD_BENCH=OFF -DLWSCRIPT_ARCHIVE_URL="http://127.0.0.1:$port/LWScript.zip" >/dev/null
cmake --build "$build" -j "$(nproc)"

# The sample library, packed as the server would offer it.
archive=$PWD/$build/LWScript.zip
rm -f "$archive"
(cd sample && zip -qr "$archive" .)

"$build/tools/archive-server/lwarchived" --port "$port" --file "$archive" &
server=$!
trap 'kill $server 2>/dev/null || true' EXIT
sleep 0.5

if [ -z "${DISPLAY:-}${WAYLAND_DISPLAY:-}" ]; then
  echo "No display found: run this on a desktop session (or under xvfb-run with a VNC viewer)." >&2
  exit 1
fi
echo "Serving $archive at http://127.0.0.1:$port/LWScript.zip; opening the wizard."
status=0
"$build/LWScriptInstaller" || status=$?
echo "The wizard ended with status $status."
echo
echo "Script menu, as the host application will build it:"
"$build/tools/host/lwhost"
