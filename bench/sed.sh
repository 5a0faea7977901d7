#!/bin/sh
# morvek sed against the system sed over a 200 MB text file: s/x/y/g (the
# target is 3x), a regex substitution, and a delete by address. Prints the
# time ratio (best of 3) and morvek's peak resident memory, which must stay
# bounded by the longest line, not the input size.
# Usage: bench/sed.sh [path/to/morvek]
set -eu
. "$(dirname "$0")/lib.sh"
MORVEK=${1:-${MORVEK_BIN:-build/release/morvek}}
command -v sed >/dev/null || { echo "needs sed"; exit 0; }
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT

# Text lines of about 60 bytes with an "x" in roughly every other line.
awk 'BEGIN {
  srand(11)
  split("alpha beta gamma delta exit axis mixer zone quartz yellow", w, " ")
  while (size < 200 * 1024 * 1024) {
    line = ""
    for (k = 0; k < 8; k++) line = line w[1 + int(rand() * 10)] " "
    print line
    size += length(line) + 1
  }
}' > "$dir/big.txt"

best_io() { best sh -c 'out=$1; shift; "$@" < "$0" > "$out" || true' "$dir/big.txt" "$dir/out" "$@"; }

run_case() {  # label, then the sed arguments
  label=$1; shift
  ours=$(LC_ALL=C best_io "$MORVEK" sed "$@")
  peer=$(LC_ALL=C best_io sed "$@")
  a=$(LC_ALL=C "$MORVEK" sed "$@" < "$dir/big.txt" | cksum)
  b=$(LC_ALL=C sed "$@" < "$dir/big.txt" | cksum)
  same=yes; [ "$a" = "$b" ] || same=NO
  rss=""
  if [ -x /usr/bin/time ]; then
    rss=$(/usr/bin/time -f %M "$MORVEK" sed "$@" < "$dir/big.txt" 2>&1 > /dev/null | tail -1)
    rss=", morvek peak ${rss} KiB"
  fi
  echo "$label: morvek ${ours}s, sed ${peer}s, ratio $(echo "$ours $peer" | awk '{ printf "%.2f", $1 / $2 }')$rss, same output: $same"
}

cat "$dir/big.txt" > /dev/null
run_case "s/x/y/g" 's/x/y/g'
run_case "s/regex/&/g" -E 's/(al|ga)[a-z]+/<&>/g'
run_case "/zone/d" '/zone/d'

# One line of 50 MB and one of 100 MB: s///g must stay linear in the line
# length (the 100 MB time at most twice the 50 MB one) and within 3x sed.
awk 'BEGIN { srand(3); split("alpha beta gamma delta a1 bb", w, " ")
  for (n = 0; n < 100000000;) { s = w[1 + int(rand() * 6)] " "; printf "%s", s; n += length(s) } print "" }' > "$dir/line100"
head -c 50000000 "$dir/line100" > "$dir/line50"; echo >> "$dir/line50"
for f in line50 line100; do
  for script in 's/a/X/g' 's/a./X/g'; do
    ours=$(LC_ALL=C best sh -c '"$@" > "$0" || true' "$dir/out" "$MORVEK" sed "$script" "$dir/$f")
    peer=$(LC_ALL=C best sh -c '"$@" > "$0" || true' "$dir/out" sed "$script" "$dir/$f")
    echo "$f sed $script: morvek ${ours}s, sed ${peer}s, ratio $(echo "$ours $peer" | awk '{ printf "%.2f", $1 / $2 }')"
  done
done
