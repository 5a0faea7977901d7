#!/bin/sh
# morvek pdftotext against poppler's pdftotext on a 300-page text PDF that
# ghostscript makes from PostScript of gen_text's word salad (no object
# streams: the reader caches one decoded object stream at a time). Target:
# within 1.5x. Prints both best-of-three times, the ratio and peak sizes.
# Usage: bench/pdftotext.sh [path/to/morvek]
set -eu
. "$(dirname "$0")/lib.sh"
MORVEK=${1:-${MORVEK_BIN:-build/release/morvek}}
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
gen_pdf300 "$dir"
pages=$(pdfinfo "$dir/in.pdf" 2>/dev/null | awk '/^Pages:/ { print $2 }')
ours=$(best sh -c "\"$MORVEK\" pdftotext \"$dir/in.pdf\" > /dev/null")
peer=$(best sh -c "pdftotext \"$dir/in.pdf\" - > /dev/null")
echo "pdftotext ($pages pages, $(wc -c < "$dir/in.pdf") bytes): morvek ${ours}s, poppler ${peer}s," \
  "ratio $(echo "$ours $peer" | awk '{ printf "%.2f", $1 / $2 }')," \
  "peak $(peak_kb "$MORVEK" pdftotext "$dir/in.pdf") KB vs $(peak_kb pdftotext "$dir/in.pdf" -) KB"
