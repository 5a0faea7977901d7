#!/bin/sh
# morvek diff against the system diff on the same pairs: two 20,000-line files
# with 200 scattered changes, and two 100,000-line files (the line limit) with
# a few changes. Prints the time ratio (best of 5) and morvek's peak resident
# memory for each pair.
# Usage: bench/diff.sh [path/to/morvek]
set -eu
MORVEK=${1:-${MORVEK_BIN:-build/release/morvek}}
command -v diff >/dev/null || { echo "needs diff"; exit 0; }
[ -x /usr/bin/time ] || { echo "needs /usr/bin/time"; exit 0; }
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT

# Source-like lines: mostly distinct, some repeated ("}", blank lines).
make_pair() {  # lines changes seed -> $dir/a $dir/b
  awk -v n="$1" -v changes="$2" -v seed="$3" -v a="$dir/a" -v b="$dir/b" 'BEGIN {
    srand(seed)
    for (i = 1; i <= n; i++) {
      r = rand()
      if (r < 0.08) line = "}"
      else if (r < 0.14) line = ""
      else line = "    value_" int(rand() * 1000000) " = compute(" i ", " int(rand() * 100) ");"
      print line > a
      text[i] = line
    }
    # One change per stretch of n/changes lines: half replacements, a
    # quarter insertions, a quarter deletions, so b keeps n lines.
    stretch = int(n / changes)
    for (c = 0; c < changes; c++) kind[c * stretch + 1 + int(rand() * (stretch - 1))] = c % 4
    for (i = 1; i <= n; i++) {
      if (!(i in kind) || kind[i] == 0 || kind[i] == 2) {
        print ((i in kind) ? "    changed_" i " = 1;" : text[i]) > b
        continue
      }
      if (kind[i] == 1) { print text[i] > b; print "    added_" i "();" > b }
      # kind 3: the line is deleted
    }
  }'
}

best() {  # best wall time of five runs of "$@", in seconds
  b=""
  for i in 1 2 3 4 5; do
    t0=$(date +%s.%N); "$@" > /dev/null || true; t1=$(date +%s.%N)
    b=$(echo "$t0 $t1 $b" | awk '{ d = $2 - $1; if ($3 == "" || d < $3) print d; else print $3 }')
  done
  echo "$b"
}

run_case() {  # label lines changes seed
  make_pair "$2" "$3" "$4"
  "$MORVEK" diff "$dir/a" "$dir/b" > "$dir/ours" || true
  diff "$dir/a" "$dir/b" > "$dir/theirs" || true
  # Both outputs must turn a into b.
  patch -s -o "$dir/out" "$dir/a" "$dir/ours" && cmp -s "$dir/out" "$dir/b" || echo "$1: morvek diff output does not apply"
  ours=$(best "$MORVEK" diff "$dir/a" "$dir/b")
  theirs=$(best diff "$dir/a" "$dir/b")
  rss=$(/usr/bin/time -f %M "$MORVEK" diff "$dir/a" "$dir/b" 2>&1 >/dev/null | tail -1)
  rss_sys=$(/usr/bin/time -f %M diff "$dir/a" "$dir/b" 2>&1 >/dev/null | tail -1)
  echo "$ours $theirs $rss $rss_sys" | awk -v label="$1" '{
    printf "%s: morvek %.4fs  diff %.4fs  ratio %.2fx  peak RSS morvek %.1f MB, diff %.1f MB\n",
      label, $1, $2, $1 / $2, $3 / 1024, $4 / 1024 }'
}

run_case "20000 lines, 200 changes" 20000 200 1
run_case "100000 lines, 12 changes" 100000 12 2
run_case "100000 lines, 200 changes" 100000 200 3
