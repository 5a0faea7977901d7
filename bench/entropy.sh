#!/bin/sh
# morvek entropy --no-iid on 1,000,000 bytes (bitstring pass included) for
# three shapes: random bytes, a short period (`yes abcdefgh`) and a 500 KB
# random block written twice. The last two make naive t-tuple and
# repeated-substring searches quadratic. There is no peer: each time is shown
# as a share of the 15 s budget.
# Usage: bench/entropy.sh [path/to/morvek]
set -eu
. "$(dirname "$0")/lib.sh"
MORVEK=${1:-${MORVEK_BIN:-build/release/morvek}}
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT

head -c 1000000 /dev/urandom > "$dir/random"
yes abcdefgh | head -c 1000000 > "$dir/period" || true
head -c 500000 /dev/urandom > "$dir/half"
cat "$dir/half" "$dir/half" > "$dir/twice"

for shape in random period twice; do
  t=$(best sh -c "'$MORVEK' entropy --no-iid '$dir/$shape' > '$dir/out'")
  grep -q "SUMMARY" "$dir/out"
  awk -v s="$shape" -v t="$t" 'BEGIN { printf "%-7s 1000000 bytes --no-iid: %.2fs  ratio %.2fx of the 15 s budget (target well under 1)\n", s, t, t / 15 }'
done
