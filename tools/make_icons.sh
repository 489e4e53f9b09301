#!/usr/bin/env bash
# Draws the program's icon (a white K on a deep-blue rounded square) and writes every icon file
# that the bundle settings name into icons/. The drawing is plain vector shapes, so no font is
# needed and the same tools give the same bytes; the generated files are committed.
#
# Needs ImageMagick's convert (Debian imagemagick) and png2icns (Debian icnsutils).
set -euo pipefail
cd "$(dirname "$0")/.."

if ! convert -version 2>/dev/null | grep -q ImageMagick; then
  echo "make_icons: needs ImageMagick's convert (apt-get install imagemagick)" >&2
  exit 1
fi
command -v png2icns >/dev/null || { echo "make_icons: needs png2icns (apt-get install icnsutils)" >&2; exit 1; }

out=icons
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# PNGs without time stamps or other metadata, always 8-bit RGBA.
png_opts=(-strip -define png:exclude-chunks=date,time,tIME -define png:color-type=6 -define png:bit-depth=8)

# The master at 1024 pixels: the square, the K's stem, its upper arm and its lower leg.
convert -size 1024x1024 xc:none \
  -fill '#1b3a8c' -draw 'roundrectangle 32,32 991,991 200,200' \
  -fill white \
  -draw 'rectangle 300,232 420,792' \
  -draw 'polygon 420,500 650,232 800,232 420,676' \
  -draw 'polygon 522,520 608,424 812,792 662,792' \
  "${png_opts[@]}" "PNG32:$work/master.png"

for size in 16 24 32 48 64 128 256 512; do
  convert "$work/master.png" -filter Lanczos -resize "${size}x${size}" \
    "${png_opts[@]}" "PNG32:$work/$size.png"
done

cp "$work/32.png" "$out/32x32.png"
cp "$work/128.png" "$out/128x128.png"
cp "$work/256.png" "$out/128x128@2x.png"

png2icns "$out/icon.icns" "$work/32.png" "$work/128.png" "$work/256.png" "$work/512.png" >/dev/null

# icon.ico: six PNG images, written by hand so that every size is stored as PNG (convert would
# store the small ones as bitmaps). Layout: a 6-byte header, a 16-byte directory entry per
# image, then the images.
le16() { printf "\\x$(printf %02x $(($1 & 255)))\\x$(printf %02x $((($1 >> 8) & 255)))"; }
le32() { le16 $(($1 & 65535)); le16 $((($1 >> 16) & 65535)); }
sizes=(16 24 32 48 64 256)
{
  le16 0; le16 1; le16 ${#sizes[@]}
  offset=$((6 + 16 * ${#sizes[@]}))
  for size in "${sizes[@]}"; do
    bytes=$(stat -c %s "$work/$size.png")
    dim=$((size == 256 ? 0 : size))  # 0 stands for 256
    printf "\\x$(printf %02x $dim)\\x$(printf %02x $dim)\\x00\\x00"
    le16 1; le16 32; le32 "$bytes"; le32 "$offset"
    offset=$((offset + bytes))
  done
  for size in "${sizes[@]}"; do cat "$work/$size.png"; done
} >"$out/icon.ico"

echo "make_icons: wrote $out/32x32.png 128x128.png 128x128@2x.png icon.icns icon.ico"
