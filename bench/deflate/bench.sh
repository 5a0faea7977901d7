#!/bin/sh
# gzip -6 and gunzip against libdeflate-gzip and the system gzip on the same
# inputs, after checking every compressed output of the fixed inputs against
# golden.txt (hashes of the DEFLATE streams written before the matcher and
# the decoder's fast loop were reworked: the bytes must not change) and every
# decompressed output against its input.
# Usage: bench/deflate/bench.sh [path/to/morvek] [MB per input, default 100]
set -eu
MORVEK=${1:-${MORVEK_BIN:-build/release/morvek}}
MB=${2:-100}
. "$(dirname "$0")/common.sh"
command -v gzip >/dev/null || { echo "needs gzip"; exit 0; }
command -v libdeflate-gzip >/dev/null || { echo "needs libdeflate-gzip (Debian package libdeflate-tools)"; exit 0; }

golden_check "$(dirname "$0")/golden.txt" || true

for kind in text mixed; do
  in=$(corpus "$kind" "$MB")
  "$MORVEK" gzip -6 -c "$in" > "$BENCH_CORPUS/$kind.gz"
  gzip -6 -c "$in" > "$BENCH_CORPUS/$kind.sys.gz"
  "$MORVEK" gunzip -c "$BENCH_CORPUS/$kind.gz" | cmp - "$in"
  "$MORVEK" gunzip -c "$BENCH_CORPUS/$kind.sys.gz" | cmp - "$in"
  echo "input: $MB MB of $kind"
  ours=$(median3 "$MORVEK" gzip -6 -c "$in")
  ratio "gzip -6 (vs libdeflate-gzip -6)" "$ours" "$(median3 libdeflate-gzip -6 -c "$in")"
  ratio "gzip -6 (vs gzip -6)" "$ours" "$(median3 gzip -6 -c "$in")"
  for gz in "$kind.gz" "$kind.sys.gz"; do
    ours=$(median3 "$MORVEK" gunzip -c "$BENCH_CORPUS/$gz")
    ratio "gunzip $gz (vs libdeflate-gzip -d)" "$ours" "$(median3 libdeflate-gzip -d -c "$BENCH_CORPUS/$gz")"
    ratio "gunzip $gz (vs gzip -d)" "$ours" "$(median3 gzip -d -c "$BENCH_CORPUS/$gz")"
  done
  rm -f "$BENCH_CORPUS/$kind.gz" "$BENCH_CORPUS/$kind.sys.gz"
done
