#!/bin/sh
# morvek patch against the system patch on the same job: 1,000 hunks spread
# over a 100,000-line file. Checks that both give the same text, then prints
# the time ratio (best of 5) and morvek's peak resident memory.
# Usage: bench/patch.sh [path/to/morvek]
set -eu
MORVEK=$(realpath "${1:-${MORVEK_BIN:-build/release/morvek}}")
command -v patch >/dev/null || { echo "needs patch"; exit 0; }
command -v diff >/dev/null || { echo "needs diff"; exit 0; }
[ -x /usr/bin/time ] || { echo "needs /usr/bin/time"; exit 0; }
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT

awk -v a="$dir/a" -v b="$dir/b" 'BEGIN {
  srand(5)
  for (i = 1; i <= 100000; i++) {
    line = "    value_" int(rand() * 1000000) " = compute(" i ");"
    print line > a
    print ((i % 100 == 50) ? "    changed_" i " = 1;" : line) > b
  }
}'
diff -u "$dir/a" "$dir/b" | sed '1s/.*/--- t/; 2s/.*/+++ t/' > "$dir/d" || true
cd "$dir"

best() {  # best wall time of five runs of "$@" on a fresh copy of a, in seconds
  b=""
  for i in 1 2 3 4 5; do
    cp "$dir/a" "$dir/t"
    t0=$(date +%s.%N); "$@" > /dev/null 2>&1 || true; t1=$(date +%s.%N)
    b=$(echo "$t0 $t1 $b" | awk '{ d = $2 - $1; if ($3 == "" || d < $3) print d; else print $3 }')
  done
  echo "$b"
}

cp "$dir/a" "$dir/t"; "$MORVEK" patch -s -p0 -i d >/dev/null 2>&1 || true
cmp -s "$dir/t" "$dir/b" || echo "morvek patch: result differs from the new file"
ours=$(best "$MORVEK" patch -s -p0 -i d)
theirs=$(best patch -s -p0 -i d)
cp "$dir/a" "$dir/t"
rss=$(/usr/bin/time -f %M "$MORVEK" patch -s -p0 -i d 2>&1 >/dev/null | tail -1)
echo "$ours $theirs $rss" | awk '{
  printf "1000 hunks, 100000 lines: morvek %.4fs  patch %.4fs  ratio %.2fx  peak RSS morvek %.1f MB\n",
    $1, $2, $1 / $2, $3 / 1024 }'
