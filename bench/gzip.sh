#!/bin/sh
# morvek gzip -6 and gunzip on 100 MiB of text against libdeflate-gzip
# (target: at most 1.0x) and the system gzip, in one run: each ratio is the
# median of paired runs taken in turn (ours, peer, ours, peer ...), so a
# machine whose speed drifts during the run weighs on both sides alike. Also
# the peak resident memory, the compressed-size ratio, and the golden hashes
# of our compressed outputs (the bytes must not change).
# Usage: bench/gzip.sh [path/to/morvek] [size in MiB, default 100] [pairs, default 7]
set -eu
. "$(dirname "$0")/lib.sh"
MORVEK=${1:-${MORVEK_BIN:-build/release/morvek}}
MIB=${2:-100}
PAIRS=${3:-7}
command -v gzip >/dev/null || { echo "needs gzip"; exit 0; }
[ -x /usr/bin/time ] || { echo "needs /usr/bin/time"; exit 0; }
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT

# wall SCRIPT: seconds of one run of the shell script, output to /dev/null.
wall() {
  t0=$(date +%s.%N)
  sh -c "$1" > /dev/null
  t1=$(date +%s.%N)
  echo "$t0 $t1" | awk '{ print $2 - $1 }'
}

# paired NAME OURS PEER TARGET: median of PAIRS ratios ours / peer, each pair
# run back to back, and the median times of both sides.
paired() {
  rs="" os="" ps=""
  i=0
  while [ "$i" -lt "$PAIRS" ]; do
    o=$(wall "$2")
    p=$(wall "$3")
    rs="$rs $(echo "$o $p" | awk '{ print $1 / $2 }')"
    os="$os $o"
    ps="$ps $p"
    i=$((i + 1))
  done
  med() { echo $1 | tr ' ' '\n' | sort -g | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
  mn() { echo $1 | tr ' ' '\n' | sort -g | head -1; }
  mx() { echo $1 | tr ' ' '\n' | sort -g | tail -1; }
  awk -v n="$1" -v o="$(med "$os")" -v p="$(med "$ps")" -v r="$(med "$rs")" -v lo="$(mn "$rs")" -v hi="$(mx "$rs")" \
      -v t="$4" -v k="$PAIRS" 'BEGIN {
    printf "%-40s morvek %.3fs  peer %.3fs  ratio %.2fx (%.2f-%.2f, %d pairs; target <= %s)\n", n, o, p, r, lo, hi, k, t }'
}

gen_text "$dir/src" $(((MIB * 1048576 + 999999) / 1000000))
head -c $((MIB * 1048576)) "$dir/src" > "$dir/big"
rm -f "$dir/src"
size=$(wc -c < "$dir/big")
gzip -6 -c "$dir/big" > "$dir/big.gz"
"$MORVEK" gzip -6 -c "$dir/big" > "$dir/our.gz"
"$MORVEK" gunzip -c "$dir/our.gz" | cmp - "$dir/big"
"$MORVEK" gunzip -c "$dir/big.gz" | cmp - "$dir/big"
printf 'input %d MiB of text\n' "$MIB"

if command -v libdeflate-gzip >/dev/null; then
  paired "gzip -6 (vs libdeflate-gzip -6)" "'$MORVEK' gzip -6 -c '$dir/big'" "libdeflate-gzip -6 -c '$dir/big'" 1.0x
  paired "gunzip ours (vs libdeflate-gzip -d)" "'$MORVEK' gunzip -c '$dir/our.gz'" \
    "libdeflate-gzip -d -c '$dir/our.gz'" 1.0x
  paired "gunzip gzip's (vs libdeflate-gzip -d)" "'$MORVEK' gunzip -c '$dir/big.gz'" \
    "libdeflate-gzip -d -c '$dir/big.gz'" 1.0x
else
  echo "needs libdeflate-gzip (Debian package libdeflate-tools) for the 1.0x figures"
fi
paired "gzip -6 (vs gzip -6)" "'$MORVEK' gzip -6 -c '$dir/big'" "gzip -6 -c '$dir/big'" 2x
paired "gunzip gzip's (vs gzip -d)" "'$MORVEK' gunzip -c '$dir/big.gz'" "gzip -d -c '$dir/big.gz'" 1.5x

un_rss=$(peak_kb "$MORVEK" gunzip -c "$dir/big.gz")
z_rss=$(peak_kb "$MORVEK" gzip -6 -c "$dir/big")
gzip -6 -c "$dir/big" > "$dir/sys.gz"
awk -v s="$size" -v r="$un_rss" -v zr="$z_rss" -v ss="$(wc -c < "$dir/sys.gz")" -v os="$(wc -c < "$dir/our.gz")" 'BEGIN {
  printf "peak RSS: gunzip %d KB, gzip -6 %d KB (%.2f x input)\n", r, zr, zr * 1024 / s
  printf "gzip -6 output: system %d bytes  morvek %d bytes  size ratio %.3f\n", ss, os, os / ss
}'

# The compressed bytes are pinned: the golden hashes of bench/deflate.
if command -v python3 >/dev/null; then
  . "$(dirname "$0")/deflate/common.sh"
  CORPUS_PY="$(dirname "$0")/deflate/corpus.py"
  golden_check "$(dirname "$0")/deflate/golden.txt" || true
fi
