#!/bin/sh
# morvek unxz against the system xz -d -T1 on the same text file (.xz made by
# the system at its default level), and unlzma on the .lzma form: time ratios,
# best of 3. Usage: bench/xz.sh [path/to/morvek] [size in MB, default 100]
set -eu
. "$(dirname "$0")/lib.sh"
MORVEK=${1:-${MORVEK_BIN:-build/release/morvek}}
MB=${2:-100}
command -v xz >/dev/null || { echo "needs xz"; exit 0; }
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT

gen_text "$dir/big" "$MB"
size=$(wc -c < "$dir/big")
xz -T0 -c "$dir/big" > "$dir/big.xz"
xz --format=lzma -c "$dir/big" > "$dir/big.lzma"

sys_xz=$(best sh -c "xz -d -T1 -c '$dir/big.xz' > /dev/null")
our_xz=$(best sh -c "'$MORVEK' unxz -c '$dir/big.xz' > /dev/null")
"$MORVEK" unxz -c "$dir/big.xz" | cmp - "$dir/big"
sys_lz=$(best sh -c "xz --format=lzma -d -c '$dir/big.lzma' > /dev/null")
our_lz=$(best sh -c "'$MORVEK' unlzma -c '$dir/big.lzma' > /dev/null")
"$MORVEK" unlzma -c "$dir/big.lzma" | cmp - "$dir/big"

awk -v s="$size" -v sx="$sys_xz" -v ox="$our_xz" -v sl="$sys_lz" -v ol="$our_lz" 'BEGIN {
  printf "input %.1f MB of text\n", s / 1e6
  printf "unxz:   system %.3fs  morvek %.3fs  ratio %.2fx (target <= 1.5x)\n", sx, ox, ox / sx
  printf "unlzma: system %.3fs  morvek %.3fs  ratio %.2fx\n", sl, ol, ol / sl
}'
