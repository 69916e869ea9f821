#!/usr/bin/env bash
# CPU per request of the HTTP-over-TCP listener beside nginx (one worker), on loopback:
# the same wrk runs as bench/http_wrk.sh against "/" (13 bytes), alternating between
# the two servers, each time reading the server's user and system CPU time from /proc
# and counting its system calls (perf stat): all of them, and the receives, sends and
# waits among them (recvfrom, read, sendmsg, writev, epoll_wait, epoll_ctl). Prints one
# line per run.
#   bench/http_cpu.sh            (after `make bench`, or set BUILD to a Release build)
# Settings: BUILD, DURATION (s per run), ROUNDS, CONNS ("32 256"), SERVER_CPU, WRK_CPU,
# OUR_PORT, NGINX_PORT.
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD=${BUILD:-build-bench}
DURATION=${DURATION:-3}
ROUNDS=${ROUNDS:-3}
CONNS=${CONNS:-"32 256"}
SERVER_CPU=${SERVER_CPU:-1}
WRK_CPU=${WRK_CPU:-2}
OUR_PORT=${OUR_PORT:-18080}
NGINX_PORT=${NGINX_PORT:-18081}

[ -x "$BUILD/bench/http_bench" ] || { echo "no $BUILD/bench/http_bench: run make bench first"; exit 1; }
command -v perf > /dev/null || { echo "needs perf"; exit 1; }
source bench/wrk_common.sh

write_nginx_conf "$NGINX_PORT" <<LOC
    location = / {
      default_type text/plain;
      return 200 "Hello, World!";
    }
LOC
total=$(( ROUNDS * 2 * $(echo $CONNS | wc -w) * (DURATION + 2) + 30 ))
taskset -c "$SERVER_CPU" "$BUILD/bench/http_bench" --serve "$OUR_PORT" 1 "$total" &
pids+=($!)
ours=$!
taskset -c "$SERVER_CPU" nginx -p "$tmp" -c "$tmp/nginx.conf" &
pids+=($!)
sleep 1
worker=$(pgrep -P "${pids[1]}" | head -1)
[ -n "$worker" ] || { echo "no nginx worker"; exit 1; }

KINDS=(recvfrom read sendmsg writev epoll_wait epoll_ctl)

# One wrk run against $2 with $3 connections; prints the server $1's requests per
# second, CPU microseconds per request and system calls per request.
measure() {
  local pid=$1 url=$2 c=$3 tck u0 s0 u1 s1 out reqs rps calls
  tck=$(getconf CLK_TCK)
  read -r u0 s0 < <(awk '{print $14, $15}' "/proc/$pid/stat")
  perf stat -e "raw_syscalls:sys_enter,$(printf 'syscalls:sys_enter_%s,' "${KINDS[@]}" | sed 's/,$//')" \
    -p "$pid" -x, -o "$tmp/perf.out" -- sleep $((DURATION + 1)) &
  local perf_pid=$!
  out=$(taskset -c "$WRK_CPU" wrk -t1 -c"$c" -d"${DURATION}s" "$url")
  wait "$perf_pid"
  read -r u1 s1 < <(awk '{print $14, $15}' "/proc/$pid/stat")
  reqs=$(echo "$out" | awk '/requests in/ {print $1}')
  rps=$(echo "$out" | awk '/Requests\/sec/ {print $2}')
  calls=$(grep raw_syscalls "$tmp/perf.out" | cut -d, -f1)
  local kinds=""
  for k in "${KINDS[@]}"; do
    kinds+=$(awk -F, -v k="sys_enter_$k" -v r="$reqs" -v n="$k" '$3 ~ k"$" && $1 > 0 {printf " %s %.2f", n, $1/r}' "$tmp/perf.out")
  done
  awk -v r="$reqs" -v rps="$rps" -v u=$((u1 - u0)) -v s=$((s1 - s0)) -v t="$tck" -v sc="$calls" -v kinds="$kinds" \
    'BEGIN {printf "%9.0f req/s  user %5.2f us  sys %5.2f us  %4.2f syscalls per request:%s\n", rps, u*1e6/t/r, s*1e6/t/r, sc/r, kinds}'
}

echo "wrk -t1, keep-alive, $DURATION s per run; server on CPU $SERVER_CPU, wrk on CPU $WRK_CPU (CPU figures include the perf count)"
for c in $CONNS; do
  for ((i = 0; i < ROUNDS; i++)); do
    echo "c=$c ours  $(measure "$ours" "http://127.0.0.1:$OUR_PORT/" "$c")"
    echo "c=$c nginx $(measure "$worker" "http://127.0.0.1:$NGINX_PORT/" "$c")"
  done
done
