#!/bin/sh
# morvek wc against LC_ALL=C wc over a 1 GB text file: -l, -w and the default
# counts (target within 1.5x), with the peak resident size of each; -c only
# for the record, since the peer answers it from the file size.
# Usage: bench/wc.sh [path/to/morvek]
set -eu
. "$(dirname "$0")/lib.sh"
MORVEK=${1:-${MORVEK_BIN:-build/release/morvek}}
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
gen_text "$dir/in.txt" 1000
for opt in -l -w -lwc -c; do
  ours=$(best "$MORVEK" wc $opt "$dir/in.txt" >/dev/null)
  peer=$(best env LC_ALL=C wc $opt "$dir/in.txt" >/dev/null)
  echo "wc $opt: morvek ${ours}s, wc ${peer}s, ratio $(echo "$ours $peer" | awk '{ printf "%.2f", $1 / $2 }'), peak $(peak_kb "$MORVEK" wc $opt "$dir/in.txt") KB"
done
