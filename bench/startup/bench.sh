#!/bin/sh
# Applet start-up: N runs in a row of `gzip -c` on a 1 KiB file and of
# `grep -q` on it, against the system gzip and grep run the same way, and the
# peak resident memory of one applet run.
# Usage: bench/startup/bench.sh [path/to/morvek] [runs, default 2000]
set -eu
MORVEK=${1:-${MORVEK_BIN:-build/release/morvek}}
N=${2:-2000}
[ -x /usr/bin/time ] || { echo "needs /usr/bin/time"; exit 0; }
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
# The fixed input: 1024 bytes of one repeated line.
awk 'BEGIN { while (n < 1024) { printf "%s", substr("hello world, this is one line of text\n", 1, 1024 - n); n += 38 } }' > "$dir/k1"

loop() {  # loop CMD...: wall seconds for N runs
  t0=$(date +%s.%N)
  i=0
  while [ "$i" -lt "$N" ]; do "$@" < "$dir/k1" > /dev/null; i=$((i + 1)); done
  t1=$(date +%s.%N)
  echo "$t0 $t1" | awk '{ print $2 - $1 }'
}
best3() { b=""; for _ in 1 2 3; do t=$(loop "$@"); b=$(echo "$t ${b:-$t}" | awk '{ print ($1 < $2) ? $1 : $2 }'); done; echo "$b"; }
r() { awk -v n="$1" -v o="$2" -v p="$3" 'BEGIN { printf "%-22s morvek %.3fs  peer %.3fs  ratio %.2fx\n", n, o, p, o / p }'; }

echo "runs per loop: $N (best of 3 loops)"
r "gzip -c" "$(best3 "$MORVEK" gzip -c)" "$(best3 gzip -c)"
r "grep -q hello" "$(best3 "$MORVEK" grep -q hello)" "$(best3 grep -q hello)"
echo "peak RSS of one run: morvek gzip -c $(/usr/bin/time -f %M "$MORVEK" gzip -c < "$dir/k1" 2>&1 >/dev/null | tail -1) KB, gzip -c $(/usr/bin/time -f %M gzip -c < "$dir/k1" 2>&1 >/dev/null | tail -1) KB"
