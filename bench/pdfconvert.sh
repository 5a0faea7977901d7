#!/bin/sh
# morvek pdfconvert -f json (text layer) against poppler's pdftotext
# -bbox-layout on the 300-page text PDF of bench/pdftotext.sh. Target: within
# 2x. Prints both best-of-three times and the ratio.
# Usage: bench/pdfconvert.sh [path/to/morvek]
set -eu
. "$(dirname "$0")/lib.sh"
MORVEK=${1:-${MORVEK_BIN:-build/release/morvek}}
for t in gs pdftotext pdfinfo; do command -v $t >/dev/null || { echo "needs $t"; exit 0; }; done
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
gen_pdf300 "$dir"
pages=$(pdfinfo "$dir/in.pdf" 2>/dev/null | awk '/^Pages:/ { print $2 }')
ours=$(best sh -c "\"$MORVEK\" pdfconvert -f json \"$dir/in.pdf\" > /dev/null")
peer=$(best sh -c "pdftotext -bbox-layout \"$dir/in.pdf\" - > /dev/null")
echo "pdfconvert -f json ($pages pages): morvek ${ours}s, pdftotext -bbox-layout ${peer}s," \
  "ratio $(echo "$ours $peer" | awk '{ printf "%.2f", $1 / $2 }') (target <= 2x)"
