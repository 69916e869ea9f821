#!/usr/bin/env bash
# Load test of the bind service's GET /check (with the access token) beside nginx
# returning a JSON body of the same size, on loopback only: the installer itself in
# bind mode (shipped settings, its own logging), wrk with one thread and keep-alive,
# 32 and 256 connections. Runs alternate between the two servers; the medians, the
# median of the rounds' ratios and their spread are printed.
#   bench/bind_check_wrk.sh      (after `make bench`, or set BUILD to a Release build
#                                 configured with -DQUIL_BUILD_BENCH=ON)
# Settings: BUILD, DURATION (s per run), ROUNDS, CONNS ("32 256"), SERVER_CPU, WRK_CPU,
# OUR_PORT, NGINX_PORT.
set -euo pipefail
cd "$(dirname "$0")/.."
DURATION=${DURATION:-5}
ROUNDS=${ROUNDS:-3}
CONNS=${CONNS:-"32 256"}
OUR_PORT=${OUR_PORT:-18090}
NGINX_PORT=${NGINX_PORT:-18091}
source bench/wrk_common.sh

start_bind_service "$OUR_PORT"
token=$(cat "$tmp/root/data/hox-control/access-token")
check_url="http://127.0.0.1:$OUR_PORT/check?access_token=$token"
body=$(curl -sf "$check_url") || { echo "no answer from the bind service"; cat "$tmp/installer.out"; exit 1; }
# nginx answers with a body of the same size.
printf '%s' "$body" > "$tmp/check.json"

write_nginx_conf "$NGINX_PORT" <<LOC
    location = /check {
      default_type text/plain;
      alias $tmp/check.json;
    }
LOC
taskset -c "$SERVER_CPU" nginx -p "$tmp" -c "$tmp/nginx.conf" &
pids+=($!)
sleep 1
curl -sf "http://127.0.0.1:$NGINX_PORT/check" > /dev/null || { echo "no answer from nginx"; exit 1; }

echo "GET /check with the token (${#body}-byte JSON) vs nginx serving the same bytes"
echo "wrk -t1, keep-alive, $DURATION s per run, $ROUNDS rounds alternating; server on CPU $SERVER_CPU, wrk on CPU $WRK_CPU"
printf "%-10s %6s %12s %12s %7s %11s\n" path conns ours nginx ratio "round ratios"
for c in $CONNS; do
  compare_row /check "$c" "$check_url" "http://127.0.0.1:$NGINX_PORT/check"
done
echo "installer log: $(du -sh "$tmp/root/log" | cut -f1)"
