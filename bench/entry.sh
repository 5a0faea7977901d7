#!/bin/sh
# Start-up cost before an applet: `morvek gzip -c` on empty input against
# /bin/true, each started N times in a row. Prints the mean time per run and
# the ratio; the difference is what start-up and the applet add to a bare exec.
# Usage: bench/entry.sh [path/to/morvek] [runs]
set -eu
MORVEK=${1:-${MORVEK_BIN:-build/release/morvek}}
N=${2:-500}
[ -x "$MORVEK" ] || { echo "no program at $MORVEK"; exit 0; }

now_ns() { date +%s%N; }

time_loop() {  # command... -> total ns for N runs
  start=$(now_ns)
  i=0
  while [ "$i" -lt "$N" ]; do
    "$@" </dev/null >/dev/null
    i=$((i + 1))
  done
  echo $(($(now_ns) - start))
}

best() {  # best of 3 loops
  b=
  for _ in 1 2 3; do
    t=$(time_loop "$@")
    if [ -z "$b" ] || [ "$t" -lt "$b" ]; then b=$t; fi
  done
  echo "$b"
}

peer=$(best /bin/true)
ours=$(best "$MORVEK" gzip -c)
awk -v p="$peer" -v o="$ours" -v n="$N" 'BEGIN {
  printf "runs per loop: %d (best of 3)\n", n
  printf "/bin/true:          %.3f ms per run\n", p / n / 1e6
  printf "morvek gzip -c:     %.3f ms per run\n", o / n / 1e6
  printf "difference:         %.3f ms per run\n", (o - p) / n / 1e6
  printf "ratio:              %.2f\n", o / p
}'
