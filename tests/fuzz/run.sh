#!/bin/sh
# Runs every fuzz target built by build.sh for SECONDS on its seeds, JOBS at
# a time (default: half the processors), each with a fresh corpus folder and
# its own TMPDIR; fails when any target reports (crash, leak, time-out, or
# more memory than -rss_limit_mb). Usage: tests/fuzz/run.sh OUTDIR SECONDS [JOBS]
# Reports and crash inputs stay in OUTDIR/runs/<name>/.
set -eu
# OUTDIR is entered physically and named through this shell's own working
# folder link: CI covers /tmp with a fresh tmpfs, which hides a checkout under
# /tmp from its absolute path while the working folder still reaches it (the
# targets change folder, so plain relative paths would not do).
report_dir="$1/runs"
cd -P "$1"
out=/proc/$$/cwd
secs=$2
jobs=${3:-$(( ($(nproc) + 1) / 2 ))}
runs="$out/runs"
mkdir -p "$runs"
rm -rf "${runs:?}"/*  # emptied, not removed: CI mounts it writable over a read-only root
one() {
  name=$1
  d="$runs/$name"
  mkdir -p "$d/corpus" "$d/tmp"
  # The seeds are read, never written: new inputs go to the fresh corpus.
  if TMPDIR="$d/tmp" "$out/${name}_fuzz" "$d/corpus" "$out/seeds/$name" -max_total_time="$secs" -timeout=10 \
    -rss_limit_mb=2048 -close_fd_mask=3 -print_final_stats=1 -artifact_prefix="$d/" >"$d/log" 2>&1; then
    echo "ok     $name ($(grep -o 'stat::number_of_executed_units: [0-9]*' "$d/log" | grep -o '[0-9]*$' || echo '?') runs)"
  else
    echo "FAILED $name: $(grep -m1 -E '^(==[0-9]+==ERROR|SUMMARY)|deadly signal|timeout|out-of-memory' "$d/log" || true)"
    tail -n 40 "$d/log" | sed "s/^/  $name: /"
    return 1
  fi
}
names=$(for f in "$out"/*_fuzz; do basename "$f" _fuzz; done)
fail=0
# JOBS at a time; each batch waits for its slowest member.
set -- $names
while [ $# -gt 0 ]; do
  pids=""
  n=0
  while [ $# -gt 0 ] && [ $n -lt "$jobs" ]; do
    one "$1" &
    pids="$pids $!"
    n=$((n + 1))
    shift
  done
  for p in $pids; do wait "$p" || fail=1; done
done
[ "$fail" = 0 ] || { echo "a fuzz target reported; see $report_dir" >&2; exit 1; }
echo "every fuzz target ran ${secs} s without a report"
