#!/bin/sh
# morvek unlz4 against the system lz4 -d on a text file the system lz4 made
# (compressed blocks, content checksum): time ratio, best of 3.
# Usage: bench/lz4.sh [path/to/morvek] [size in MB, default 100]
set -eu
. "$(dirname "$0")/lib.sh"
MORVEK=${1:-${MORVEK_BIN:-build/release/morvek}}
MB=${2:-100}
command -v lz4 >/dev/null || { echo "needs lz4"; exit 0; }
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT

gen_text "$dir/big" "$MB"
size=$(wc -c < "$dir/big")
lz4 -q -c "$dir/big" > "$dir/big.lz4"

sys=$(best sh -c "lz4 -q -d -c '$dir/big.lz4' > /dev/null")
our=$(best sh -c "'$MORVEK' unlz4 -c '$dir/big.lz4' > /dev/null")
"$MORVEK" unlz4 -c "$dir/big.lz4" | cmp - "$dir/big"

awk -v s="$size" -v st="$sys" -v ot="$our" 'BEGIN {
  printf "input %.1f MB of text\n", s / 1e6
  printf "unlz4: system %.3fs  morvek %.3fs  ratio %.2fx (target <= 2x)\n", st, ot, ot / st
}'
