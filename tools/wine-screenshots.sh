#!/usr/bin/env bash
# Pictures of LWScriptInstaller.exe's pages under Wine on Xvfb, at 100% (96 dpi)
# and 200% (192 dpi), walked through as a user would with the keyboard, against
# the sample library served on 127.0.0.1. Into the folder given (default:
# build-win/screenshots/1x, 2x). Each run gets a throwaway Wine prefix.
#
#   tools/wine-screenshots.sh [folder]
set -euo pipefail
cd "$(dirname "$0")/.."
for tool in Xvfb xdotool import wine; do
  command -v $tool >/dev/null || { echo "needs $tool: run tools/setup-deps.sh" >&2; exit 1; }
done
out=$(realpath -m "${1:-build-win/screenshots}")
port=${LW_SHOTS_PORT:-8643}
url="http://127.0.0.1:$port/LWScript.zip"
cmake -S . -B build -G Ninja >/dev/null
cmake --build build --target lwarchived >/dev/null
cmake -S . -B build-win -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64.cmake \
  -DLWSCRIPT_ARCHIVE_URL="$url" >/dev/null
cmake --build build-win --target LWScriptInstaller >/dev/null

work=$(mktemp -d)
trap 'kill $(cat "$work/pids" 2>/dev/null) 2>/dev/null || true; rm -rf "$work"' EXIT
(cd sample && zip -qr "$work/LWScript.zip" .)
build/tools/archive-server/lwarchived --port "$port" --file "$work/LWScript.zip" >"$work/server.log" 2>&1 &
echo $! >>"$work/pids"
for _ in $(seq 50); do grep -q listening "$work/server.log" && break; sleep 0.1; done

# Runs inside the display: the program, one picture per step.
cat >"$work/walk.sh" <<'WALK'
#!/usr/bin/env bash
set -u
exe=$1 dir=$2
mkdir -p "$dir"
wine "$exe" &
program=$!
window=
for _ in $(seq 120); do
  window=$(xdotool search --name 'Lumenwright Scripts Installer' 2>/dev/null | head -1)
  [ -n "$window" ] && break
  sleep 0.5
done
[ -n "$window" ] || { echo "no wizard window" >&2; kill $program; exit 1; }
shot() { sleep 2; import -window root "$dir/$1.png"; }
keys() { xdotool windowactivate --sync "$window" >/dev/null 2>&1 || true; xdotool key --delay 200 "$@"; }
shot 1-start
keys Return      # Next: the download runs, then the Folder page
shot 2-folder
keys Return      # Next: the archive is unpacked, then the Scripts page
shot 3-scripts
keys Tab space   # Check All
shot 4-scripts-checked
keys Return      # Next: the scripts are registered
shot 5-finish
keys Return      # Finish
wait $program
WALK

for scale in 1x 2x; do
  dpi=96
  [ $scale = 2x ] && dpi=192
  export WINEPREFIX=$work/prefix-$scale WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
  wineboot -i >/dev/null 2>&1
  wine reg add 'HKCU\Control Panel\Desktop' /v LogPixels /t REG_DWORD /d $dpi /f >/dev/null 2>&1
  wineserver -w
  timeout 300 bash tests/desktop/on_xvfb.sh bash "$work/walk.sh" build-win/LWScriptInstaller.exe \
    "$out/$scale" || echo "the walk at $scale did not finish" >&2
  wineserver -k 2>/dev/null || true
done
echo "Pictures in $out"
