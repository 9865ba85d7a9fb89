#!/usr/bin/env bash
# Renders the icon's PNG sizes from LWScriptInstaller.svg (needs rsvg-convert,
# package librsvg2-bin). The PNGs are committed; run this after editing the SVG.
set -euo pipefail
cd "$(dirname "$0")"
for size in 16 24 32 48 64 128 256; do
  rsvg-convert -w "$size" -h "$size" LWScriptInstaller.svg -o "$size.png"
done
# The window icon compiled into the program: the largest size, so it stays sharp when scaled up.
cp 256.png ../LWScriptInstaller.png
