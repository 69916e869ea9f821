# Shared parts of the wrk benches beside nginx; sourced by bench/*_wrk.sh after they
# have set DURATION, ROUNDS, WRK_CPU.

for tool in wrk nginx taskset curl; do
  command -v "$tool" > /dev/null || { echo "needs $tool (apt-get install wrk nginx-light)"; exit 1; }
done

tmp=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2> /dev/null || true; done
  wait 2> /dev/null || true
  rm -rf "$tmp"
}
trap cleanup EXIT

# Writes $tmp/nginx.conf: one worker, no access log, temp paths under $tmp, listening on
# 127.0.0.1:$1 with the location blocks given on stdin.
write_nginx_conf() {
  local locations
  locations=$(cat)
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
    listen 127.0.0.1:$1;
$locations
  }
}
CONF
  # nginx's worker may run as an unprivileged user
  chmod -R a+rX "$tmp"
}

# Requests per second of one wrk run.
run_wrk() {
  taskset -c "$WRK_CPU" wrk -t1 -c"$1" -d"${DURATION}s" "$2" > "$tmp/wrk.out"
  if grep -q "Non-2xx\|Socket errors" "$tmp/wrk.out"; then cat "$tmp/wrk.out" >&2; fi
  awk '/Requests\/sec/ {print $2}' "$tmp/wrk.out"
}

median() { tr ' ' '\n' | grep -v '^$' | sort -g | awk '{a[NR]=$1} END {print (NR % 2) ? a[(NR+1)/2] : (a[NR/2]+a[NR/2+1])/2}'; }

# ROUNDS runs of each server with $2 connections, alternating which goes first; prints
# one row: label $1, connections, both medians, their ratio, every run.
compare_row() {
  local label=$1 c=$2 our_url=$3 nginx_url=$4 i mo mt
  local ours=() theirs=()
  for ((i = 0; i < ROUNDS; i++)); do
    if ((i % 2 == 0)); then
      ours+=("$(run_wrk "$c" "$our_url")")
      theirs+=("$(run_wrk "$c" "$nginx_url")")
    else
      theirs+=("$(run_wrk "$c" "$nginx_url")")
      ours+=("$(run_wrk "$c" "$our_url")")
    fi
  done
  mo=$(echo "${ours[*]}" | median)
  mt=$(echo "${theirs[*]}" | median)
  printf "%-10s %6s %12s %12s %7.2f   (ours: %s; nginx: %s)\n" "$label" "$c" "$mo" "$mt" \
    "$(awk -v a="$mo" -v b="$mt" 'BEGIN {print a / b}')" "${ours[*]}" "${theirs[*]}"
}
