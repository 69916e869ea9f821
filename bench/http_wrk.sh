#!/usr/bin/env bash
# Load test of the HTTP-over-TCP listener beside nginx (one worker), on loopback only:
# wrk with one thread, keep-alive, 32, 256 and 1,024 connections (twice the listener's
# cap of 512, all from one address: the connections beyond the cap wait in the kernel's
# queue, since none of the served ones is ever idle past its grace), against a 13-byte
# answer ("Hello, World!") and a 16 KiB one (nginx serves that file with sendfile off).
# Runs alternate between the two servers; the medians, the median of the rounds' ratios and
# their spread are printed. BEFORE, a Release build of the code before a change, adds
# its server (same settings, BEFORE_PORT) to every round.
#   bench/http_wrk.sh            (after `make bench`, or set BUILD to a Release build)
# Settings: BUILD, BEFORE, DURATION (s per run), ROUNDS (5), CONNS ("32 256 1024"),
# PATHS ("/ /16k"), SERVER_CPU, WRK_CPU, OUR_THREADS, OUR_PORT, NGINX_PORT, BEFORE_PORT.
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD=${BUILD:-build-bench}
DURATION=${DURATION:-5}
ROUNDS=${ROUNDS:-5}
CONNS=${CONNS:-"32 256 1024"}
SERVER_CPU=${SERVER_CPU:-1}
WRK_CPU=${WRK_CPU:-2}
OUR_THREADS=${OUR_THREADS:-1}
OUR_PORT=${OUR_PORT:-18080}
NGINX_PORT=${NGINX_PORT:-18081}
BEFORE=${BEFORE:-}
BEFORE_PORT=${BEFORE_PORT:-18082}
PATHS=${PATHS:-"/ /16k"}

[ -x "$BUILD/bench/http_bench" ] || { echo "no $BUILD/bench/http_bench: run make bench first"; exit 1; }
[ -z "$BEFORE" ] || [ -x "$BEFORE/bench/http_bench" ] || { echo "no $BEFORE/bench/http_bench"; exit 1; }
source bench/wrk_common.sh

mkdir -p "$tmp/www"
head -c 16384 /dev/zero | tr '\0' 'x' > "$tmp/www/16k"
write_nginx_conf "$NGINX_PORT" <<LOC
    location = / {
      default_type text/plain;
      return 200 "Hello, World!";
    }
    location = /16k {
      default_type text/plain;
      root $tmp/www;
    }
LOC

total=$(( (ROUNDS * 3 * $(echo $PATHS | wc -w) * $(echo $CONNS | wc -w)) * (DURATION + 1) + 30 ))
taskset -c "$SERVER_CPU" "$BUILD/bench/http_bench" --serve "$OUR_PORT" "$OUR_THREADS" "$total" &
pids+=($!)
ports=("$OUR_PORT" "$NGINX_PORT")
if [ -n "$BEFORE" ]; then
  taskset -c "$SERVER_CPU" "$BEFORE/bench/http_bench" --serve "$BEFORE_PORT" "$OUR_THREADS" "$total" &
  pids+=($!)
  ports+=("$BEFORE_PORT")
fi
taskset -c "$SERVER_CPU" nginx -p "$tmp" -c "$tmp/nginx.conf" &
pids+=($!)
sleep 1
for port in "${ports[@]}"; do
  for path in $PATHS; do
    curl -sf "http://127.0.0.1:$port$path" > /dev/null || { echo "no answer from 127.0.0.1:$port$path"; exit 1; }
  done
done

echo "wrk -t1, keep-alive, $DURATION s per run, $ROUNDS rounds alternating; server on CPU $SERVER_CPU, wrk on CPU $WRK_CPU; load average $(cut -d' ' -f1-3 /proc/loadavg)"
if [ -n "$BEFORE" ]; then
  printf "%-10s %6s %10s %10s %10s  ratios: median [spread] of the rounds\n" path conns ours before nginx
else
  printf "%-10s %6s %12s %12s %19s\n" path conns ours nginx "ratio [spread]"
fi
for path in $PATHS; do
  for c in $CONNS; do
    compare_row "$path" "$c" "http://127.0.0.1:$OUR_PORT$path" "http://127.0.0.1:$NGINX_PORT$path" \
      ${BEFORE:+"http://127.0.0.1:$BEFORE_PORT$path"}
  done
done
echo "load average after: $(cut -d' ' -f1-3 /proc/loadavg)"
