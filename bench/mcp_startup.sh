#!/bin/sh
# Start of the three npm MCP servers (spawn, initialize, tools/list) as the
# REPL's start-up summary times it, against tools/mcp_drive.py running the
# same commands through /bin/sh -c with blocking reads, in the same run.
# Target: at most 1.2x. Both take the median of RUNS alternating runs.
# Needs tmux, node and the servers under build/peers (.ci/setup-peers).
# Usage: bench/mcp_startup.sh [path/to/morvek] [runs, default 7]
set -eu
MORVEK=${1:-${MORVEK_BIN:-build/release/morvek}}
RUNS=${2:-7}
src=$(cd "$(dirname "$0")/.." && pwd)
peers=$src/build/peers/node_modules/@modelcontextprotocol
for t in tmux node python3; do command -v $t >/dev/null || { echo "needs $t"; exit 0; }; done
for s in server-everything server-filesystem server-memory; do
  [ -f "$peers/$s/dist/index.js" ] || { echo "needs $s under build/peers (run .ci/setup-peers)"; exit 0; }
done
MORVEK=$(cd "$(dirname "$MORVEK")" && pwd)/$(basename "$MORVEK")
dir=$(mktemp -d)
T="tmux -S $dir/tmux.sock -f /dev/null"
prov=""
cleanup() {
  [ -n "$prov" ] && kill "$prov" 2>/dev/null && wait "$prov" 2>/dev/null
  $T kill-server 2>/dev/null || true
  rm -rf "$dir"
}
trap cleanup EXIT

mkdir -p "$dir/home/.config/morvek" "$dir/files" "$dir/project"
cat > "$dir/script.json" <<'JSON'
{"steps":[{"sse":[{"choices":[{"delta":{"content":"ok"},"finish_reason":"stop"}]}]}]}
JSON
python3 "$src/tools/scripted_provider.py" --script "$dir/script.json" > "$dir/port" &
prov=$!
for i in $(seq 50); do [ -s "$dir/port" ] && break; sleep 0.1; done
printf 'api_base = http://127.0.0.1:%s/v1\napi_key = k\nmodel = test-model\n' "$(head -1 "$dir/port")" > "$dir/config"
printf 'nameserver 127.0.0.1\n' > "$dir/resolv.conf"

c1="exec node $peers/server-everything/dist/index.js"
c2="exec node $peers/server-filesystem/dist/index.js $dir/files"
c3="exec node $peers/server-memory/dist/index.js"
cat > "$dir/home/.config/morvek/mcp.json" <<JSON
{"servers":[{"name":"everything","command":"$c1"},{"name":"filesystem","command":"$c2"},
{"name":"memory","command":"$c3","env":{"MEMORY_FILE_PATH":"$dir/memory.jsonl"}}]}
JSON

run_morvek() {  # prints the summary's milliseconds
  $T new-session -d -x 160 -y 50 "cd $dir/project && env HOME=$dir/home MORVEK_CONFIG_PATH=$dir/config MORVEK_DNS_RESOLV_CONF=$dir/resolv.conf MORVEK_DNS_HOSTS=/dev/null $MORVEK"
  n=0
  until $T capture-pane -p -J 2>/dev/null | grep -q 'Type /help'; do
    n=$((n + 1)); [ $n -lt 3000 ] || { echo "morvek did not start" >&2; exit 1; }; sleep 0.01
  done
  line=$($T capture-pane -p -J -S -200 | grep -o '✓ MCP: [^(]*' | head -1)
  $T kill-server 2>/dev/null || true
  echo "$line" | sed -n 's/.* tools*, \([0-9]*\)ms.*/\1/p'
}
run_drive() {
  python3 "$src/tools/mcp_drive.py" --env "MEMORY_FILE_PATH=$dir/memory2.jsonl" "$c1" "$c2" "$c3" |
    sed -n 's/.*tools, \([0-9]*\)ms/\1/p'
}
median() { sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }

: > "$dir/m"; : > "$dir/d"
i=0
while [ $i -lt "$RUNS" ]; do
  m=$(run_morvek); [ -n "$m" ] && echo "$m" >> "$dir/m"
  d=$(run_drive); [ -n "$d" ] && echo "$d" >> "$dir/d"
  i=$((i + 1))
done
[ -s "$dir/m" ] || { echo "no summary line seen"; exit 1; }
mm=$(median < "$dir/m")
dm=$(median < "$dir/d")
echo "$mm $dm $RUNS" | awk '{ printf "MCP start of three npm servers: morvek %d ms, mcp_drive.py %d ms, ratio %.2fx (target <= 1.2x, median of %d)\n", $1, $2, $1 / $2, $3 }'
