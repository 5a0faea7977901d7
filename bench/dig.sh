#!/bin/sh
# 500 runs of `morvek dig +short` against a local unbound, and the same loop
# with the system dig: wall times (best of 3) and their ratio (target <= 1x).
# Needs root: it runs itself in a private network namespace, where unbound
# serves one local name on 127.0.0.1:53, so no packet leaves the machine.
# Usage: bench/dig.sh [path/to/morvek] [runs, default 500]
set -eu
. "$(dirname "$0")/lib.sh"
MORVEK=${1:-${MORVEK_BIN:-build/release/morvek}}
RUNS=${2:-500}
command -v dig >/dev/null || { echo "needs dig"; exit 0; }
UNBOUND=$(command -v unbound || echo /usr/sbin/unbound)
[ -x "$UNBOUND" ] || { echo "needs unbound"; exit 0; }
if [ -z "${MORVEK_BENCH_NS:-}" ]; then
  [ "$(id -u)" = 0 ] || { echo "needs root (for a private network namespace)"; exit 0; }
  MORVEK_BENCH_NS=1 exec unshare -n sh -c 'ip link set lo up && exec "$0" "$@"' "$0" "$MORVEK" "$RUNS"
fi
dir=$(mktemp -d)
cat > "$dir/unbound.conf" <<CONF
server:
  interface: 127.0.0.1@53
  do-ip6: no
  username: ""
  chroot: ""
  directory: "$dir"
  pidfile: "$dir/unbound.pid"
  use-syslog: no
  do-daemonize: no
  access-control: 127.0.0.0/8 allow
  module-config: "iterator"
  local-zone: "bench.test." static
  local-data: "www.bench.test. 3600 IN A 192.0.2.1"
remote-control:
  control-enable: no
CONF
"$UNBOUND" -d -c "$dir/unbound.conf" >"$dir/log" 2>&1 &
pid=$!
trap 'kill $pid 2>/dev/null; wait $pid 2>/dev/null; rm -rf "$dir"' EXIT
printf 'nameserver 127.0.0.1\n' > "$dir/resolv.conf"
export MORVEK_DNS_RESOLV_CONF="$dir/resolv.conf"
for i in $(seq 50); do
  [ "$(dig @127.0.0.1 www.bench.test +short 2>/dev/null)" = 192.0.2.1 ] && break
  sleep 0.1
done
[ "$("$MORVEK" dig @127.0.0.1 www.bench.test +short)" = 192.0.2.1 ] || { echo "morvek dig gave no answer"; exit 1; }

loop() {  # tool
  i=0
  while [ $i -lt "$RUNS" ]; do "$@" @127.0.0.1 www.bench.test +short >/dev/null; i=$((i + 1)); done
}
sys=$(best loop dig)
ours=$(best loop "$MORVEK" dig)
awk -v n="$RUNS" -v s="$sys" -v o="$ours" 'BEGIN {
  printf "%d lookups: system dig %.3fs  morvek dig %.3fs  ratio %.2fx (target <= 1x)\n", n, s, o, o / s
}'
