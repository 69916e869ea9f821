# Shared parts of the wrk benches beside nginx; sourced by bench/*_wrk.sh after they
# have set DURATION and ROUNDS. BUILD, SERVER_CPU and WRK_CPU default here.
BUILD=${BUILD:-build-bench}
SERVER_CPU=${SERVER_CPU:-1}
WRK_CPU=${WRK_CPU:-2}
INSTALLER="$BUILD/tools/hox-installer/hox-installer"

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
events { worker_connections 4096; }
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
  grep "Non-2xx\|Socket errors" "$tmp/wrk.out" | sed "s|^ *|  wrk -c$1 $2: |" >&2 || true
  awk '/Requests\/sec/ {print $2}' "$tmp/wrk.out"
}

median() { tr ' ' '\n' | grep -v '^$' | sort -g | awk '{a[NR]=$1} END {print (NR % 2) ? a[(NR+1)/2] : (a[NR/2]+a[NR/2+1])/2}'; }

# The median of the per-round ratios of two lists of runs (space-separated, in round
# order) and their spread: "0.95 [0.90-1.02]".
ratio_summary() {
  local ratios
  ratios=$(paste -d' ' <(printf '%s\n' $1) <(printf '%s\n' $2) | awk '{print $1 / $2}')
  printf "%.2f [%s]" "$(echo "$ratios" | median)" \
    "$(echo "$ratios" | sort -g | awk 'NR == 1 {lo = $1} {hi = $1} END {printf "%.2f-%.2f", lo, hi}')"
}

# ROUNDS runs of each server with $2 connections, alternating which goes first; prints
# one row: label $1, connections, both medians, the median of the rounds' ratios (each
# round's run of ours over its run of nginx) and their spread, every run. With a fifth
# argument (the build before, serving the same paths) the three take turns in a
# rotating order, and the row adds its median, its ratio to nginx and ours over it.
compare_row() {
  local label=$1 c=$2 our_url=$3 nginx_url=$4 before_url=${5:-} i mo mt mb
  local ours=() theirs=() before=()
  for ((i = 0; i < ROUNDS; i++)); do
    if [ -n "$before_url" ]; then
      case $((i % 3)) in
        0) ours+=("$(run_wrk "$c" "$our_url")"); before+=("$(run_wrk "$c" "$before_url")"); theirs+=("$(run_wrk "$c" "$nginx_url")") ;;
        1) theirs+=("$(run_wrk "$c" "$nginx_url")"); ours+=("$(run_wrk "$c" "$our_url")"); before+=("$(run_wrk "$c" "$before_url")") ;;
        2) before+=("$(run_wrk "$c" "$before_url")"); theirs+=("$(run_wrk "$c" "$nginx_url")"); ours+=("$(run_wrk "$c" "$our_url")") ;;
      esac
    elif ((i % 2 == 0)); then
      ours+=("$(run_wrk "$c" "$our_url")")
      theirs+=("$(run_wrk "$c" "$nginx_url")")
    else
      theirs+=("$(run_wrk "$c" "$nginx_url")")
      ours+=("$(run_wrk "$c" "$our_url")")
    fi
  done
  local run
  for run in "${ours[@]}" "${theirs[@]}" "${before[@]}"; do
    awk -v r="$run" 'BEGIN {exit !(r > 0)}' || { echo "--- FAILED: a wrk run of $label at $c connections gave no rate"; exit 1; }
  done
  mo=$(echo "${ours[*]}" | median)
  mt=$(echo "${theirs[*]}" | median)
  if [ -n "$before_url" ]; then
    mb=$(echo "${before[*]}" | median)
    printf "%-10s %6s %10s %10s %10s  ours/nginx %s  before/nginx %s  ours/before %s   (ours: %s; before: %s; nginx: %s)\n" \
      "$label" "$c" "$mo" "$mb" "$mt" "$(ratio_summary "${ours[*]}" "${theirs[*]}")" \
      "$(ratio_summary "${before[*]}" "${theirs[*]}")" "$(ratio_summary "${ours[*]}" "${before[*]}")" \
      "${ours[*]}" "${before[*]}" "${theirs[*]}"
    return
  fi
  printf "%-10s %6s %12s %12s %19s   (ours: %s; nginx: %s)\n" "$label" "$c" "$mo" "$mt" \
    "$(ratio_summary "${ours[*]}" "${theirs[*]}")" "${ours[*]}" "${theirs[*]}"
}

# Starts the bind service as the installer runs it (bind mode, shipped settings, its own
# logging, root $tmp/root) on 127.0.0.1:$1 with one runtime worker, like nginx's one
# worker, on CPU $SERVER_CPU; returns once it has launched.
start_bind_service() {
  [ -x "$INSTALLER" ] || { echo "no $INSTALLER: build hox-installer in $BUILD first"; exit 1; }
  QUIL_ASYNC_WORKER_THREADS=1 taskset -c "$SERVER_CPU" "$INSTALLER" --bind --root "$tmp/root" --port "$1" \
    --strict-host 127.0.0.1 > "$tmp/installer.out" 2>&1 &
  pids+=($!)
  for _ in $(seq 1 300); do
    [ -s "$tmp/root/data/hox-control/access-token" ] && grep -q "hox activate control service launched" "$tmp/installer.out" && break
    sleep 0.1
  done
}
