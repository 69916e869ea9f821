#!/usr/bin/env python3
"""The chunk channel (NDN over a UDP tunnel) between two processes over real paths,
beside its anchors from the same run.

Two `ndn_path_peer` processes run in two network namespaces: the holder serves one chunk
of pattern bytes, the fetcher dials it over UDP and reads the chunk through a ChunkTask
over the UDP channel, checking every byte. The time runs from the task's start to the
reader's last byte. Paths (the namespaces and links of package_path_bench.py):

  veth              a veth pair, no loss: the loss-free figure
  veth loss 1 %     the same pair, nftables dropping 1 % of the peers' UDP datagrams at
                    each end's input (random), so pieces, answers and controls all lose
  veth loss 5 %     the same with 5 %
  wirefilter 26 ms  the namespaces joined through two vde hubs and a wirefilter that
                    delays each direction by 26 ms (about a 53 ms round trip)

Anchors from the same run: iperf3 (kernel TCP) over the veth pair and over the
wirefilter path, same byte count. The loss rows are read against the loss-free chunk
channel row (goals 0.7 and 0.5 of its rate), the delay row against iperf3 on the same
path (goal 0.8). Rounds alternate ours and the anchor; each round is a new pair of
processes.

Needs root, ip, nft, iperf3, vde_switch and wirefilter. Usage, after `make bench`:

  sudo bench/chunk_path_bench.py [--peer build-bench/bench/ndn_path_peer] [--rounds 3]
                                 [--mib 64] [--delay-mib 32] [--only veth|wirefilter]
                                 [--compare LABEL=PATH ...]
"""
import argparse
import os
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from package_path_bench import Path, iperf3, mbps  # noqa: E402

HOLDER_PORT = 41999
FETCHER_PORT = 42000  # fixed in ndn_path_peer
BOUND_S = 600


def chunk_fetch(path, binary, mib, seed):
    """Seconds the fetcher takes for one chunk of `mib` MiB from the holder."""
    workdir = tempfile.mkdtemp(prefix="quil-chunk-path-")
    device = os.path.join(workdir, "holder.dev")
    holder = subprocess.Popen(
        path.exec(1).split() + [binary, "serve", path.addr[1], str(HOLDER_PORT), str(mib), str(seed), device],
        stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=open(os.path.join(workdir, "holder.err"), "w"),
        text=True)
    try:
        line = holder.stdout.readline()
        if not line.startswith("ready "):
            raise RuntimeError("holder: " + line + open(os.path.join(workdir, "holder.err")).read())
        chunk = line.split()[1]
        r = subprocess.run(
            path.exec(0).split() + [binary, "fetch", path.addr[0], device, path.addr[1], str(HOLDER_PORT), chunk,
                                    str(mib), str(seed)],
            capture_output=True, text=True, timeout=BOUND_S)
        if r.returncode != 0 or not r.stdout.startswith("fetched "):
            raise RuntimeError("fetch: " + r.stdout + r.stderr)
        return float(r.stdout.split()[3])
    finally:
        holder.stdin.close()
        try:
            holder.wait(30)
        except subprocess.TimeoutExpired:
            holder.kill()
            holder.wait()
        subprocess.run(["rm", "-rf", workdir])


def summary(values):
    values = sorted(values)
    return statistics.median(values), values[0], values[-1]


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--peer", default="build-bench/bench/ndn_path_peer")
    # Builds to set side by side in one run (LABEL=PATH, repeatable): each round runs
    # every one of them, then the anchor, so before and after share the machine's state.
    ap.add_argument("--compare", action="append", default=[], metavar="LABEL=PATH")
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--mib", type=int, default=64)
    ap.add_argument("--delay-mib", type=int, default=32)
    ap.add_argument("--delay-ms", type=int, default=26)
    ap.add_argument("--only", choices=["veth", "wirefilter"])
    args = ap.parse_args()
    if os.geteuid() != 0:
        sys.exit("chunk_path_bench needs root (network namespaces, nft)")
    peers = [("", os.path.abspath(args.peer))]
    if args.compare:
        peers = []
        for spec in args.compare:
            label, _, path = spec.partition("=")
            if not path:
                sys.exit("--compare wants LABEL=PATH")
            peers.append((" [" + label + "]", os.path.abspath(path)))
    rows = {}

    def add(name, seconds, size):
        rows.setdefault(name, []).append(mbps(size, seconds))

    tag = "qcp%d" % (os.getpid() % 10000)
    seed = 1
    if args.only != "wirefilter":
        size = args.mib << 20
        veth = Path(tag + "v", "10.83.1", "veth")
        try:
            for _ in range(args.rounds):
                for loss in (0, 1, 5):
                    veth.loss(loss, [HOLDER_PORT, FETCHER_PORT])
                    seed += 1
                    for label, binary in peers:
                        add(f"chunk channel veth loss {loss} %{label}", chunk_fetch(veth, binary, args.mib, seed),
                            size)
                veth.loss(0, [])
                add("iperf3 veth", iperf3(veth, size), size)
        finally:
            veth.close()
    if args.only != "veth":
        size = args.delay_mib << 20
        wire = Path(tag + "w", "10.83.2", "wirefilter", args.delay_ms)
        try:
            rtt = subprocess.run(wire.exec(0) + f"ping -c5 -i0.2 {wire.addr[1]}", shell=True, capture_output=True,
                                 text=True).stdout.strip().splitlines()[-1]
            print("wirefilter round trip:", rtt)
            for _ in range(args.rounds):
                seed += 1
                for label, binary in peers:
                    add(f"chunk channel wirefilter {args.delay_ms} ms{label}",
                        chunk_fetch(wire, binary, args.delay_mib, seed), size)
                add(f"iperf3 wirefilter {args.delay_ms} ms", iperf3(wire, size), size)
        finally:
            wire.close()

    print(f"{'row':52} {'MB/s median':>12} {'[min-max]':>18}")
    for name, v in rows.items():
        m, lo, hi = summary(v)
        print(f"{name:52} {m:12.1f} [{lo:7.1f}-{hi:7.1f}]")

    def ratio(num, den, label):
        if num in rows and den in rows:
            # Per round: the same round's figure over its anchor.
            per = [a / b for a, b in zip(rows[num], rows[den])]
            m, lo, hi = summary(per)
            print(f"{label:52} {m:12.2f} [{lo:7.2f}-{hi:7.2f}]")

    for label, _ in peers:
        ratio(f"chunk channel veth loss 0 %{label}", "iperf3 veth", f"veth: chunk channel / iperf3{label}")
        ratio(f"chunk channel veth loss 1 %{label}", f"chunk channel veth loss 0 %{label}",
              f"1 % loss / loss-free (goal 0.7){label}")
        ratio(f"chunk channel veth loss 5 %{label}", f"chunk channel veth loss 0 %{label}",
              f"5 % loss / loss-free (goal 0.5){label}")
        ratio(f"chunk channel wirefilter {args.delay_ms} ms{label}", f"iperf3 wirefilter {args.delay_ms} ms",
              f"{args.delay_ms} ms: chunk channel / iperf3 (goal 0.8){label}")


if __name__ == "__main__":
    main()
