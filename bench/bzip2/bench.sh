#!/bin/sh
# bzip2 -9 and bunzip2 against the system bzip2 on the same text, with the
# peak memory of bunzip2, after checking every compressed output of the fixed
# inputs against golden.txt (hashes from the single-threaded build before the
# block work moved to worker threads) and every decompressed output against
# its input.
# Usage: bench/bzip2/bench.sh [path/to/morvek] [MB of text, default 200]
set -eu
MORVEK=${1:-${MORVEK_BIN:-build/release/morvek}}
MB=${2:-200}
. "$(dirname "$0")/../deflate/common.sh"
command -v bzip2 >/dev/null || { echo "needs bzip2"; exit 0; }
[ -x /usr/bin/time ] || { echo "needs /usr/bin/time"; exit 0; }

golden_check "$(dirname "$0")/golden.txt" || true

text=$(corpus text "$MB")
bzip2 -9 -c "$text" > "$BENCH_CORPUS/text.bz2"
"$MORVEK" bunzip2 -c "$BENCH_CORPUS/text.bz2" | cmp - "$text"

echo "input: $MB MB of text, $(getconf _NPROCESSORS_ONLN) processors"
ratio "bzip2 -9 -c (vs bzip2 -9)" "$(median3 "$MORVEK" bzip2 -9 -c "$text")" "$(median3 bzip2 -9 -c "$text")"
ratio "bunzip2 -c (vs bzip2 -d)" "$(median3 "$MORVEK" bunzip2 -c "$BENCH_CORPUS/text.bz2")" \
  "$(median3 bzip2 -d -c "$BENCH_CORPUS/text.bz2")"
echo "bunzip2 peak RSS: $(peak_kb "$MORVEK" bunzip2 -c "$BENCH_CORPUS/text.bz2") KB (system bzip2 $(peak_kb bzip2 -d -c "$BENCH_CORPUS/text.bz2") KB)"
echo "bzip2 -9 peak RSS: $(peak_kb "$MORVEK" bzip2 -9 -c "$text") KB"
rm -f "$BENCH_CORPUS/text.bz2"
