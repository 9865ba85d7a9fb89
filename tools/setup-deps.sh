#!/usr/bin/env bash
# Installs what the build, the tests and the demo need on a Debian 12 machine.
# Safe to run again: packages already present are skipped.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config binutils git
  qt6-base-dev libgl-dev libcurl4-openssl-dev libzip-dev libsqlite3-dev sqlite3
  libgtest-dev libgmock-dev libbenchmark-dev libcpp-httplib-dev libssl-dev
  clang libclang-rt-14-dev
  xvfb xauth x11-utils fonts-dejavu-core adwaita-icon-theme hicolor-icon-theme shared-mime-info
  zip unzip p7zip-full libarchive-tools curl python3 ccache
  desktop-file-utils librsvg2-bin file
  openbox qt6-gtk-platformtheme
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if ((${#missing[@]})); then
  echo "Installing: ${missing[*]}"
  sudo_cmd=()
  if [ "$(id -u)" -ne 0 ]; then
    # A fresh Debian has no sudo when a root password was set at installation.
    if ! command -v sudo >/dev/null; then
      echo "Installing packages needs root: run  su -c 'bash tools/setup-deps.sh'  once." >&2
      exit 1
    fi
    sudo_cmd=(sudo)
  fi
  export DEBIAN_FRONTEND=noninteractive
  "${sudo_cmd[@]}" apt-get update -qq
  "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
