#!/bin/sh
# morvek txt2pdf against enscript piped into ps2pdf on the same 10 MB text.
# Prints the time ratio (best of 3; target <= 0.5x) and checks that both PDFs
# have pages.
# Usage: bench/txt2pdf.sh [path/to/morvek] [MB, default 10]
set -eu
. "$(dirname "$0")/lib.sh"
MORVEK=${1:-${MORVEK_BIN:-build/release/morvek}}
MORVEK=$(cd "$(dirname "$MORVEK")" && pwd)/$(basename "$MORVEK")
MB=${2:-10}
for t in enscript ps2pdf pdfinfo; do command -v $t >/dev/null || { echo "needs $t"; exit 0; }; done
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
cd "$dir"
gen_text in.txt "$MB"
sys=$(best sh -c "enscript -q -B -f Helvetica12 -o - in.txt | ps2pdf - sys.pdf")
our=$(best sh -c "'$MORVEK' txt2pdf -o our.pdf in.txt >/dev/null")
pdfinfo sys.pdf | grep -q Pages && pdfinfo our.pdf | grep -q Pages
awk -v mb="$MB" -v s="$sys" -v o="$our" 'BEGIN {
  printf "%d MB text to PDF: enscript|ps2pdf %.3fs  morvek %.3fs  ratio %.2fx (target <= 0.5x)\n", mb, s, o, o / s
}'
