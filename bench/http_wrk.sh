#!/usr/bin/env bash
# Load test of the HTTP-over-TCP listener beside nginx (one worker), on loopback only:
# wrk with one thread, keep-alive, 32 and 256 connections, against a 13-byte answer
# ("Hello, World!") and a 16 KiB one (nginx serves that file with sendfile off). Runs
# alternate between the two servers; the medians and their ratio are printed.
#   bench/http_wrk.sh            (after `make bench`, or set BUILD to a Release build)
# Settings: BUILD, DURATION (s per run), ROUNDS, CONNS ("32 256"), SERVER_CPU, WRK_CPU,
# OUR_THREADS, OUR_PORT, NGINX_PORT.
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD=${BUILD:-build-bench}
DURATION=${DURATION:-5}
ROUNDS=${ROUNDS:-3}
CONNS=${CONNS:-"32 256"}
SERVER_CPU=${SERVER_CPU:-1}
WRK_CPU=${WRK_CPU:-2}
OUR_THREADS=${OUR_THREADS:-1}
OUR_PORT=${OUR_PORT:-18080}
NGINX_PORT=${NGINX_PORT:-18081}

for tool in wrk nginx taskset curl; do
  command -v "$tool" > /dev/null || { echo "needs $tool (apt-get install wrk nginx-light)"; exit 1; }
done
[ -x "$BUILD/bench/http_bench" ] || { echo "no $BUILD/bench/http_bench: run make bench first"; exit 1; }

tmp=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2> /dev/null || true; done
  wait 2> /dev/null || true
  rm -rf "$tmp"
}
trap cleanup EXIT

mkdir -p "$tmp/www"
head -c 16384 /dev/zero | tr '\0' 'x' > "$tmp/www/16k"
# nginx's worker may run as an unprivileged user
chmod -R a+rX "$tmp"
cat > "$tmp/nginx.conf" <<CONF
worker_processes 1;
daemon off;
pid $tmp/nginx.pid;
error_log $tmp/error.log warn;
events { worker_connections 1024; }
http {
  access_log off;
  sendfile off;
  keepalive_requests 100000000;
  client_body_temp_path $tmp/body;
  proxy_temp_path $tmp/proxy;
  fastcgi_temp_path $tmp/fastcgi;
  uwsgi_temp_path $tmp/uwsgi;
  scgi_temp_path $tmp/scgi;
  server {
    listen 127.0.0.1:$NGINX_PORT;
    location = / {
      default_type text/plain;
      return 200 "Hello, World!";
    }
    location = /16k {
      default_type text/plain;
      root $tmp/www;
    }
  }
}
CONF

# Requests per second of one wrk run.
run_wrk() {
  taskset -c "$WRK_CPU" wrk -t1 -c"$1" -d"${DURATION}s" "$2" > "$tmp/wrk.out"
  if grep -q "Non-2xx\|Socket errors" "$tmp/wrk.out"; then cat "$tmp/wrk.out" >&2; fi
  awk '/Requests\/sec/ {print $2}' "$tmp/wrk.out"
}

median() { tr ' ' '\n' | grep -v '^$' | sort -g | awk '{a[NR]=$1} END {print (NR % 2) ? a[(NR+1)/2] : (a[NR/2]+a[NR/2+1])/2}'; }

total=$(( (ROUNDS * 2 * 2 * $(echo $CONNS | wc -w)) * DURATION + 30 ))
taskset -c "$SERVER_CPU" "$BUILD/bench/http_bench" --serve "$OUR_PORT" "$OUR_THREADS" "$total" &
pids+=($!)
taskset -c "$SERVER_CPU" nginx -p "$tmp" -c "$tmp/nginx.conf" &
pids+=($!)
sleep 1
for port in "$OUR_PORT" "$NGINX_PORT"; do
  for path in / /16k; do
    curl -sf "http://127.0.0.1:$port$path" > /dev/null || { echo "no answer from 127.0.0.1:$port$path"; exit 1; }
  done
done

echo "wrk -t1, keep-alive, $DURATION s per run, $ROUNDS rounds alternating; server on CPU $SERVER_CPU, wrk on CPU $WRK_CPU"
printf "%-10s %6s %12s %12s %7s\n" path conns ours nginx ratio
for path in / /16k; do
  for c in $CONNS; do
    ours=() theirs=()
    for ((i = 0; i < ROUNDS; i++)); do
      # alternate which server goes first
      if ((i % 2 == 0)); then
        ours+=("$(run_wrk "$c" "http://127.0.0.1:$OUR_PORT$path")")
        theirs+=("$(run_wrk "$c" "http://127.0.0.1:$NGINX_PORT$path")")
      else
        theirs+=("$(run_wrk "$c" "http://127.0.0.1:$NGINX_PORT$path")")
        ours+=("$(run_wrk "$c" "http://127.0.0.1:$OUR_PORT$path")")
      fi
    done
    mo=$(echo "${ours[*]}" | median)
    mt=$(echo "${theirs[*]}" | median)
    printf "%-10s %6s %12s %12s %7.2f   (ours: %s; nginx: %s)\n" "$path" "$c" "$mo" "$mt" \
      "$(awk -v a="$mo" -v b="$mt" 'BEGIN {print a / b}')" "${ours[*]}" "${theirs[*]}"
  done
done
