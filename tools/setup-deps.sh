#!/usr/bin/env bash
# Installs what the build, the tests and the demo need on a Debian 12 machine.
# Safe to run again: packages already present are skipped.
#   tools/setup-deps.sh                 everything the test command uses
#   tools/setup-deps.sh demo            only what the Linux demo needs
#   tools/setup-deps.sh demo-windows    what the demo needs with --windows
set -euo pipefail

stage=${1:-all}
case $stage in all | demo | demo-windows) ;; *)
  echo "usage: $0 [all|demo|demo-windows]" >&2
  exit 2
  ;;
esac

# Every package the two commands use, by the stage that needs it. Nothing else may
# be taken from the machine's image: ../shared/fresh-debian.sh proves the list on
# a minimal Debian 12.
linux_build=(
  # The build: compilers and the libraries the Linux build links.
  build-essential cmake ninja-build pkg-config binutils git ccache
  qt6-base-dev libgl-dev libcurl4-openssl-dev libzip-dev libsqlite3-dev libssl-dev
  # The local archive server, and zip to pack the sample library for it.
  libcpp-httplib-dev zip
  # The demo on a Wayland-only desktop.
  qt6-wayland
)
windows_build=(
  # The Windows build and its runs under Wine; dpkg-dev unpacks the source packages
  # tools/build-mingw-deps.sh builds; Python writes the resource script.
  g++-mingw-w64-x86-64-posix libz-mingw-w64-dev wine wine64 googletest dpkg-dev python3
  # Wine draws the dialog font "MS Shell Dlg" in Liberation Sans (fonts-liberation)
  # and its own captions and menus in its Tahoma (fonts-wine); without them the
  # Windows pages fall back to another face, with other dialog units. Wine only
  # recommends the two, and recommends are not installed below.
  fonts-liberation fonts-wine
)
tests=(
  # The test frameworks, the benchmarks, the sanitizers' runtime.
  libgtest-dev libgmock-dev libbenchmark-dev clang libclang-rt-14-dev
  # The Linux tests: a display (Xvfb; xprop and xwininfo from x11-utils), a window
  # manager and the desktop's theme for the look tests, a font and the icon themes
  # the pages draw with, real archive producers, the store's own shell, screenshots.
  xvfb xauth x11-utils openbox qt6-gtk-platformtheme
  fonts-dejavu-core adwaita-icon-theme hicolor-icon-theme shared-mime-info
  unzip p7zip-full libarchive-tools curl python3 sqlite3
  desktop-file-utils librsvg2-bin file imagemagick xdotool
  # The screen-reader test: the accessibility bus and registry, a D-Bus session of
  # its own (dbus-run-session), and AT-SPI from Python.
  at-spi2-core dbus-daemon python3-pyatspi gir1.2-atspi-2.0
  # tools/shake-tests.sh: a load on the cores the suites run on.
  stress-ng
  # A small FAT file system for the destination's room (mkfs.vfat).
  dosfstools
  # Real peers for the download on uneven links: a web server that answers ranges on
  # its own, and a proxy that asks for a password (its password file made by openssl).
  nginx squid openssl
)
case $stage in
  demo) packages=("${linux_build[@]}") ;;
  demo-windows) packages=("${linux_build[@]}" "${windows_build[@]}") ;;
  all) packages=("${linux_build[@]}" "${windows_build[@]}" "${tests[@]}") ;;
esac
windows=1
[ "$stage" = demo ] && windows=0

# Runs a command as root; asked for only when something is to be installed.
as_root() {
  if [ "$(id -u)" -eq 0 ]; then
    "$@"
  elif command -v sudo >/dev/null; then
    sudo "$@"
  else
    # A fresh Debian has no sudo when a root password was set at installation.
    echo "Installing packages needs root: run  su -c 'bash tools/setup-deps.sh'  once." >&2
    exit 1
  fi
}
export DEBIAN_FRONTEND=noninteractive
updated=

# The Windows build's libzip is built from Debian's source package, so apt needs
# the source index of the release. It comes from the archive this machine already
# uses (a company's mirror, a local one...), read from apt's own view of its
# sources, never from an address of ours.
src_list=/etc/apt/sources.list.d/lw-src.sources
codename=$(. /etc/os-release && echo "${VERSION_CODENAME:-bookworm}")
# Prints "<deb or deb-src> <repository URI> <sources entry>" for each index of
# <codename>/main that apt is configured to fetch.
main_targets() {
  # Without release information: a new machine has fetched no index yet.
  apt-get indextargets --no-release-info --format '$(TARGET_OF) $(REPO_URI) $(SOURCESENTRY)' \
    "Release: $codename" 'Component: main' 2>/dev/null | sort -u
}
# The Signed-By of the sources entry <file>:<n> (the n-th stanza of a deb822 file,
# the n-th line of a one-line-style list), when it names a key file.
signed_by() { # <file:n>
  local file=${1%:*} n=${1##*:}
  case $file in
    *.sources)
      awk -v at="$n" 'BEGIN {stanza = 1} /^[[:space:]]*$/ {if (seen) {stanza++; seen = 0}; next}
        {seen = 1} stanza == at && tolower($1) == "signed-by:" && NF == 2 {print $2; exit}' "$file" ;;
    *) sed -n "${n}p" "$file" | sed -n 's/.*\[[^]]*signed-by=\([^] ]*\).*/\1/p' ;;
  esac
}
if ((windows)); then
  targets=$(main_targets)
  if ! grep -v " $src_list:" <<<"$targets" | grep -q '^deb-src '; then
    entry=$(grep '^deb ' <<<"$targets" | head -n 1 || true)
    if [ -z "$entry" ]; then
      echo "No Debian archive for $codename/main in this machine's apt sources: add one" >&2
      echo "(/etc/apt/sources.list.d/*.sources or /etc/apt/sources.list) and run this again." >&2
      exit 1
    fi
    read -r _ uri sourcesentry <<<"$entry"
    key=$(signed_by "$sourcesentry")
    wanted=$(printf '%s\n' 'Types: deb-src' "URIs: $uri" "Suites: $codename" 'Components: main' \
      ${key:+"Signed-By: $key"})
    if [ "$(cat "$src_list" 2>/dev/null)" != "$wanted" ]; then
      echo "Adding $src_list (source packages from $uri)"
      as_root tee "$src_list" <<<"$wanted" >/dev/null
      as_root apt-get update -qq
      updated=1
    fi
  fi
fi

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if ((${#missing[@]})); then
  echo "Installing: ${missing[*]}"
  [ -n "$updated" ] || as_root apt-get update -qq
  as_root apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# Libraries that Debian does not build for MinGW, built into a prefix outside
# the repository (${LW_MINGW_PREFIX:-$HOME/.cache/lwscript/mingw}) for the
# Windows build. Each step is skipped when the prefix holds its version.
if ((windows)); then
  tools=$(dirname "${BASH_SOURCE[0]}")
  "$tools/build-mingw-deps.sh"
fi
