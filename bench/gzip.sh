#!/bin/sh
# morvek gunzip and gzip -6 against the system gzip on the same text file:
# time ratios (best of 3), peak resident memory, and the compressed-size ratio.
# Usage: bench/gzip.sh [path/to/morvek] [size in MB, default 100]
set -eu
. "$(dirname "$0")/lib.sh"
MORVEK=${1:-${MORVEK_BIN:-build/release/morvek}}
MB=${2:-100}
command -v gzip >/dev/null || { echo "needs gzip"; exit 0; }
[ -x /usr/bin/time ] || { echo "needs /usr/bin/time"; exit 0; }
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT

gen_text "$dir/big" "$MB"
size=$(wc -c < "$dir/big")
gzip -6 -c "$dir/big" > "$dir/big.gz"

sys_un=$(best sh -c "gunzip -c '$dir/big.gz' > /dev/null")
our_un=$(best sh -c "'$MORVEK' gunzip -c '$dir/big.gz' > /dev/null")
un_rss=$(peak_kb "$MORVEK" gunzip -c "$dir/big.gz")
head -c $((size / 4)) "$dir/big" | gzip -6 > "$dir/quarter.gz"
un_rss_q=$(peak_kb "$MORVEK" gunzip -c "$dir/quarter.gz")

sys_z=$(best sh -c "gzip -6 -c '$dir/big' > '$dir/sys.gz'")
our_z=$(best sh -c "'$MORVEK' gzip -6 -c '$dir/big' > '$dir/our.gz'")
z_rss=$(peak_kb "$MORVEK" gzip -6 -c "$dir/big")
sys_size=$(wc -c < "$dir/sys.gz")
our_size=$(wc -c < "$dir/our.gz")
"$MORVEK" gunzip -c "$dir/our.gz" | cmp - "$dir/big"

awk -v s="$size" -v su="$sys_un" -v ou="$our_un" -v r="$un_rss" -v rq="$un_rss_q" \
    -v sz="$sys_z" -v oz="$our_z" -v zr="$z_rss" -v ss="$sys_size" -v os="$our_size" 'BEGIN {
  printf "input %.1f MB of text\n", s / 1e6
  printf "gunzip:  system %.3fs  morvek %.3fs  ratio %.2fx (target <= 1.5x)  peak RSS %d KB (%d KB at a quarter of the size)\n", su, ou, ou / su, r, rq
  printf "gzip -6: system %.3fs  morvek %.3fs  ratio %.2fx (target <= 2x)  peak RSS %d KB (%.2f x input)\n", sz, oz, oz / sz, zr, zr * 1024 / s
  printf "gzip -6 output: system %d bytes  morvek %d bytes  size ratio %.3f\n", ss, os, os / ss
}'
