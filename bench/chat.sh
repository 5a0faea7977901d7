#!/bin/sh
# One-shot and REPL start-up against the scripted provider answering at once:
# the per-run overhead of `morvek -p` over the same request made with curl
# (target: under 20 ms), the peak memory of a one-shot run (target: under
# 20 MB), and the time until the REPL shows its prompt in tmux (target: under
# 50 ms, no MCP servers). Runs in a private network namespace (needs root).
# Usage: bench/chat.sh [path/to/morvek] [runs, default 50]
set -eu
. "$(dirname "$0")/lib.sh"
MORVEK=${1:-${MORVEK_BIN:-build/release/morvek}}
RUNS=${2:-50}
command -v curl >/dev/null || { echo "needs curl"; exit 0; }
if [ -z "${MORVEK_BENCH_NS:-}" ]; then
  [ "$(id -u)" = 0 ] || { echo "needs root (for a private network namespace)"; exit 0; }
  MORVEK_BENCH_NS=1 exec unshare -n sh -c 'ip link set lo up && exec "$0" "$@"' "$0" "$MORVEK" "$RUNS"
fi
MORVEK=$(cd "$(dirname "$MORVEK")" && pwd)/$(basename "$MORVEK")
src=$(cd "$(dirname "$0")/.." && pwd)
dir=$(mktemp -d)
cat > "$dir/script.json" <<'JSON'
{"steps":[{"sse":[{"choices":[{"delta":{"content":"ok"},"finish_reason":"stop"}]}]}]}
JSON
python3 "$src/tools/scripted_provider.py" --script "$dir/script.json" > "$dir/port" &
pid=$!
trap 'kill $pid 2>/dev/null; wait $pid 2>/dev/null; tmux -S "$dir/tmux.sock" kill-server 2>/dev/null; rm -rf "$dir"' EXIT
for i in $(seq 50); do [ -s "$dir/port" ] && break; sleep 0.1; done
port=$(head -1 "$dir/port")
mkdir -p "$dir/home" "$dir/project"
printf 'api_base = http://127.0.0.1:%s/v1\napi_key = k\nmodel = test-model\n' "$port" > "$dir/config"
printf 'nameserver 127.0.0.1\n' > "$dir/resolv.conf"
export HOME="$dir/home" MORVEK_CONFIG_PATH="$dir/config" MORVEK_DNS_RESOLV_CONF="$dir/resolv.conf" MORVEK_DNS_HOSTS=/dev/null
cd "$dir/project"
body='{"model":"test-model","stream":true,"messages":[{"role":"user","content":"hi"}]}'

loop_morvek() { i=0; while [ $i -lt "$RUNS" ]; do "$MORVEK" -p hi >/dev/null 2>&1 </dev/null; i=$((i + 1)); done; }
loop_curl() {
  i=0
  while [ $i -lt "$RUNS" ]; do
    curl -s -N -H 'Content-Type: application/json' -d "$body" "http://127.0.0.1:$port/v1/chat/completions" >/dev/null
    i=$((i + 1))
  done
}
tm=$(best loop_morvek)
tc=$(best loop_curl)
echo "$tm $tc $RUNS" | awk '{ printf "morvek -p: %.1f ms a run, curl: %.1f ms, overhead %.1f ms (target < 20)\n", $1 * 1000 / $3, $2 * 1000 / $3, ($1 - $2) * 1000 / $3 }'
kb=$(peak_kb "$MORVEK" -p hi </dev/null)
echo "peak memory of a one-shot run: $kb KB (target < 20480)"

if command -v tmux >/dev/null; then
  T="tmux -S $dir/tmux.sock -f /dev/null"
  best_ms=""
  for i in 1 2 3; do
    t0=$(date +%s%N)
    $T new-session -d -x 100 -y 30 "$MORVEK"
    until $T capture-pane -p 2>/dev/null | grep -q 'Type /help'; do :; done
    t1=$(date +%s%N)
    $T kill-server
    ms=$(( (t1 - t0) / 1000000 ))
    if [ -z "$best_ms" ] || [ $ms -lt $best_ms ]; then best_ms=$ms; fi
  done
  echo "REPL to its first prompt (tmux, polled): $best_ms ms (target < 50)"
fi
