#!/bin/sh
# grep speed against GNU grep and ripgrep on the inputs of corpus.sh, ratios
# (ours / peer, median of paired runs) printed per case; every output is also
# compared with the system grep's (and with BASE's, a build from before a
# change, when given). Never fails: it reports.
# Usage: bench/grep/run.sh [path/to/morvek] [work dir] ; BASE=old/morvek RUNS=7
set -eu
here=$(cd "$(dirname "$0")" && pwd)
MORVEK=${1:-build/release/morvek}
dir=${2:-/tmp/morvek-bench-grep}
RUNS=${RUNS:-7}
export LC_ALL=C
sh "$here/corpus.sh" "$dir"
c=$dir/corpus.txt
tb="python3 $here/../textbench.py"
echo "corpus: $(sha256sum < "$c" | cut -c1-16) $(wc -c < "$c") bytes"

# label | grep arguments | ripgrep arguments (empty: no ripgrep row)
while IFS='|' read -r label gargs rargs; do
  [ -n "$label" ] || continue
  # shellcheck disable=SC2086
  $tb "$label vs grep" "$RUNS" -- "$MORVEK" grep --color=never $gargs "$c" --vs-- grep --color=never $gargs "$c"
  [ -z "$rargs" ] || $tb "$label vs rg" "$RUNS" -- "$MORVEK" grep --color=never $gargs "$c" --vs-- \
    rg --no-config --color=never --no-line-number $rargs "$c"
  if [ -n "${BASE:-}" ]; then
    a=$("$MORVEK" grep --color=never $gargs "$c" | sha256sum); b=$("$BASE" grep --color=never $gargs "$c" | sha256sum)
    [ "$a" = "$b" ] || echo "  $label: OUTPUT DIFFERS FROM BASE"
  fi
done <<CASES
literal present|posix_memalign|posix_memalign
literal present -n|-n posix_memalign|
literal absent|zqxjvbwk|zqxjvbwk
literal -c|-c memcpy|-c memcpy
-c -i|-c -i MemCpy|-c -i MemCpy

-F -f 100 words|-c -F -f $dir/words100|-c -F -f $dir/words100
regex without literal|-c -E [qz][0-9]_|
-w -c|-w -c len|
-x -c|-x -c }|
-v -c|-v -c e|
CASES
# The alternation is written out: the case table splits on "|".
$tb "-c -E three words vs grep" "$RUNS" -- "$MORVEK" grep -c -E 'strlen|malloc|memcpy' "$c" --vs-- grep -c -E 'strlen|malloc|memcpy' "$c"
$tb "-c -E three words vs rg" "$RUNS" -- "$MORVEK" grep -c -E 'strlen|malloc|memcpy' "$c" --vs-- rg --no-config -c 'strlen|malloc|memcpy' "$c"
$tb "-r /usr/include vs grep" "$RUNS" -- "$MORVEK" grep -r -c posix_memalign /usr/include --vs-- grep -r -c posix_memalign /usr/include
$tb "-r -l /usr/include vs grep" "$RUNS" -- "$MORVEK" grep -r -l memcpy /usr/include --vs-- grep -r -l memcpy /usr/include
if [ -n "${BASE:-}" ]; then
  for args in "-c -E strlen|malloc|memcpy" "-c -i -E strlen|MALLOC" "-r -c posix_memalign /usr/include"; do
    # shellcheck disable=SC2086
    a=$("$MORVEK" grep $args "$c" | sort | sha256sum); b=$("$BASE" grep $args "$c" | sort | sha256sum)
    [ "$a" = "$b" ] || echo "  $args: OUTPUT DIFFERS FROM BASE"
  done
fi
