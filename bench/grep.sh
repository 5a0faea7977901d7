#!/bin/sh
# morvek grep against the system grep over a 200 MB text file: a literal
# pattern, the same with -F, -c, -i, and a regular expression with a literal
# inside, one without any. Prints the time ratio (best of 3) for each; the regex ratio is for
# the record, the literal and -F ratios have a target of 2x.
# Usage: bench/grep.sh [path/to/morvek]
set -eu
. "$(dirname "$0")/lib.sh"
MORVEK=${1:-${MORVEK_BIN:-build/release/morvek}}
command -v grep >/dev/null || { echo "needs grep"; exit 0; }
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT

# Log-like lines, about 70 bytes each; "needle" on one line in about 2000.
awk 'BEGIN {
  srand(7)
  while (size < 200 * 1024 * 1024) {
    line = sprintf("2026-12-19 %02d:%02d:%02d host%03d svc[%d]: request %d took %d ms status %d",
                   int(rand() * 24), int(rand() * 60), int(rand() * 60), int(rand() * 200),
                   int(rand() * 9000), int(rand() * 1000000), int(rand() * 900), 200 + int(rand() * 4) * 100)
    if (rand() < 0.0005) line = line " needle found"
    print line
    size += length(line) + 1
  }
}' > "$dir/big.txt"

# Output goes to a file: the system grep stops at the first match when it
# sees its output is /dev/null.
best_out() { best sh -c '"$@" > "$0" || true' "$dir/out" "$@"; }

run_case() {  # label, then the grep arguments
  label=$1; shift
  ours=$(LC_ALL=C best_out "$MORVEK" grep --color=never "$@" "$dir/big.txt")
  peer=$(LC_ALL=C best_out grep --color=never "$@" "$dir/big.txt")
  a=$(LC_ALL=C "$MORVEK" grep --color=never "$@" "$dir/big.txt" | cksum)
  b=$(LC_ALL=C grep --color=never "$@" "$dir/big.txt" | cksum)
  same=yes; [ "$a" = "$b" ] || same=NO
  echo "$label: morvek ${ours}s, grep ${peer}s, ratio $(echo "$ours $peer" | awk '{ printf "%.2f", $1 / $2 }'), same output: $same"
}

cat "$dir/big.txt" > /dev/null
run_case "literal" needle
run_case "fixed (-F)" -F needle
run_case "count (-c)" -c needle
run_case "ignore case (-i)" -i NEEDLE
run_case "regex (literal inside)" -E 'status [45]00 needle'
run_case "regex (partial literal)" -E 'took [0-9]{3} ms status 5'
run_case "regex (no literal)" -E '[qz][0-9]'
run_case "invert count (-vc)" -vc needle
run_case "word (-w)" -w needle

# One line of 50 MB and one of 100 MB: -o and --color must stay linear in the
# line length (the 100 MB time at most twice the 50 MB one) and within 3x grep.
awk 'BEGIN { srand(3); split("alpha beta gamma delta a1 bb", w, " ")
  for (n = 0; n < 100000000;) { s = w[1 + int(rand() * 6)] " "; printf "%s", s; n += length(s) } print "" }' > "$dir/line100"
head -c 50000000 "$dir/line100" > "$dir/line50"; echo >> "$dir/line50"
for f in line50 line100; do
  for args in "-o alpha" "-o a" "--color=always a"; do
    ours=$(LC_ALL=C best sh -c '"$@" > "$0" || true' "$dir/out" "$MORVEK" grep $args "$dir/$f")
    peer=$(LC_ALL=C best sh -c '"$@" > "$0" || true' "$dir/out" grep $args "$dir/$f")
    echo "$f grep $args: morvek ${ours}s, grep ${peer}s, ratio $(echo "$ours $peer" | awk '{ printf "%.2f", $1 / $2 }')"
  done
done

# Many patterns: 20,000 fixed strings (the count and morvek's peak memory,
# which must stay under 50 MB) and 100 patterns over the 200 MB text (no
# slower than grep).
awk 'BEGIN { srand(5); for (i = 0; i < 20000; i++) { w = ""; n = 3 + int(rand() * 9)
  for (k = 0; k < n; k++) w = w substr("abcdefghijklmnopqrstuvwxyz_", 1 + int(rand() * 27), 1); print w } }' > "$dir/p20k"
head -n 100 "$dir/p20k" > "$dir/p100"
head -c 5000000 "$dir/big.txt" > "$dir/small.txt"
a=$(LC_ALL=C "$MORVEK" grep -c -F -f "$dir/p20k" "$dir/small.txt"); b=$(LC_ALL=C grep -c -F -f "$dir/p20k" "$dir/small.txt")
rss=$(LC_ALL=C peak_kb "$MORVEK" grep -c -F -f "$dir/p20k" "$dir/small.txt")
echo "20000 -F patterns: morvek count $a, grep count $b, morvek peak ${rss} KiB"
run_case "100 patterns (-F)" -F -f "$dir/p100"
run_case "100 patterns" -f "$dir/p100"
