#!/usr/bin/env bash
# Draws the product logo web/img/logo.png: a white "K" with the name "KORVANTE" under it on a
# deep-blue rounded square. The PNG is committed; run this again only to change the artwork.
# Needs ImageMagick 6 (`convert`) and the DejaVu fonts (Debian: imagemagick, fonts-dejavu-core).
# The output is byte-for-byte the same on every run: no time stamps or other text chunks.
set -euo pipefail
cd "$(dirname "$0")/.."

font_dir=/usr/share/fonts/truetype/dejavu
bold="$font_dir/DejaVuSans-Bold.ttf"
out=web/img/logo.png
size=256

command -v convert >/dev/null || { echo "make_logo: ImageMagick's convert is missing" >&2; exit 1; }
convert -version | grep -q ImageMagick || { echo "make_logo: convert is not ImageMagick" >&2; exit 1; }
[ -f "$bold" ] || { echo "make_logo: $bold is missing (fonts-dejavu-core)" >&2; exit 1; }

mkdir -p "$(dirname "$out")"
convert -size ${size}x${size} xc:none \
  -fill '#0f3460' -draw "roundrectangle 0,0 $((size - 1)),$((size - 1)) 44,44" \
  -fill '#1a4a7a' -draw "roundrectangle 14,14 $((size - 15)),$((size - 15)) 34,34" \
  -fill '#0f3460' -draw "roundrectangle 20,20 $((size - 21)),$((size - 21)) 30,30" \
  -font "$bold" -fill white -gravity center \
  -pointsize 150 -annotate +0-22 'K' \
  -pointsize 27 -kerning 2 -annotate +0+80 'KORVANTE' \
  -strip -define png:exclude-chunks=date,time,text,zTXt,tEXt,iTXt \
  -define png:compression-level=9 \
  "PNG32:$out"
echo "make_logo: wrote $out"
