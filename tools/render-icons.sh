#!/bin/sh
# Renders the bundle icons and the tray base icon from icons/icon.svg.
# Needs rsvg-convert (librsvg2-bin), png2icns (icnsutils) and ImageMagick.
set -eu
cd "$(dirname "$0")/../icons"
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

render() { # size output
  rsvg-convert --width "$1" --height "$1" --keep-aspect-ratio icon.svg -o "$tmp/raw.png"
  # Plain 8-bit RGBA, not interlaced, no metadata chunks: stable bytes.
  convert "$tmp/raw.png" -strip -define png:color-type=6 -define png:bit-depth=8 \
    -interlace none "PNG32:$2"
}

render 32 32x32.png
render 128 128x128.png
render 256 128x128@2x.png
render 32 tray.png

for s in 16 48 256 512 1024; do render "$s" "$tmp/icon_$s.png"; done
cp 32x32.png "$tmp/icon_32.png"
cp 128x128.png "$tmp/icon_128.png"
png2icns icon.icns "$tmp/icon_16.png" "$tmp/icon_32.png" "$tmp/icon_128.png" \
  "$tmp/icon_256.png" "$tmp/icon_512.png" "$tmp/icon_1024.png" >/dev/null
convert "$tmp/icon_16.png" "$tmp/icon_32.png" "$tmp/icon_48.png" "$tmp/icon_256.png" icon.ico
