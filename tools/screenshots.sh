#!/usr/bin/env bash
# Writes a picture of every wizard page and every message box, at 100% and 200%
# scale, into the folder given (default: build/screenshots). Builds what it needs
# in ./build first. The pictures are for looking at; they are not kept in the repo.
set -euo pipefail
cd "$(dirname "$0")/.."
out=$(realpath -m "${1:-build/screenshots}")
mkdir -p "$out"
cmake -S . -B build -G Ninja >/dev/null
cmake --build build --target lwdriver lwarchived >/dev/null
driver=$PWD/build/driver/LWScriptInstaller
server=$PWD/build/tools/archive-server/lwarchived

work=$(mktemp -d)
# The servers start inside $(...), where this shell's job list does not see them.
trap 'kill $(cat "$work/pids" 2>/dev/null) 2>/dev/null || true; rm -rf "$work"' EXIT
(cd sample && zip -qr "$work/LWScript.zip" .)
printf 'garbage, not a zip archive\n' > "$work/corrupt.zip"

serve() { # <log> <lwarchived options...>: starts a server, prints its URL
  local log=$1; shift
  "$server" --port 0 "$@" >"$log" &
  echo $! >>"$work/pids"
  for _ in $(seq 50); do grep -q listening "$log" 2>/dev/null && break; sleep 0.1; done
  echo "http://127.0.0.1:$(grep -o '[0-9]*$' "$log")/LWScript.zip"
}
# Slow enough (about two seconds for the sample) that the Download page is seen.
good=$(serve "$work/good.log" --file "$work/LWScript.zip" --rate 1000)
missing=$(serve "$work/404.log" --size 100 --status 404)
corrupt=$(serve "$work/corrupt.log" --file "$work/corrupt.zip")

run() { # <scale> <url> <home> <steps...>
  local scale=$1 url=$2 home=$3; shift 3
  mkdir -p "$home/Documents" "$home/tmp" "$home/.config"
  touch "$home/Documents/notes.txt" # so that Documents itself is refused as not empty
  [ -f "$home/.config/user-dirs.dirs" ] || echo 'XDG_DOCUMENTS_DIR="$HOME/Documents"' >"$home/.config/user-dirs.dirs"
  HOME=$home XDG_CONFIG_HOME=$home/.config TMPDIR=$home/tmp QT_QPA_PLATFORM=offscreen \
    QT_SCALE_FACTOR=$scale LWTEST_REAL_BOXES=1 LWTEST_ARCHIVE_URL=$url \
    timeout 120 "$driver" "$@" >/dev/null 2>&1 || true
}

for scale in 1 2; do
  p="$out/${scale}x"
  mkdir -p "$p"
  h="$work/home$scale"
  run $scale "$good" "$h-a" page:107 "shot:$p/1-start.png" click:next page:108 sleep:300 \
    "shot:$p/2-download.png" page:109 "shot:$p/3-folder.png" settext:1002:relative click:next \
    "boxshot:$p/box-relative-path.png" settext:1002:"$h-a/Documents" click:next \
    "boxshot:$p/box-not-empty.png" settext:1002:"$h-a/Scripts" click:next page:110 check:0 \
    "shot:$p/4-scripts.png" click:next page:112 "shot:$p/5-finish.png" click:cancel
  run $scale "$missing" "$h-b" page:107 click:next "boxshot:$p/box-download-error.png" click:cancel
  run $scale "$corrupt" "$h-c" page:107 click:next page:109 settext:1002:"$h-c/Scripts" click:next \
    "boxshot:$p/box-fatal-error.png"
  run $scale "$good" "$h-d" page:107 click:next page:109 settext:1002:/proc/none/x click:next \
    "boxshot:$p/box-not-permitted.png" click:cancel
done
ls -1 "$out"/*/ 
echo "Pictures in $out"
