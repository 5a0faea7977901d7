#!/bin/sh
# morvek parallel against the system parallel: 1000 jobs of `true` on 8
# slots, where the scheduler's own cost dominates (target: at most a third of
# the peer's time), and a 200 MB stream through --pipe with its peak memory.
# Usage: bench/parallel.sh [path/to/morvek]
set -eu
. "$(dirname "$0")/lib.sh"
MORVEK=${1:-${MORVEK_BIN:-build/release/morvek}}
command -v parallel >/dev/null || { echo "needs parallel"; exit 0; }
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
seq 1000 > "$dir/seq"

ours=$(best sh -c '"$0" parallel -j8 true < "$1"' "$MORVEK" "$dir/seq")
peer=$(best sh -c 'parallel --will-cite -j8 true < "$0"' "$dir/seq")
echo "1000 x true, -j8: morvek ${ours}s, parallel ${peer}s, ratio $(echo "$ours $peer" | awk '{ printf "%.2f", $1 / $2 }') (target <= 0.33)"

yes 012345678 | head -c 200000000 > "$dir/big"
ours=$(best sh -c '"$0" parallel --pipe --block 1M wc -l < "$1" > /dev/null' "$MORVEK" "$dir/big")
peer=$(best sh -c 'parallel --will-cite --pipe --block 1M wc -l < "$0" > /dev/null' "$dir/big")
kb=$(peak_kb sh -c 'exec "$0" parallel --pipe --block 1M wc -l < "$1"' "$MORVEK" "$dir/big")
echo "200 MB --pipe --block 1M wc -l: morvek ${ours}s (peak ${kb} KB), parallel ${peer}s, ratio $(echo "$ours $peer" | awk '{ printf "%.2f", $1 / $2 }')"
