#!/bin/sh
# morvek usage over 200 MB of event logs (one line in ten an api_round event)
# against grep -c api_round over the same files (target within 3x), and the
# peak resident size of the 200 MB run against a 2 MB run (target within
# 1.2x: memory stays flat however much there is to read).
# Usage: bench/usage.sh [path/to/morvek]
set -eu
. "$(dirname "$0")/lib.sh"
MORVEK=${1:-${MORVEK_BIN:-build/release/morvek}}
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
# LOGS of about MB megabytes each, under HOME/.local/share/morvek/rollout.
gen_logs() {  # home megabytes files
  mkdir -p "$1/.local/share/morvek/rollout"
  day=$(date -u +%Y-%m-%d)
  awk -v bytes=$(($2 * 1000000 / $3)) -v files="$3" -v day="$day" -v out="$1/.local/share/morvek/rollout" 'BEGIN {
    srand(7)
    for (f = 0; f < files; f++) {
      name = sprintf("%s/%016x.jsonl", out, f); total = 0; n = 0
      while (total < bytes) {
        if (n++ % 10 == 0)
          line = sprintf("{\"ev\":\"api_round\",\"ts\":\"%sT10:00:00Z\",\"model\":\"m%d\",\"in\":%d,\"out\":%d,\"reasoning\":%d,\"cached\":%d}", day, int(rand() * 5), int(rand() * 9000), int(rand() * 900), int(rand() * 90), int(rand() * 4000))
        else
          line = sprintf("{\"ev\":\"tool_begin\",\"ts\":\"%sT10:00:01Z\",\"name\":\"read_file\",\"args\":{\"file_path\":\"/src/project/file%d.cpp\",\"offset\":%d,\"limit\":200}}", day, int(rand() * 1000), int(rand() * 100))
        print line > name; total += length(line) + 1
      }
      close(name)
    }
  }'
}
mkdir -p "$dir/big" "$dir/small"
gen_logs "$dir/big" 200 40
gen_logs "$dir/small" 2 4
logs="$dir/big/.local/share/morvek/rollout"
du -sh "$logs"
ours=$(best sh -c "HOME='$dir/big' MORVEK_CONFIG_PATH='$dir/none' '$MORVEK' usage >/dev/null")
peer=$(best sh -c "cat '$logs'/*.jsonl | grep -c api_round >/dev/null")
echo "usage over 200 MB: morvek ${ours}s, grep -c ${peer}s, ratio $(echo "$ours $peer" | awk '{ printf "%.2f", $1 / $2 }') (target <= 3)"
big_kb=$(peak_kb env HOME="$dir/big" MORVEK_CONFIG_PATH="$dir/none" "$MORVEK" usage)
small_kb=$(peak_kb env HOME="$dir/small" MORVEK_CONFIG_PATH="$dir/none" "$MORVEK" usage)
echo "peak RSS: 200 MB ${big_kb} KB, 2 MB ${small_kb} KB, ratio $(echo "$big_kb $small_kb" | awk '{ printf "%.2f", $1 / $2 }') (target <= 1.2)"
