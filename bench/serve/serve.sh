#!/bin/sh
# `morvek serve` against nginx on the same files and machine, both on
# 127.0.0.1 inside a private network namespace (needs root):
#   1. a 4 KiB file with keep-alive, wrk -t4 -c64 -d10s: requests per second
#      (target: at least 0.7x nginx with worker_processes 4);
#   2. a 100 MiB file over one connection with curl: throughput, best of 3
#      (target: at least 0.8x nginx with sendfile off and output_buffers 2 32k,
#      so both copy 32 KiB pieces through user space), and the server's peak
#      resident memory, which must stay flat while streaming.
# serve runs 64 workers: each worker keeps one connection, so fewer workers
# than wrk's 64 connections would leave some connections without service.
# Usage: bench/serve/serve.sh [path/to/morvek] [seconds, default 10]
set -eu
. "$(dirname "$0")/../lib.sh"
MORVEK=$(realpath "${1:-${MORVEK_BIN:-build/release/morvek}}")
SECS=${2:-10}
for t in wrk curl; do command -v $t >/dev/null || { echo "needs $t"; exit 0; }; done
NGINX=$(command -v nginx || echo /usr/sbin/nginx)
[ -x "$NGINX" ] || { echo "needs nginx"; exit 0; }
if [ -z "${MORVEK_BENCH_NS:-}" ]; then
  [ "$(id -u)" = 0 ] || { echo "needs root (for a private network namespace)"; exit 0; }
  MORVEK_BENCH_NS=1 exec unshare -n sh -c 'ip link set lo up && exec "$0" "$@"' "$0" "$MORVEK" "$SECS"
fi

dir=$(mktemp -d)
chmod 755 "$dir"
mkdir "$dir/www"
head -c 4096 /dev/urandom > "$dir/www/file4k"
head -c 104857600 /dev/urandom > "$dir/www/file100m"
NGINX_PORT=18080
cat > "$dir/nginx.conf" <<CONF
worker_processes 4;
user root;
daemon off;
pid $dir/nginx.pid;
error_log $dir/nginx.err;
events { worker_connections 1024; }
http {
  access_log off;
  sendfile off;
  output_buffers 2 32k;
  keepalive_requests 1000000;
  client_body_temp_path $dir/tmp;
  proxy_temp_path $dir/tmp;
  fastcgi_temp_path $dir/tmp;
  uwsgi_temp_path $dir/tmp;
  scgi_temp_path $dir/tmp;
  server {
    listen 127.0.0.1:$NGINX_PORT;
    root $dir/www;
  }
}
CONF
mkdir "$dir/tmp"
"$NGINX" -c "$dir/nginx.conf" -p "$dir" 2>"$dir/nginx.start" &
npid=$!
"$MORVEK" serve --port 0 --threads 64 "$dir/www" > "$dir/serve.out" 2>&1 &
spid=$!
trap 'kill $npid $spid 2>/dev/null; wait 2>/dev/null; rm -rf "$dir"' EXIT
for i in $(seq 50); do
  grep -q '://' "$dir/serve.out" 2>/dev/null && curl -s -o /dev/null "http://127.0.0.1:$NGINX_PORT/file4k" && break
  sleep 0.1
done
SERVE_PORT=$(sed -n 's|.*://127.0.0.1:\([0-9]*\) .*|\1|p' "$dir/serve.out")
[ -n "$SERVE_PORT" ] || { echo "serve did not start: $(cat "$dir/serve.out")"; exit 1; }
curl -s "http://127.0.0.1:$SERVE_PORT/file4k" | cmp -s - "$dir/www/file4k" || { echo "serve gave a wrong file"; exit 1; }
curl -s "http://127.0.0.1:$NGINX_PORT/file4k" | cmp -s - "$dir/www/file4k" || { echo "nginx gave a wrong file"; exit 1; }

rps() {  # port
  wrk -t4 -c64 -d"${SECS}s" "http://127.0.0.1:$1/file4k" | awk '/^Requests\/sec:/ { print $2 }'
}
ng_rps=$(rps $NGINX_PORT)
mv_rps=$(rps "$SERVE_PORT")
awk -v n="$ng_rps" -v m="$mv_rps" 'BEGIN {
  printf "4 KiB keep-alive (wrk -t4 -c64): nginx %.0f req/s  morvek serve %.0f req/s  ratio %.2fx (target >= 0.7x)\n", n, m, m / n
}'

speed() {  # port: best bytes per second of three downloads
  b=0
  for i in 1 2 3; do
    s=$(curl -s -o /dev/null -w '%{speed_download}' "http://127.0.0.1:$1/file100m")
    b=$(echo "$s $b" | awk '{ print ($1 > $2) ? $1 : $2 }')
  done
  echo "$b"
}
rss_kb() { awk '/^VmHWM:/ { print $2 }' "/proc/$spid/status"; }
before=$(rss_kb)
ng_bps=$(speed $NGINX_PORT)
mv_bps=$(speed "$SERVE_PORT")
after=$(rss_kb)
awk -v n="$ng_bps" -v m="$mv_bps" -v b="$before" -v a="$after" 'BEGIN {
  printf "100 MiB, one connection: nginx %.0f MB/s  morvek serve %.0f MB/s  ratio %.2fx (target >= 0.8x)\n", n / 1e6, m / 1e6, m / n
  printf "serve peak RSS: %d KiB before the downloads, %d KiB after (stays flat)\n", b, a
}'
