#!/usr/bin/env bash
# Load test of the HTTP/1 server: wrk against our server's trivial route and against
# nginx answering the same "Hello, World!", one worker each, on loopback only.
#   bench/http_wrk.sh            (after `make bench`, or set BUILD to a Release build)
# Settings: BUILD, DURATION (s), CONNS, WRK_THREADS, SERVER_CPU, WRK_CPUS, OUR_THREADS.
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD=${BUILD:-build-bench}
DURATION=${DURATION:-10}
CONNS=${CONNS:-50}
WRK_THREADS=${WRK_THREADS:-2}
SERVER_CPU=${SERVER_CPU:-1}
WRK_CPUS=${WRK_CPUS:-2,3}
OUR_THREADS=${OUR_THREADS:-1}
OUR_PORT=${OUR_PORT:-18080}
NGINX_PORT=${NGINX_PORT:-18081}

for tool in wrk nginx taskset; do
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

cat > "$tmp/nginx.conf" <<CONF
worker_processes 1;
daemon off;
pid $tmp/nginx.pid;
error_log $tmp/error.log warn;
events { worker_connections 1024; }
http {
  access_log off;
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
  }
}
CONF

run_wrk() {
  taskset -c "$WRK_CPUS" wrk -t"$WRK_THREADS" -c"$CONNS" -d"${DURATION}s" "$1" | tee "$tmp/wrk.out" >&2
  awk '/Requests\/sec/ {print $2}' "$tmp/wrk.out"
}

taskset -c "$SERVER_CPU" "$BUILD/bench/http_bench" --serve "$OUR_PORT" "$OUR_THREADS" $((DURATION + 5)) &
pids+=($!)
sleep 1
curl -sf "http://127.0.0.1:$OUR_PORT/" > /dev/null
echo "== ours (quil_async_h1, $OUR_THREADS thread) ==" >&2
ours=$(run_wrk "http://127.0.0.1:$OUR_PORT/")
kill "${pids[0]}" 2> /dev/null || true

taskset -c "$SERVER_CPU" nginx -p "$tmp" -c "$tmp/nginx.conf" &
pids+=($!)
sleep 1
curl -sf "http://127.0.0.1:$NGINX_PORT/" > /dev/null
echo "== nginx (1 worker) ==" >&2
theirs=$(run_wrk "http://127.0.0.1:$NGINX_PORT/")

echo "requests/s: ours=$ours nginx=$theirs"
