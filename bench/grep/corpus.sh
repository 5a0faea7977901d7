#!/bin/sh
# Builds the grep benchmark's inputs in DIR: corpus.txt, the first 128 MiB of
# every file under /usr/include in byte order of the paths, NUL bytes dropped;
# words100, 100 identifiers of at least 5 letters taken at a fixed stride from
# the sorted distinct identifiers of the corpus' first 4 MiB.
# Usage: bench/grep/corpus.sh DIR
set -eu
dir=$1
mkdir -p "$dir"
if [ ! -s "$dir/corpus.txt" ]; then
  find /usr/include -type f -print0 | LC_ALL=C sort -z | xargs -0 cat 2>/dev/null | tr -d '\000' |
    head -c 134217728 > "$dir/corpus.txt" || true
fi
head -c 4194304 "$dir/corpus.txt" | LC_ALL=C tr -c 'A-Za-z0-9_' '\n' | LC_ALL=C grep -E '^[A-Za-z_][A-Za-z0-9_]{4,}$' |
  LC_ALL=C sort -u | awk '{ w[NR] = $0 } END { s = int(NR / 100); for (i = 1; i <= 100; i++) print w[i * s] }' \
  > "$dir/words100"
