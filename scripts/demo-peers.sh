#!/usr/bin/env bash
# Starts, on loopback, the peers the installer's modes talk to, so that the modes that
# need them can be tried on one machine: the meta-service stand-in the tests use
# (component/quil-meta-lib/tests/data/meta_service.py) and, when it is built, the
# named-data holder of the --sync-repo bench (sync_repo_holder) keeping one package,
# published on the meta service. <root> is prepared for them: the holder's device
# configuration goes to <root>/repo_store and an SN list to <root>/etc/desc/sn.
#
#   scripts/demo-peers.sh <root> [sync_repo_holder binary]
#
# Prints the environment line for the installer and the commands to try, then serves
# until its standard input closes (Ctrl-D) or it is interrupted; it ends the peers it
# started, and nothing else.
set -euo pipefail
root="${1:?usage: demo-peers.sh <root> [sync_repo_holder]}"
here="$(cd "$(dirname "$0")/.." && pwd)"
holder_bin="${2:-$here/build/bench/sync_repo_holder}"
python="$(command -v python3)"
state="$(mktemp -d "${TMPDIR:-/tmp}/quil-demo-peers.XXXXXX")"
pids=()
feeds=()
stop() {
  for fd in "${feeds[@]}"; do eval "exec $fd>&-" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  rm -rf "$state"
}
trap stop EXIT
trap 'exit 130' INT TERM

# Waits (up to 60 s) for a file a peer writes once it is ready.
wait_file() {
  for _ in $(seq 600); do
    if [ -s "$1" ]; then return 0; fi
    sleep 0.1
  done
  echo "demo-peers: $2 did not start; its log: $3" >&2
  cat "$3" >&2 || true
  exit 1
}

# The meta service: it ends when its standard input closes, so it reads a pipe this
# script holds open.
mkfifo "$state/meta.in"
"$python" "$here/component/quil-meta-lib/tests/data/meta_service.py" "$state/meta" \
  < "$state/meta.in" > /dev/null 2> "$state/meta.log" &
pids+=($!)
exec 7> "$state/meta.in"
feeds+=(7)
mkdir -p "$state/meta"
wait_file "$state/meta/port" "the meta service" "$state/meta.log"
meta="http://127.0.0.1:$(cat "$state/meta/port")"

mkdir -p "$root/repo_store" "$root/etc/desc/sn"
with_holder=0
if [ -x "$holder_bin" ]; then
  mkfifo "$state/holder.in"
  "$holder_bin" 127.0.0.1 8 "$state/www" "$state/holder" < "$state/holder.in" \
    > "$state/holder.out" 2> "$state/holder.log" &
  pids+=($!)
  exec 8> "$state/holder.in"
  feeds+=(8)
  for _ in $(seq 600); do
    if grep -q '^ready ' "$state/holder.out" 2>/dev/null; then break; fi
    sleep 0.1
  done
  grep -q '^ready ' "$state/holder.out" || { echo "demo-peers: the holder did not start" >&2; cat "$state/holder.log" >&2; exit 1; }
  # The package's File object and the holder's Device (with its TCP chunk route) go on
  # the meta service; the device configuration that lists the package and an SN list go
  # into the root.
  curl -s -f --noproxy '*' -X POST --data-binary @"$state/holder/file.json" "$meta/_admin/put" > /dev/null
  curl -s -f --noproxy '*' -X POST --data-binary @"$state/holder/holder-tcp.json" "$meta/_admin/put" > /dev/null
  cp "$state/holder/device-config.toml" "$root/repo_store/device-config.toml"
  cp "$state/holder/sn.desc" "$root/etc/desc/sn/sn.desc"
  with_holder=1
fi

installer="$here/build/tools/hox-installer/hox-installer"
echo "meta service: $meta"
echo "  export QUIL_META_URL=$meta"
echo "  bash $here/scripts/demo-repo.sh $here/quil-root"
echo "  $installer --root $here/quil-root --target solo --local   # registers the new device, then installs solo"
if [ "$with_holder" = 1 ]; then
  echo "named-data holder: 127.0.0.1 (chunk port 5310), one 8 MiB package: $(sed -n 's/^ready //p' "$state/holder.out")"
  echo "  $installer --root $root --target solo --sync-repo    # fills $root/repo_store"
else
  echo "named-data holder: not built ($holder_bin); make demo-peers builds it"
fi
echo "serving until this input closes (Ctrl-D) or Ctrl-C"
# Waited for in the background, so that an interrupt ends the peers at once.
cat <&0 > /dev/null &
wait $! || true
