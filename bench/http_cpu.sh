#!/usr/bin/env bash
# CPU per request of the HTTP-over-TCP listener beside nginx (one worker), on loopback:
# the same wrk runs as bench/http_wrk.sh against "/" (13 bytes), alternating between
# the servers, each time reading the server's user and system CPU time from /proc
# and counting its system calls (perf stat): all of them, and the receives, sends and
# waits among them (recvfrom, read, sendmsg, writev, epoll_wait, epoll_ctl). Prints one
# line per run, then for each connection count the medians and the median [spread] of
# the rounds' ratios of CPU per request (ours over nginx). BEFORE, a Release build of the
# code before a change, adds its server to every round (and its ratios).
#   bench/http_cpu.sh            (after `make bench`, or set BUILD to a Release build)
# Settings: BUILD, BEFORE, DURATION (s per run), ROUNDS, CONNS ("32 256"), SERVER_CPU,
# WRK_CPU, OUR_PORT, NGINX_PORT, BEFORE_PORT.
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD=${BUILD:-build-bench}
BEFORE=${BEFORE:-}
DURATION=${DURATION:-3}
ROUNDS=${ROUNDS:-3}
CONNS=${CONNS:-"32 256"}
SERVER_CPU=${SERVER_CPU:-1}
WRK_CPU=${WRK_CPU:-2}
OUR_PORT=${OUR_PORT:-18080}
NGINX_PORT=${NGINX_PORT:-18081}
BEFORE_PORT=${BEFORE_PORT:-18082}

[ -x "$BUILD/bench/http_bench" ] || { echo "no $BUILD/bench/http_bench: run make bench first"; exit 1; }
[ -z "$BEFORE" ] || [ -x "$BEFORE/bench/http_bench" ] || { echo "no $BEFORE/bench/http_bench"; exit 1; }
command -v perf > /dev/null || { echo "needs perf"; exit 1; }
source bench/wrk_common.sh

write_nginx_conf "$NGINX_PORT" <<LOC
    location = / {
      default_type text/plain;
      return 200 "Hello, World!";
    }
LOC
total=$(( ROUNDS * 3 * $(echo $CONNS | wc -w) * (DURATION + 2) + 30 ))
taskset -c "$SERVER_CPU" "$BUILD/bench/http_bench" --serve "$OUR_PORT" 1 "$total" &
pids+=($!)
ours=$!
taskset -c "$SERVER_CPU" nginx -p "$tmp" -c "$tmp/nginx.conf" &
pids+=($!)
nginx_master=$!
before_pid=
if [ -n "$BEFORE" ]; then
  taskset -c "$SERVER_CPU" "$BEFORE/bench/http_bench" --serve "$BEFORE_PORT" 1 "$total" &
  pids+=($!)
  before_pid=$!
fi
sleep 1
worker=$(pgrep -P "$nginx_master" | head -1)
[ -n "$worker" ] || { echo "--- FAILED: no nginx worker"; exit 1; }

KINDS=(recvfrom read sendmsg writev epoll_wait epoll_ctl)

# One wrk run against $2 with $3 connections; prints the server $1's requests per
# second, CPU microseconds per request (user, system) and system calls per request.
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
  [ -n "$reqs" ] && [ "$reqs" -gt 0 ] || { echo "--- FAILED: wrk against $url gave no requests" >&2; return 1; }
  calls=$(grep raw_syscalls "$tmp/perf.out" | cut -d, -f1)
  local kinds=""
  for k in "${KINDS[@]}"; do
    kinds+=$(awk -F, -v k="sys_enter_$k" -v r="$reqs" -v n="$k" '$3 ~ k"$" && $1 > 0 {printf " %s %.2f", n, $1/r}' "$tmp/perf.out")
  done
  awk -v r="$reqs" -v rps="$rps" -v u=$((u1 - u0)) -v s=$((s1 - s0)) -v t="$tck" -v sc="$calls" -v kinds="$kinds" \
    'BEGIN {printf "%9.0f req/s  user %5.2f us  sys %5.2f us  %4.2f syscalls per request:%s\n", rps, u*1e6/t/r, s*1e6/t/r, sc/r, kinds}'
}

# The run's CPU per request (user + system) and its user part, from a measure line.
cpu_of() { awk '{print $4 + $7}' <<< "$1"; }
user_of() { awk '{print $4}' <<< "$1"; }

# One measured run of server $1 ("ours", "nginx" or "before") with $2 connections:
# printed, and its figures appended to that server's lists.
declare -A cpu user
run_one() {
  local who=$1 c=$2 line
  case $who in
    ours) line=$(measure "$ours" "http://127.0.0.1:$OUR_PORT/" "$c") ;;
    nginx) line=$(measure "$worker" "http://127.0.0.1:$NGINX_PORT/" "$c") ;;
    before) line=$(measure "$before_pid" "http://127.0.0.1:$BEFORE_PORT/" "$c") ;;
  esac
  printf "c=%-4s %-6s %s\n" "$c" "$who" "$line"
  cpu[$who]+=" $(cpu_of "$line")"
  user[$who]+=" $(user_of "$line")"
}

echo "wrk -t1, keep-alive, $DURATION s per run; server on CPU $SERVER_CPU, wrk on CPU $WRK_CPU (CPU figures include the perf count); load average $(cut -d' ' -f1-3 /proc/loadavg)"
summary=()
for c in $CONNS; do
  cpu=([ours]= [nginx]= [before]=)
  user=([ours]= [nginx]= [before]=)
  for ((i = 0; i < ROUNDS; i++)); do
    if [ -n "$BEFORE" ]; then
      case $((i % 3)) in
        0) order=(ours before nginx) ;;
        1) order=(nginx ours before) ;;
        2) order=(before nginx ours) ;;
      esac
    elif ((i % 2 == 0)); then
      order=(ours nginx)
    else
      order=(nginx ours)
    fi
    for who in "${order[@]}"; do run_one "$who" "$c"; done
  done
  row="c=$c CPU per request: ours $(echo "${cpu[ours]}" | median) us (user $(echo "${user[ours]}" | median)), nginx $(echo "${cpu[nginx]}" | median) us (user $(echo "${user[nginx]}" | median))"
  row+="; ours/nginx $(ratio_summary "${cpu[ours]}" "${cpu[nginx]}"), user $(ratio_summary "${user[ours]}" "${user[nginx]}")"
  if [ -n "$BEFORE" ]; then
    row+="; before $(echo "${cpu[before]}" | median) us (user $(echo "${user[before]}" | median)), before/nginx $(ratio_summary "${cpu[before]}" "${cpu[nginx]}"), ours/before $(ratio_summary "${cpu[ours]}" "${cpu[before]}")"
  fi
  summary+=("$row")
done
printf '%s\n' "${summary[@]}"
echo "load average after: $(cut -d' ' -f1-3 /proc/loadavg)"
