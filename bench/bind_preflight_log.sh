#!/usr/bin/env bash
# What a flood of token-less CORS preflights (OPTIONS /check with Origin and
# Access-Control-Request-Method, answered before any token check) writes into the bind
# service's log: the installer itself in bind mode (shipped settings, its own logging),
# wrk with one thread and keep-alive for DURATION seconds, on loopback only. Prints the
# preflights answered and the bytes of the log folder afterwards.
#   bench/bind_preflight_log.sh  (after `make bench`, or set BUILD to a Release build)
# Settings: BUILD, DURATION (60 s), CONNS (32), SERVER_CPU, WRK_CPU, OUR_PORT.
set -euo pipefail
cd "$(dirname "$0")/.."
DURATION=${DURATION:-60}
CONNS=${CONNS:-32}
OUR_PORT=${OUR_PORT:-18092}
source bench/wrk_common.sh

start_bind_service "$OUR_PORT"
url="http://127.0.0.1:$OUR_PORT/check"
curl -sf -X OPTIONS -H 'Origin: http://app.example' -H 'Access-Control-Request-Method: GET' "$url" > /dev/null ||
  { echo "no preflight answer from the bind service"; cat "$tmp/installer.out"; exit 1; }
before=$(du -sb "$tmp/root/log" | cut -f1)
cat > "$tmp/preflight.lua" <<'LUA'
wrk.method = "OPTIONS"
wrk.headers["Origin"] = "http://app.example"
wrk.headers["Access-Control-Request-Method"] = "GET"
LUA
taskset -c "$WRK_CPU" wrk -t1 -c"$CONNS" -d"${DURATION}s" -s "$tmp/preflight.lua" "$url" > "$tmp/wrk.out"
answered=$(awk '/requests in/ {print $1}' "$tmp/wrk.out")
# The summary of the flood's minute comes when the minute is over.
sleep 2
after=$(du -sb "$tmp/root/log" | cut -f1)
echo "$answered preflights in $DURATION s ($CONNS connections): the log folder grew by $((after - before)) bytes" \
  "(to $after; $(find "$tmp/root/log" -type f | wc -l) files)"
grep -rh "since the last summary" "$tmp/root/log" | tail -1 | cut -c1-400 || true
