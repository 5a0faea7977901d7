#!/bin/sh
# morvek pdfimages against poppler's pdfimages -png on one img2pdf file of 20
# RGB photos of 2000 x 1500 (PNG inputs: Flate with a PNG predictor).
# Prints the time ratio (best of 3; target within 2.5x) and checks that both
# wrote 20 PNG files.
# Usage: bench/pdfimages.sh [path/to/morvek] [photos, default 20]
set -eu
. "$(dirname "$0")/lib.sh"
MORVEK=${1:-${MORVEK_BIN:-build/release/morvek}}
MORVEK=$(cd "$(dirname "$MORVEK")" && pwd)/$(basename "$MORVEK")
N=${2:-20}
for t in convert img2pdf pdfimages; do command -v $t >/dev/null || { echo "needs $t"; exit 0; }; done
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
cd "$dir"
i=0
while [ "$i" -lt "$N" ]; do
  # Photo-like content: smooth plasma with fine noise, opaque 8-bit RGB.
  convert -seed "$i" -size 2000x1500 plasma:fractal -attenuate 0.3 +noise Gaussian -depth 8 -type TrueColor \
    -define png:color-type=2 "p$i.png"
  i=$((i + 1))
done
img2pdf p*.png -o photos.pdf
mkdir sys our
sys=$(best sh -c "rm -f sys/*; pdfimages -png photos.pdf sys/x")
our=$(best sh -c "rm -f our/*; '$MORVEK' pdfimages photos.pdf our >/dev/null")
[ "$(ls sys | wc -l)" -eq "$N" ] && [ "$(ls our | wc -l)" -eq "$N" ]
awk -v n="$N" -v s="$sys" -v o="$our" 'BEGIN {
  printf "%d photos 2000x1500 to PNG: pdfimages %.3fs  morvek %.3fs  ratio %.2fx (target <= 2.5x)\n", n, s, o, o / s
}'
