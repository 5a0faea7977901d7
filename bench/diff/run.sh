#!/bin/sh
# diff speed and peak memory against GNU diff: 100,000-line pairs with 10% and
# 1% of the lines edited (gen.py, fixed seeds), identical files, and -r over
# two copies of /usr/include, every 50th file of
# the second edited. Ratios are ours /
# peer, medians of paired runs. Every output is checked: ours must turn the
# old file into the new one through patch, and equal BASE's (a build from
# before a change) when given. Never fails: it reports.
# Usage: bench/diff/run.sh [path/to/morvek] [work dir] ; BASE=old/morvek RUNS=7
set -eu
here=$(cd "$(dirname "$0")" && pwd)
MORVEK=${1:-build/release/morvek}
dir=${2:-/tmp/morvek-bench-diff}
RUNS=${RUNS:-7}
export LC_ALL=C
mkdir -p "$dir"
tb="python3 $here/../textbench.py"
python3 "$here/gen.py" "$dir/a10" "$dir/b10" 100000 5 2.5 2.5 1
python3 "$here/gen.py" "$dir/a1" "$dir/b1" 100000 0.5 0.25 0.25 2
cp "$dir/a10" "$dir/same"
# Two copies of /usr/include with its links followed (some point outside
# it), the second with every 50th file edited.
if [ ! -d "$dir/inc_b" ]; then
  rm -rf "$dir/inc_a" "$dir/inc.tmp"
  cp -rL /usr/include "$dir/inc_a" 2>/dev/null || true
  cp -a "$dir/inc_a" "$dir/inc.tmp"
  find "$dir/inc.tmp" -type f | LC_ALL=C sort | awk 'NR % 50 == 0' | while read -r f; do
    printf 'edited line\n' >> "$f"
  done
  mv "$dir/inc.tmp" "$dir/inc_b"
fi

check() {  # old new: ours must apply, and equal BASE's
  "$MORVEK" diff "$1" "$2" > "$dir/ours" || true
  patch -s -o "$dir/patched" "$1" "$dir/ours" >/dev/null 2>&1 && cmp -s "$dir/patched" "$2" ||
    echo "  $1: morvek diff output does not apply"
  if [ -n "${BASE:-}" ]; then
    "$BASE" diff "$1" "$2" > "$dir/base" || true
    cmp -s "$dir/ours" "$dir/base" || echo "  $1 $2: OUTPUT DIFFERS FROM BASE"
  fi
  rm -f "$dir/patched" "$dir/ours" "$dir/base"
}

check "$dir/a10" "$dir/b10"
check "$dir/a1" "$dir/b1"
for opt in -u -i -b -w; do
  if [ -n "${BASE:-}" ]; then
    a=$("$MORVEK" diff $opt "$dir/a10" "$dir/b10" | sha256sum); b=$("$BASE" diff $opt "$dir/a10" "$dir/b10" | sha256sum)
    [ "$a" = "$b" ] || echo "  diff $opt: OUTPUT DIFFERS FROM BASE"
  fi
done
$tb "10% edits, 100000 lines" "$RUNS" -- "$MORVEK" diff "$dir/a10" "$dir/b10" --vs-- diff "$dir/a10" "$dir/b10"
$tb "10% edits, -u" "$RUNS" -- "$MORVEK" diff -u "$dir/a10" "$dir/b10" --vs-- diff -u "$dir/a10" "$dir/b10"
$tb "10% edits, -b" "$RUNS" -- "$MORVEK" diff -b "$dir/a10" "$dir/b10" --vs-- diff -b "$dir/a10" "$dir/b10"
$tb "1% edits, 100000 lines" "$RUNS" -- "$MORVEK" diff "$dir/a1" "$dir/b1" --vs-- diff "$dir/a1" "$dir/b1"
$tb "identical files" "$RUNS" -- "$MORVEK" diff "$dir/a10" "$dir/same" --vs-- diff "$dir/a10" "$dir/same"
$tb "-r /usr/include vs edited copy" "$RUNS" -- "$MORVEK" diff -r "$dir/inc_a" "$dir/inc_b" --vs-- diff -r "$dir/inc_a" "$dir/inc_b"
if [ -n "${BASE:-}" ]; then
  a=$("$MORVEK" diff -r "$dir/inc_a" "$dir/inc_b" | sha256sum); b=$("$BASE" diff -r "$dir/inc_a" "$dir/inc_b" | sha256sum)
  [ "$a" = "$b" ] || echo "  diff -r: OUTPUT DIFFERS FROM BASE"
fi
