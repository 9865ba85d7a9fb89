#!/usr/bin/env bash
# Installs what the build, the tests and the demo need on a Debian 12 machine.
# Safe to run again: packages already present are skipped.
set -euo pipefail

# Every package the two commands use, by the stage that needs it. Nothing else may
# be taken from the machine's image: ../shared/fresh-debian.sh proves the list on
# a minimal Debian 12.
packages=(
  # The build: compilers, the libraries the Linux build links, the sanitizers' runtime.
  build-essential cmake ninja-build pkg-config binutils git ccache
  qt6-base-dev libgl-dev libcurl4-openssl-dev libzip-dev libsqlite3-dev libssl-dev
  libgtest-dev libgmock-dev libbenchmark-dev libcpp-httplib-dev
  clang libclang-rt-14-dev
  # The Linux tests: a display (Xvfb; xprop and xwininfo from x11-utils), a window
  # manager and the desktop's theme for the look tests, a font and the icon themes
  # the pages draw with, real archive producers, the store's own shell, screenshots.
  xvfb xauth x11-utils openbox qt6-gtk-platformtheme
  fonts-dejavu-core adwaita-icon-theme hicolor-icon-theme shared-mime-info
  zip unzip p7zip-full libarchive-tools curl python3 sqlite3
  desktop-file-utils librsvg2-bin file imagemagick xdotool
  # The demo on a Wayland-only desktop.
  qt6-wayland
  # The Windows build and its runs under Wine; dpkg-dev unpacks the source packages
  # tools/build-mingw-deps.sh builds.
  g++-mingw-w64-x86-64-posix libz-mingw-w64-dev wine wine64 googletest dpkg-dev
  # Wine draws the dialog font "MS Shell Dlg" in Liberation Sans (fonts-liberation)
  # and its own captions and menus in its Tahoma (fonts-wine); without them the
  # Windows pages fall back to another face, with other dialog units. Wine only
  # recommends the two, and recommends are not installed below.
  fonts-liberation fonts-wine
  # The screen-reader test: the accessibility bus and registry, a D-Bus session of
  # its own (dbus-run-session), and AT-SPI from Python.
  at-spi2-core dbus-daemon python3-pyatspi gir1.2-atspi-2.0
)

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

# Source packages of bookworm: libzip for MinGW is built from Debian's source.
src_list=/etc/apt/sources.list.d/lw-src.sources
if [ ! -e "$src_list" ]; then
  echo "Adding $src_list"
  printf '%s\n' 'Types: deb-src' 'URIs: http://deb.debian.org/debian' 'Suites: bookworm' \
    'Components: main' 'Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg' |
    as_root tee "$src_list" >/dev/null
  as_root apt-get update -qq
  updated=1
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
tools=$(dirname "${BASH_SOURCE[0]}")
"$tools/build-mingw-deps.sh"
