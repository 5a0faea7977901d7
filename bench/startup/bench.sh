#!/bin/sh
# Applet start-up: N runs in a row of `gzip -c` on a 1 KiB file and of
# `grep -q` on it, against the system gzip and grep run the same way (all
# from copies in one folder), and the peak resident memory of one applet run.
# Usage: [ROUNDS=5] bench/startup/bench.sh [path/to/morvek] [runs, default 2000]
# Prints the paired loops' ratios, then the same runs interleaved one by one.
set -eu
MORVEK=${1:-${MORVEK_BIN:-build/release/morvek}}
N=${2:-2000}
[ -x /usr/bin/time ] || { echo "needs /usr/bin/time"; exit 0; }
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
# Every program runs from a copy made the same way in this folder: how a
# program file came into the page cache (as the linker wrote it, copied,
# read back from disk) moves a short run by a few per cent; a file just
# linked starts 3-4% slower than a copy of it.
cp "$MORVEK" "$dir/morvek"
cp "$(command -v gzip)" "$dir/gzip"
cp "$(command -v grep)" "$dir/grep"
MORVEK=$dir/morvek
# The fixed input: 1024 bytes of one repeated line.
awk 'BEGIN { while (n < 1024) { printf "%s", substr("hello world, this is one line of text\n", 1, 1024 - n); n += 38 } }' > "$dir/k1"

loop() {  # loop CMD...: wall seconds for N runs
  t0=$(date +%s.%N)
  i=0
  while [ "$i" -lt "$N" ]; do "$@" < "$dir/k1" > /dev/null; i=$((i + 1)); done
  t1=$(date +%s.%N)
  echo "$t0 $t1" | awk '{ print $2 - $1 }'
}
# Paired rounds: each round times a loop of the program and a loop of the
# peer back to back (the order alternating), so load from other work falls
# on both; the ratio printed is the median of the rounds' ratios.
ROUNDS=${ROUNDS:-5}
paired() {  # paired NAME PEER-CMD -- MORVEK-ARGS: median ratio, min-max, times
  name=$1; peer=$2; shift 2
  k=0; rs=""
  while [ "$k" -lt "$ROUNDS" ]; do
    if [ $((k % 2)) -eq 0 ]; then o=$(loop "$MORVEK" "$@"); p=$(loop $peer); else p=$(loop $peer); o=$(loop "$MORVEK" "$@"); fi
    rs="$rs $(echo "$o $p" | awk '{ printf "%.4f:%.3f:%.3f", $1 / $2, $1, $2 }')"
    k=$((k + 1))
  done
  echo "$rs" | tr ' ' '\n' | grep . | sort -t: -k1,1n | awk -F: -v n="$name" '
    { r[NR] = $1; o[NR] = $2; p[NR] = $3 }
    END { m = int((NR + 1) / 2); printf "%-22s median ratio %.2fx (%.2f-%.2f), median round: morvek %.3fs peer %.3fs\n", n, r[m], r[1], r[NR], o[m], p[m] }'
}

echo "runs per loop: $N, $ROUNDS paired rounds; load: $(cut -d' ' -f1-3 /proc/loadavg)"
paired "gzip -c" "$dir/gzip -c" gzip -c
paired "grep -q hello" "$dir/grep -q hello" grep -q hello
# The same runs interleaved one by one (ours, the peer's, the order swapped
# every other run), each command's median per run: load that changes over a
# loop of seconds falls on both alike.
if command -v cc >/dev/null; then
  cc -O2 -o "$dir/interleave" "$(dirname "$0")/interleave.c"
  interleaved() {  # interleaved NAME PEER-CMD -- MORVEK-ARGS
    name=$1; peer=$2; shift 2
    # The peer by its full path (a search along PATH would add failed
    # starts to the peer's runs only).
    # shellcheck disable=SC2086
    "$dir/interleave" "$N" "$dir/k1" -- "$MORVEK" "$@" -- $peer | awk -v n="$name" '
      { printf "%-22s interleaved: ratio %.2fx, median run: morvek %.1f us peer %.1f us\n", n, $3, $1, $2 }'
  }
  interleaved "gzip -c" "$dir/gzip -c" gzip -c
  interleaved "grep -q hello" "$dir/grep -q hello" grep -q hello
else
  echo "interleaved runs: needs cc"
fi
echo "peak RSS of one run: morvek gzip -c $(/usr/bin/time -f %M "$MORVEK" gzip -c < "$dir/k1" 2>&1 >/dev/null | tail -1) KB, morvek grep -q $(/usr/bin/time -f %M "$MORVEK" grep -q hello < "$dir/k1" 2>&1 >/dev/null | tail -1) KB, gzip -c $(/usr/bin/time -f %M "$dir/gzip" -c < "$dir/k1" 2>&1 >/dev/null | tail -1) KB"
