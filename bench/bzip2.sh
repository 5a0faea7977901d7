#!/bin/sh
# morvek bunzip2 and bzip2 -9 against the system bzip2 on the same text file
# (time ratios, best of 3, and the compressed-size difference), then the worst
# case for rotation sorting: one repeated 5-byte pattern at 10 and 20 MB, whose
# time ratio shows whether the sort stays near-linear.
# Usage: bench/bzip2.sh [path/to/morvek] [size in MB, default 50]
set -eu
. "$(dirname "$0")/lib.sh"
MORVEK=${1:-${MORVEK_BIN:-build/release/morvek}}
MB=${2:-50}
command -v bzip2 >/dev/null || { echo "needs bzip2"; exit 0; }
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT

gen_text "$dir/big" "$MB"
size=$(wc -c < "$dir/big")
bzip2 -9 -c "$dir/big" > "$dir/big.bz2"


sys_un=$(best sh -c "bzip2 -d -c '$dir/big.bz2' > /dev/null")
our_un=$(best sh -c "'$MORVEK' bunzip2 -c '$dir/big.bz2' > /dev/null")
"$MORVEK" bunzip2 -c "$dir/big.bz2" | cmp - "$dir/big"

sys_z=$(best sh -c "bzip2 -9 -c '$dir/big' > '$dir/sys.bz2'")
our_z=$(best sh -c "'$MORVEK' bzip2 -9 -c '$dir/big' > '$dir/our.bz2'")
sys_size=$(wc -c < "$dir/sys.bz2")
our_size=$(wc -c < "$dir/our.bz2")
bzip2 -d -c "$dir/our.bz2" | cmp - "$dir/big"

awk 'BEGIN { while (n < 4000000) { printf "abcde"; n++ } }' > "$dir/pat20"
head -c 10000000 "$dir/pat20" > "$dir/pat10"
our_p10=$(best sh -c "'$MORVEK' bzip2 -9 -c '$dir/pat10' > /dev/null")
our_p20=$(best sh -c "'$MORVEK' bzip2 -9 -c '$dir/pat20' > '$dir/pat20.bz2'")
sys_p20=$(best sh -c "bzip2 -9 -c '$dir/pat20' > /dev/null")
bzip2 -d -c "$dir/pat20.bz2" | cmp - "$dir/pat20"

awk -v s="$size" -v su="$sys_un" -v ou="$our_un" -v sz="$sys_z" -v oz="$our_z" -v ss="$sys_size" -v os="$our_size" \
    -v p10="$our_p10" -v p20="$our_p20" -v sp="$sys_p20" 'BEGIN {
  printf "input %.1f MB of text\n", s / 1e6
  printf "bunzip2:  system %.3fs  morvek %.3fs  ratio %.2fx (target <= 1.5x)\n", su, ou, ou / su
  printf "bzip2 -9: system %.3fs  morvek %.3fs  ratio %.2fx\n", sz, oz, oz / sz
  printf "bzip2 -9 output: system %d bytes  morvek %d bytes  size difference %+.3f%% (target within 2%%)\n", ss, os, (os - ss) * 100 / ss
  printf "5-byte pattern: morvek 10 MB %.3fs, 20 MB %.3fs (x%.2f for twice the size; system 20 MB %.3fs)\n", p10, p20, p20 / p10, sp
}'
