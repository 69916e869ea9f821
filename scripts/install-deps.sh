#!/usr/bin/env bash
# Installs every Debian package the build, the tests and the benchmarks need.
# Idempotent: packages already present are skipped, and apt is only touched when
# something is missing.
set -euo pipefail

PKGS=(
  # toolchain
  build-essential g++ cmake ninja-build pkg-config clang-16 libclang-rt-16-dev lld
  # libraries
  libasio-dev libssl-dev libsecp256k1-dev nlohmann-json3-dev libtomlplusplus-dev
  libcli11-dev libfmt-dev libcurl4-openssl-dev libsqlite3-dev libarchive-dev
  zlib1g-dev libbz2-dev libzstd-dev libqrencode-dev libdw-dev
  # tests and benchmarks; stress-ng loads the machine for the suite's runs under load
  libgtest-dev libgmock-dev libbenchmark-dev stress-ng
  # independent checkers used by the tests
  openssl sqlite3 curl xxd binutils protobuf-compiler python3 python3-protobuf
  python3-h11 python3-base58 python3-cryptography python3-ecdsa zbar-tools
  iproute2 nftables ethtool util-linux procps coreutils strace tcpdump python3-scapy iperf3
  netcat-openbsd socat iputils-ping
  # delay on a path between namespaces (the kernel has no netem): vde hubs joined by wirefilter
  vde-switch vde-wirefilter
  # benchmarks' HTTP reference server (started by the benches on a loopback port) and load tool
  nginx-light wrk
  # build cache
  ccache
)

missing=()
for p in "${PKGS[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
echo "installing: ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -q
# Packages that ship a service (nginx) must not start it on install: the benches run
# their own instance on a loopback port.
policy=/usr/sbin/policy-rc.d
if [ ! -e "$policy" ]; then
  printf '#!/bin/sh\nexit 101\n' | $SUDO tee "$policy" >/dev/null
  $SUDO chmod +x "$policy"
  trap '$SUDO rm -f "$policy"' EXIT
fi
$SUDO apt-get install -y -q --no-install-recommends "${missing[@]}"
