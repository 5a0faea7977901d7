# Shared by the compression benchmarks (bench/deflate, bench/bzip2); sourced.
# Inputs come from corpus.py beside this file and are kept in $BENCH_CORPUS
# between runs (default /tmp/morvek-bench-corpus).

CORPUS_PY="$(dirname "$0")/../deflate/corpus.py"
BENCH_CORPUS=${BENCH_CORPUS:-/tmp/morvek-bench-corpus}
mkdir -p "$BENCH_CORPUS"

# corpus KIND MB: prints the path of that input, generating it once.
corpus() {
  f="$BENCH_CORPUS/$1$2"
  [ -s "$f" ] || python3 "$CORPUS_PY" "$1" "$2" "$f"
  echo "$f"
}

# golden_check FILE: each line "WORD -LEVEL NAME SHA256" of FILE is checked
# against the compressed output of the 20 MB input NAME (t20, m20, r20).
# gzip output is hashed from byte 10 on (its header holds the time), so the
# hash covers the DEFLATE stream and the trailer. Every compressed output is
# also decompressed and compared with its input. Prints the count of
# mismatches and returns 1 when there is any.
golden_check() {
  bad=0
  while read -r word level name want; do
    case $name in t20) kind=text ;; m20) kind=mixed ;; r20) kind=runs ;; esac
    in=$(corpus "$kind" 20)
    out="$BENCH_CORPUS/golden.out"
    if [ "$word" = gzip ]; then
      "$MORVEK" gzip "$level" < "$in" > "$out"
      got=$(tail -c +11 "$out" | sha256sum | cut -c1-64)
      "$MORVEK" gunzip -c < "$out" | cmp -s - "$in" || { echo "round trip failed: $word $level $name"; bad=$((bad + 1)); }
    else
      "$MORVEK" bzip2 "$level" < "$in" > "$out"
      got=$(sha256sum < "$out" | cut -c1-64)
      "$MORVEK" bunzip2 -c < "$out" | cmp -s - "$in" || { echo "round trip failed: $word $level $name"; bad=$((bad + 1)); }
    fi
    [ "$got" = "$want" ] || { echo "golden hash differs: $word $level $name"; bad=$((bad + 1)); }
  done < "$1"
  rm -f "$BENCH_CORPUS/golden.out"
  echo "golden outputs: $bad mismatches"
  [ "$bad" -eq 0 ]
}

# median3 CMD...: median wall time in seconds of three runs (output to /dev/null).
median3() {
  ts=""
  for _ in 1 2 3; do
    t0=$(date +%s.%N); "$@" > /dev/null; t1=$(date +%s.%N)
    ts="$ts $(echo "$t0 $t1" | awk '{ print $2 - $1 }')"
  done
  echo $ts | tr ' ' '\n' | sort -g | sed -n 2p
}

peak_kb() { /usr/bin/time -f %M "$@" 2>&1 >/dev/null | tail -1; }

# ratio NAME OURS PEER: one line with both times and ours / peer.
ratio() { awk -v n="$1" -v o="$2" -v p="$3" 'BEGIN { printf "%-34s morvek %.3fs  peer %.3fs  ratio %.2fx\n", n, o, p, o / p }'; }
