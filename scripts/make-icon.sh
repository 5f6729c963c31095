#!/usr/bin/env bash
# Draws the program icon and packs app/ziduruvoz.ico: a blue-teal rounded tile with a white pulse
# line between two hosts, in the seven sizes 16, 24, 32, 48, 64, 128 and 256, 32 bits per pixel.
# Each size is drawn at 1024 px or more and box-filtered down, so every output pixel is the exact
# average of its area. The artwork is laid out so that the horizontal strokes and the tile's edges
# fall on whole pixels at 16, 32, 48 and 64; 16 and 24 get a simpler drawing of their own, since
# the end nodes and the double spike turn into a blur at that size.
# Usage: scripts/make-icon.sh [output.ico] [preview-dir]
set -euo pipefail

repo=$(cd "$(dirname "$0")/.." && pwd)
out=${1:-$repo/app/ziduruvoz.ico}
preview=${2:-}
# Debian's ImageMagick; another `convert` earlier on PATH may not be the real one.
IM=/usr/bin/convert
[ -x "$IM" ] || { echo "make-icon: $IM not found (apt-get install imagemagick)" >&2; exit 1; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

TOP='#1E6FD9'     # blue, top left
BOTTOM='#00A99D'  # teal, bottom right

# render SIZE UNITS TILE STROKE LINE [EXTRA]
#   UNITS:  the drawing's own coordinate range (0..UNITS on both axes)
#   TILE:   "x0,y0 x1,y1 rx,ry" of the rounded tile
#   STROKE: width of the pulse line, in units
#   LINE:   the pulse polyline's points
#   EXTRA:  further white shapes (the end nodes)
render() {
  local size=$1 units=$2 tile=$3 stroke=$4 line=$5 extra=${6:-}
  local factor=$(( (1024 + size - 1) / size ))
  [ "$factor" -ge 4 ] || factor=4
  local big=$(( size * factor ))
  local k
  k=$(awk -v b="$big" -v u="$units" 'BEGIN { printf "%.6f", b / u }')
  # Unit 0 is the left edge of the first pixel; ImageMagick puts integer coordinates at centres.
  local map="affine $k,0,0,$k,-0.5,-0.5"
  "$IM" -size "${big}x${big}" -define gradient:direction=SouthEast "gradient:$TOP-$BOTTOM" \
    \( -size "${big}x${big}" xc:none -fill white -draw "$map roundrectangle $tile" \) \
    -compose CopyOpacity -composite -compose Over \
    -fill none -stroke white -strokewidth "$stroke" \
    -draw "$map stroke-linecap round stroke-linejoin round polyline $line" \
    -stroke none -fill white -draw "$map $extra" \
    -filter Box -resize "${size}x${size}" -depth 8 "$work/icon-$size.png"
}

render 16 16 "1,1 15,15 3,3" 2 "3.5,8 5.5,8 7,11 9.5,4 11,8 12.5,8"
render 24 24 "1,1 23,23 4.5,4.5" 2 "5,12 8.5,12 10.5,16 13.5,6 15.5,12 19,12"
for size in 32 48 64 128 256; do
  render "$size" 256 "16,16 240,240 48,48" 16 \
    "56,136 92,136 112,100 140,184 168,64 188,136 200,136" \
    "circle 56,136 56,154 circle 200,136 200,154"
done

files=()
for size in 16 24 32 48 64 128 256; do files+=("$work/icon-$size.png"); done
# Sizes below 256 are stored as 32-bit BGRA bitmaps with an AND mask, 256 as an RGBA PNG (the
# form Windows itself uses); no dates or text chunks, so the same drawing gives the same bytes.
"$IM" "${files[@]}" -depth 8 -strip -define png:exclude-chunks=date,time \
  -define png:color-type=6 -define png:bit-depth=8 "$work/icon.ico"
mv "$work/icon.ico" "$out"
if [ -n "$preview" ]; then
  mkdir -p "$preview"
  cp "${files[@]}" "$preview/"
fi
echo "wrote $out"
