#!/usr/bin/env bash
# Starts, on loopback, the peers the installer's modes talk to, so that every mode can
# be tried on one machine: the meta-service stand-in the tests use
# (component/quil-meta-lib/tests/data/meta_service.py) and, when it is built, a
# named-data holder (sync_repo_holder) keeping the packages and application files that
# the objects it publishes on the meta service name: one 8 MiB package, the service
# list of each target naming a "hox-daemon" package, and one application with its
# system application list. Each mode gets a root of its own under <root>, prepared for
# it (an SN list naming no reachable super node, a local store where the mode reads
# one).
#
#   scripts/demo-peers.sh <root> [sync_repo_holder binary]
#
# The meta service listens on 127.0.0.1. The holder listens on DEMO_PEERS_ADDR, by
# default the machine's first global IPv4 address (127.0.0.1 when it has none): the
# installer's named-data client dials a loopback address a peer publishes only when it
# has no other address itself.
#
# Prints the environment line for the installer and the command of each mode, then
# serves until its standard input closes (Ctrl-D), it is interrupted or hung up, or its
# parent ends; it then ends the peers it started, and nothing else.
set -euo pipefail
root="${1:?usage: demo-peers.sh <root> [sync_repo_holder]}"
root="$(mkdir -p "$root" && cd "$root" && pwd)"
here="$(cd "$(dirname "$0")/.." && pwd)"
holder_bin="${2:-$here/build/bench/sync_repo_holder}"
python="$(command -v python3)"
state="$(mktemp -d "${TMPDIR:-/tmp}/quil-demo-peers.XXXXXX")"
parent="$PPID"
first_ipv4() {
  { ip -4 -o addr show scope global 2>/dev/null | awk '{ sub("/.*", "", $4); print $4 }'
    hostname -I 2>/dev/null | tr ' ' '\n'; } | grep -m1 -E '^[0-9]+(\.[0-9]+){3}$' || true
}
addr="${DEMO_PEERS_ADDR:-$(first_ipv4)}"
addr="${addr:-127.0.0.1}"
pids=()
stop() {
  exec 7>&- 8>&- 2>/dev/null || true
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  rm -rf "$state"
}
trap stop EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
trap 'exit 129' HUP

# Waits (up to 60 s) until file $1 holds a line matching $2; a peer writes it once it is
# ready. $3 names the peer, $4 is its log.
wait_line() {
  for _ in $(seq 600); do
    if grep -q "$2" "$1" 2>/dev/null; then return 0; fi
    sleep 0.1
  done
  echo "demo-peers: $3 did not start; its log: $4" >&2
  cat "$4" >&2 || true
  exit 1
}

# Each peer ends when its standard input closes: it reads a pipe that only this script
# holds open (its other children get the pipes closed), so the peers end with the
# script however it ends, a SIGKILL included.
mkfifo "$state/meta.in"
"$python" "$here/component/quil-meta-lib/tests/data/meta_service.py" "$state/meta" \
  < "$state/meta.in" > /dev/null 2> "$state/meta.log" &
pids+=($!)
exec 7> "$state/meta.in"
mkdir -p "$state/meta"
wait_line "$state/meta/port" . "the meta service" "$state/meta.log"
meta="http://127.0.0.1:$(cat "$state/meta/port")"
put() { curl -s -f --noproxy '*' -X POST --data-binary "$1" "$meta/_admin/put" > /dev/null 7>&- 8>&-; }

# The packages the holder keeps: the hox-daemon service package (its start program a
# stand-in daemon that stays up for two minutes) and the files of one application
# version (an ACL, a service zip and a web zip).
src="$state/src"
mkdir -p "$src/app/acl"
printf '[acl]\n' > "$src/app/acl/acl.toml"
"$python" - "$src" <<'PY'
import sys, zipfile
src = sys.argv[1]
def pack(path, entries):
    with zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED) as z:
        for name, text, mode in entries:
            info = zipfile.ZipInfo(name, (2024, 1, 1, 0, 0, 0))
            info.external_attr = (0o100000 | mode) << 16
            info.compress_type = zipfile.ZIP_DEFLATED
            z.writestr(info, text)
pack(f"{src}/hox-daemon.zip", [
    ("package.cfg", '{"scripts":{"start":"sh {root}/start.sh"},"version":"1.2.3"}', 0o644),
    ("start.sh", "# Stand-in daemon: records its pid and stays up for two minutes.\n"
                 "echo $$ > daemon.pid\nexec sleep 120\n", 0o755)])
pack(f"{src}/app/service.zip", [
    ("package.cfg", "{}", 0o644),
    ("bin/run.sh", "#!/bin/sh\necho demo-app service\n", 0o755)])
pack(f"{src}/app/web.zip", [
    ("index.html", "<html><body>demo-app</body></html>\n", 0o644),
    ("js/app.js", "console.log('demo-app');\n", 0o644)])
PY

with_holder=0
holder_pid=
if [ -x "$holder_bin" ]; then
  mkfifo "$state/holder.in"
  "$holder_bin" "$addr" 8 "$state/www" "$state/holder" --demo "$src" < "$state/holder.in" \
    > "$state/holder.out" 2> "$state/holder.log" 7>&- &
  holder_pid=$!
  pids+=($!)
  exec 8> "$state/holder.in"
  wait_line "$state/holder.out" '^ready ' "the holder" "$state/holder.log"
  # The holder's Device (with its TCP chunk route), the 8 MiB package's File and every
  # demo object go on the meta service.
  put @"$state/holder/holder-tcp.json"
  put @"$state/holder/file.json"
  while IFS= read -r line; do put "$line"; done < "$state/holder/demo-puts.jsonl"
  daemon_package="$(sed -n 's/^daemon_package=//p' "$state/holder/demo.txt")"
  app="$(sed -n 's/^app=//p' "$state/holder/demo.txt")"
  with_holder=1
fi

# The roots. Every one gets the SN list (a super node that never answers: the clients
# then dial the holder's own route).
modes=(sync-repo local wemb default synology apps)
for m in "${modes[@]}"; do
  mkdir -p "$root/$m/etc/desc/sn"
  if [ "$with_holder" = 1 ]; then cp "$state/holder/sn.desc" "$root/$m/etc/desc/sn/sn.desc"; fi
done
# --sync-repo (target solo): the device configuration listing the 8 MiB package.
if [ "$with_holder" = 1 ]; then
  mkdir -p "$root/sync-repo/repo_store"
  cp "$state/holder/device-config.toml" "$root/sync-repo/repo_store/device-config.toml"
  # wemb: the service list comes from the meta chain, its package from the local store.
  mkdir -p "$root/wemb/repo_store/$(dirname "$daemon_package")"
  cp "$src/hox-daemon.zip" "$root/wemb/repo_store/$daemon_package"
  # The application modes (target solo) read a device configuration with no service.
  mkdir -p "$root/apps/repo_store"
  echo 'service = []' > "$root/apps/repo_store/device-config.toml"
fi
# --local (target solo): the local store of make run.
bash "$here/scripts/demo-repo.sh" "$root/local"

installer="$here/build/tools/hox-installer/hox-installer"
echo "meta service: $meta"
echo "  export QUIL_META_URL=$meta"
echo "  $installer --root $root/local --target solo --local   # registers a new device, then installs solo"
if [ "$with_holder" = 1 ]; then
  echo "named-data holder: $addr (chunk port 5310, file port 5312)"
  echo "  $installer --root $root/sync-repo --target solo --sync-repo   # fills repo_store with an 8 MiB package"
  for t in wemb default synology; do
    echo "  $installer --root $root/$t --target $t   # the service list from the meta service"
  done
  echo "  $installer --root $root/apps --target solo --download-app $app   # fills app_repo"
  echo "  $installer --root $root/apps --target solo --sync-app-repo   # the system application list"
else
  echo "named-data holder: not built ($holder_bin); make demo-peers builds it"
fi
echo "peer processes: meta $((pids[0]))${holder_pid:+ holder $holder_pid}"
echo "serving until this input closes (Ctrl-D) or Ctrl-C"

# Reads the input a second at a time, so that a parent that ended (this script handed
# to another) ends the peers too; an interrupt ends the read at once.
while :; do
  rc=0
  read -r -t 1 _ || rc=$?
  if [ "$rc" -ne 0 ] && [ "$rc" -le 128 ]; then break; fi
  now="$(awk '{print $4}' "/proc/$$/stat" 2>/dev/null || echo 0)"
  if [ "$now" != "$parent" ]; then break; fi
done
