#!/usr/bin/env bash
# Writes a picture of every wizard page and every message box, at 100% and 200%
# scale, into the folder given (default: build/screenshots). Builds what it needs
# in ./build first. The pictures are for looking at; they are not kept in the repo.
#
#   tools/screenshots.sh [--wm] [folder]
#
# Without --wm the program draws offscreen, in Qt's own light palette: <folder>/1x, 2x.
# With --wm each run gets its own Xvfb display with the openbox window manager, and
# the pictures come from the screen, title bar and window icon included; the
# desktop's theme comes through the GTK platform theme, once light (Adwaita) and
# once dark (Adwaita:dark): <folder>/light/1x, light/2x, dark/1x, dark/2x.
set -euo pipefail
cd "$(dirname "$0")/.."
wm=0
if [ "${1:-}" = --wm ]; then
  wm=1
  shift
  for tool in Xvfb openbox xprop; do
    command -v $tool >/dev/null || { echo "--wm needs $tool: run tools/setup-deps.sh" >&2; exit 1; }
  done
fi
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
good=$(serve "$work/good.log" --file "$work/LWScript.zip")
# Holds the transfer at 40%, so that the Download page is seen with its bar part filled.
halfway=$(serve "$work/half.log" --size 100000 --pause-after 40000 --resume-file "$work/never")
missing=$(serve "$work/404.log" --size 100 --status 404)
corrupt=$(serve "$work/corrupt.log" --file "$work/corrupt.zip")

display_env=() # QT_QPA_PLATFORM and, under --wm, the display and the theme

run() { # <scale> <url> <home> <steps...>
  local scale=$1 url=$2 home=$3; shift 3
  mkdir -p "$home/Documents" "$home/tmp" "$home/.config"
  touch "$home/Documents/notes.txt" # so that Documents itself is refused as not empty
  [ -f "$home/.config/user-dirs.dirs" ] || echo 'XDG_DOCUMENTS_DIR="$HOME/Documents"' >"$home/.config/user-dirs.dirs"
  env HOME=$home XDG_CONFIG_HOME=$home/.config TMPDIR=$home/tmp "${display_env[@]}" \
    QT_SCALE_FACTOR=$scale LWTEST_REAL_BOXES=1 LWTEST_ARCHIVE_URL=$url \
    timeout 120 "$driver" "$@" >/dev/null 2>&1 || true
}

shoot() { # <folder> <scale> <name of this set>: every page and box, into <folder>
  local p=$1 scale=$2 h="$work/home-$3"
  mkdir -p "$p"
  run $scale "$good" "$h-a" page:107 "shot:$p/1-start.png" click:next \
    page:109 "shot:$p/3-folder.png" settext:1002:relative click:next \
    "boxshot:$p/box-relative-path.png" settext:1002:"$h-a/Documents" click:next \
    "boxshot:$p/box-not-empty.png" settext:1002:"$h-a/Scripts" click:next page:110 check:0 \
    "shot:$p/4-scripts.png" click:next page:112 "shot:$p/5-finish.png" click:cancel
  run $scale "$halfway" "$h-e" page:107 click:next page:108 sleep:500 "shot:$p/2-download.png" click:cancel
  run $scale "$missing" "$h-b" page:107 click:next "boxshot:$p/box-download-error.png" click:cancel
  run $scale "$corrupt" "$h-c" page:107 click:next page:109 settext:1002:"$h-c/Scripts" click:next \
    "boxshot:$p/box-fatal-error.png"
  run $scale "$good" "$h-d" page:107 click:next page:109 settext:1002:/proc/none/x click:next \
    "boxshot:$p/box-not-permitted.png" click:cancel
}

start_display() { # starts Xvfb and openbox; sets $display and $display_pids
  local fd_file="$work/display.$RANDOM"
  Xvfb -displayfd 3 -noreset -screen 0 1600x1200x24 -nolisten tcp 3>"$fd_file" 2>/dev/null &
  display_pids=$!
  echo $! >>"$work/pids"
  for _ in $(seq 100); do [ -s "$fd_file" ] && break; sleep 0.1; done
  display=:$(cat "$fd_file")
  HOME=$work DISPLAY=$display openbox >/dev/null 2>&1 &
  display_pids="$! $display_pids" # the window manager ends first
  echo $! >>"$work/pids"
  # Ready once it has announced itself on the root window.
  for _ in $(seq 100); do
    DISPLAY=$display xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q 'window id' && break
    sleep 0.1
  done
}

if ((wm)); then
  gtk=$(ls /usr/lib/*/qt6/plugins/platformthemes/libqgtk3.so 2>/dev/null | head -1 || true)
  [ -n "$gtk" ] || echo "No GTK platform theme (qt6-gtk-platformtheme): light and dark both in Qt's own palette" >&2
  for theme in light dark; do
    gtk_theme=Adwaita
    [ $theme = dark ] && gtk_theme=Adwaita:dark
    for scale in 1 2; do
      start_display
      display_env=(QT_QPA_PLATFORM=xcb DISPLAY=$display QT_QPA_PLATFORMTHEME=gtk3 GTK_THEME=$gtk_theme)
      shoot "$out/$theme/${scale}x" $scale $theme$scale
      kill $display_pids 2>/dev/null || true
    done
  done
  ls -1 "$out"/*/*/
else
  display_env=(QT_QPA_PLATFORM=offscreen)
  for scale in 1 2; do
    shoot "$out/${scale}x" $scale $scale
  done
  ls -1 "$out"/*/
fi
echo "Pictures in $out"
