#!/bin/sh
# The live mirror's cost: the REPL in tmux renders a 10 MB answer from the
# scripted provider, once without the mirror (the peer) and once with it and
# one `curl -N /stream` viewer attached (target: within 2x of the peer).
# Also reports when the viewer's last byte arrived and the lag jumps.
# Runs in a private network namespace when root.
# Usage: bench/mirror.sh [path/to/morvek] [megabytes, default 10]
set -eu
MORVEK=${1:-${MORVEK_BIN:-build/release/morvek}}
MB=${2:-10}
command -v curl >/dev/null || { echo "needs curl"; exit 0; }
command -v tmux >/dev/null || { echo "needs tmux"; exit 0; }
if [ -z "${MORVEK_BENCH_NS:-}" ] && [ "$(id -u)" = 0 ]; then
  MORVEK_BENCH_NS=1 exec unshare -n sh -c 'ip link set lo up && exec "$0" "$@"' "$0" "$MORVEK" "$MB"
fi
MORVEK=$(cd "$(dirname "$MORVEK")" && pwd)/$(basename "$MORVEK")
src=$(cd "$(dirname "$0")/.." && pwd)
dir=$(mktemp -d)
line=$(awk 'BEGIN { s = ""; for (i = 0; i < 999; i++) s = s "m"; print s }')
printf '{"steps":[{"sse":[{"choices":[{"delta":{"content":"%s\\n"}}]}],"repeat":%d}]}\n' "$line" $((MB * 1000)) > "$dir/script.json"
python3 "$src/tools/scripted_provider.py" --script "$dir/script.json" > "$dir/port" &
pid=$!
T="tmux -S $dir/tmux.sock -f /dev/null"
trap 'kill $pid 2>/dev/null; wait $pid 2>/dev/null; $T kill-server 2>/dev/null; rm -rf "$dir"' EXIT
for i in $(seq 50); do [ -s "$dir/port" ] && break; sleep 0.1; done
port=$(head -1 "$dir/port")
printf 'api_base = http://127.0.0.1:%s/v1\napi_key = k\nmodel = test-model\n' "$port" > "$dir/config"
printf 'nameserver 127.0.0.1\n' > "$dir/resolv.conf"

now_ms() { echo $(( $(date +%s%N) / 1000000 )); }
wait_screen() { until $T capture-pane -p 2>/dev/null | grep -q "$1"; do sleep 0.02; done; }

# One render: prints its milliseconds (prompt sent until the session is saved).
render() {
  mirror=$1
  rm -rf "$dir/home" "$dir/project" "$dir/stream.out"
  mkdir -p "$dir/home" "$dir/project"
  $T new-session -d -x 120 -y 40 "cd $dir/project && env HOME=$dir/home MORVEK_CONFIG_PATH=$dir/config \
MORVEK_DNS_RESOLV_CONF=$dir/resolv.conf MORVEK_DNS_HOSTS=/dev/null MORVEK_WEB_USER=bench \
MORVEK_WEB_PASS=bench-password-long $MORVEK; sleep 600"
  wait_screen 'Type /help'
  if [ "$mirror" = 1 ]; then
    $T send-keys -l /start-web; $T send-keys Enter
    wait_screen 'this machine only'
    wport=$($T capture-pane -p | sed -n 's/.*on port \([0-9]*\).*/\1/p' | tail -1)
    curl -s -N -u bench:bench-password-long "http://127.0.0.1:$wport/stream" > "$dir/stream.out" &
    cpid=$!
    sleep 0.5
  fi
  t0=$(now_ms)
  $T send-keys -l 'render it'; $T send-keys Enter
  until ls "$dir/home/.local/share/morvek/sessions/"*.jsonl >/dev/null 2>&1; do sleep 0.02; done
  t1=$(now_ms)
  if [ "$mirror" = 1 ]; then
    # The viewer is done when only its one-second pings still arrive (a
    # ping is 8 bytes): the last growth beyond that is its last byte.
    last=$(stat -c %s "$dir/stream.out")
    grew=$(now_ms)
    while [ $(( $(now_ms) - grew )) -lt 1500 ]; do
      sleep 0.1
      size=$(stat -c %s "$dir/stream.out")
      if [ $((size - last)) -ge 64 ]; then grew=$(now_ms); fi
      last=$size
    done
    viewer_ms=$((grew - t0))
    $T send-keys -l /webmirror-status; $T send-keys Enter
    wait_screen 'Lag jumps'
    jumps=$($T capture-pane -p | sed -n 's/.*Lag jumps (dropped frames): \([0-9]*\).*/\1/p' | tail -1)
    kill $cpid 2>/dev/null || true
    echo "viewer: last byte about $viewer_ms ms after the prompt (0.1 s resolution), $(stat -c %s "$dir/stream.out") bytes of events, lag_jumps=$jumps" >&2
  fi
  $T kill-server
  echo $((t1 - t0))
}

min() { if [ "$1" -lt "$2" ]; then echo "$1"; else echo "$2"; fi; }
plain=$(render 0)
with=$(render 1)
plain=$(min "$plain" "$(render 0)")
with=$(min "$with" "$(render 1)")
echo "$MB $plain $with" | awk '{ printf "%d MB answer in tmux: %d ms without the mirror, %d ms with one viewer, ratio %.2f (target <= 2)\n", $1, $2, $3, $3 / $2 }'
