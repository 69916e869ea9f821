#!/usr/bin/env python3
"""Package stream goodput between two processes over real paths, beside its anchors.

Two transport stacks (`quil_zav_netns_peer`) run in two network namespaces; one sends a
package stream of pattern bytes to the other, which checks its digest. The time runs
from the sender's "connected" line to the receiver's "recv-end" line. Paths:

  veth              a veth pair, no loss: the loss-free figure (the pair carries each
                    datagram alone, as a wire does: segmented sends are cut before it)
  veth loss 1 %     the same pair, nftables dropping 1 % of the peers' UDP datagrams at
                    each end's input (random), so both directions lose
  veth loss 5 %     the same with 5 %
  wirefilter 26 ms  the namespaces joined through two vde hubs and a wirefilter that
                    delays each direction by 26 ms (about a 53 ms round trip)

Anchors from the same run: iperf3 (kernel TCP) over the veth pair and over the
wirefilter path, same byte count. The loss rows are read against the loss-free
package-stream row. Rounds alternate ours and the anchor.

The sender writes 128 KiB at a time, as iperf3 does, and the receiver reads as much;
the peers make and hash the pattern on a thread of their own, beside the stacks' io
threads. With --flow-cpus the peers and the iperf3 ends run on those cores only, and
the pattern threads on the --aside-cpus (which it then needs, apart from the flow's):
the flow's cores carry the flow alone, on both sides of the comparison. The row "1 KiB writes" moves the same bytes over the same pair in 1 KiB writes
and is read against the 128 KiB row (the package stream merges small writes into whole
segments, as kernel TCP does).

Needs root, ip, nft, iperf3, vde_switch and wirefilter (scripts/install-deps.sh
installs them). Usage, after `make bench`:

  sudo bench/package_path_bench.py [--peer build-bench/component/quil-zav/quil_zav_netns_peer]
                                   [--rounds 3] [--mib 32] [--delay-mib 16]
                                   [--flow-cpus 0-3 --aside-cpus 4-5]

With --before PEER, the peer binary of a build before a change, a second pair runs the
loss-free veth row in every round beside ours (same path, same cores), and the summary
gives ours over it, rate and CPU per MB on each side.

With --udp-whole (and --loss '') the veth pair keeps its UDP segmentation offload, so a
segmented send crosses it whole, as the iperf3 anchor's TCP segments of up to 64 KiB do:
the kernel's cost per byte is then alike on both sides of the comparison.
"""
import argparse
import hashlib
import json
import os
import queue
import re
import shutil
import statistics
import subprocess
import sys
import tempfile
import threading
import time

VPORT = 7
WRITE = 128 * 1024  # bytes per write, as the iperf3 anchor writes
SMALL_WRITE = 1024
BOUND_S = 300  # a transfer that takes longer than this is a hang, not a figure


def sh(cmd, check=True):
    r = subprocess.run(cmd, shell=True, capture_output=True, text=True)
    if check and r.returncode != 0:
        raise RuntimeError(f"{cmd}: {r.stdout}{r.stderr}")
    return r


class Line:
    """A matched event line and the monotonic time it was read."""

    def __init__(self, match, at):
        self.match, self.at = match, at

    def group(self, i):
        return self.match.group(i)


class Peer:
    """One peer process; commands on stdin, event lines on stdout, its log in a file.

    A thread reads the peer's stdout all the time: a sender reports its progress (past
    each 64 KiB, at most once each 10 ms), and a pipe that nobody empties while the run
    waits on the other peer would fill and block the sender's writes, stalling the
    stream it measures."""

    def __init__(self, ns, name, addr, binary, logdir, level="warn", offload=True, cpus=None, backlog=0):
        self.log_path = os.path.join(logdir, name + ".log")
        self.log = open(self.log_path, "w")
        pin = ["taskset", "-c", cpus.flow] if cpus else []
        aside = ["--aside-cpus", cpus.aside] if cpus else []
        self.proc = subprocess.Popen(
            ["ip", "netns", "exec", ns] + pin + [binary, "--name", name, "--addr", addr, "--log", level,
             "--udp-offload", "1" if offload else "0"] + aside
            + (["--listen-backlog", str(backlog)] if backlog else []),
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=self.log, text=True, bufsize=1)
        self.lines = queue.Queue()
        # The first error line, for a wait on the other peer (see `collect`).
        self.failed = None
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()
        self.device = self.wait(r"^device ([0-9a-f]+)$", 60).group(1)
        ready = self.wait(r"^ready port=(\d+) id=(\S+)", 60)
        self.port, self.id = int(ready.group(1)), ready.group(2)

    def _read(self):
        for line in self.proc.stdout:
            if self.failed is None and re.match(r"^(send-error|recv-error|error) ", line):
                self.failed = line.rstrip("\n")
            self.lines.put((line.rstrip("\n"), time.monotonic()))
        self.lines.put((None, time.monotonic()))

    def send(self, line):
        self.proc.stdin.write(line + "\n")
        self.proc.stdin.flush()

    def wait(self, pattern, bound):
        """The first line matching `pattern`, with the time it arrived; lines before it
        that match "error" fail the run."""
        rx = re.compile(pattern)
        end = time.monotonic() + bound
        while True:
            left = end - time.monotonic()
            if left <= 0:
                raise RuntimeError(f"no line like {pattern!r} within {bound} s (log {self.log_path})")
            try:
                line, at = self.lines.get(timeout=left)
            except queue.Empty:
                continue
            if line is None:
                raise RuntimeError(f"peer ended (log {self.log_path})")
            m = rx.search(line)
            if m:
                return Line(m, at)
            if re.match(r"^(send-error|recv-error|error) ", line):
                raise RuntimeError(f"peer: {line} (log {self.log_path})")

    def collect(self, wanted, bound, others=()):
        """Lines matching each pattern of `wanted` ({pattern: count}) until every count is
        reached, with the times they arrived; lines that match none are passed over, and
        an error line fails the run, as does one of the `others` peers (a stream whose
        sender failed never ends at the receiver)."""
        rx = {p: re.compile(p) for p in wanted}
        got = {p: [] for p in wanted}
        end = time.monotonic() + bound
        while any(len(got[p]) < n for p, n in wanted.items()):
            left = end - time.monotonic()
            if left <= 0:
                raise RuntimeError(f"lines {', '.join(f'{p!r} {len(got[p])}/{n}' for p, n in wanted.items())} "
                                   f"within {bound} s (log {self.log_path})")
            for o in others:
                if o.failed:
                    raise RuntimeError(f"peer: {o.failed} (log {o.log_path})")
            try:
                line, at = self.lines.get(timeout=min(left, 0.5))
            except queue.Empty:
                continue
            if line is None:
                raise RuntimeError(f"peer ended (log {self.log_path})")
            if re.match(r"^(send-error|recv-error|error) ", line):
                raise RuntimeError(f"peer: {line} (log {self.log_path})")
            for p, r in rx.items():
                m = r.search(line)
                if m:
                    got[p].append(Line(m, at))
                    break
        return got

    def cpu_s(self):
        """CPU seconds of the process so far, the pattern threads' left out."""
        self.send("cpu")
        m = self.wait(r"^cpu process_ns=(\d+) aside_ns=(\d+)$", 30)
        return (int(m.group(1)) - int(m.group(2))) / 1e9

    def close(self):
        try:
            self.send("quit")
            self.proc.wait(10)
        except Exception:
            self.proc.kill()
            self.proc.wait()
        self.log.close()


class Path:
    """Two namespaces "<tag>a" and "<tag>b" with 10.82.<n>.1 and .2 between them."""

    def __init__(self, tag, subnet, kind, delay_ms=0, udp_whole=False):
        self.ns = [tag + "a", tag + "b"]
        self.addr = [subnet + ".1", subnet + ".2"]
        self.kind = kind
        self.dir = tempfile.mkdtemp(prefix="quil-path-")
        self.daemons = []
        for n in self.ns:
            sh(f"ip netns del {n}", check=False)
            sh(f"ip netns add {n}")
            sh(f"ip -n {n} link set lo up")
        self.dev = None
        if kind == "veth":
            dev = self.dev = [tag + "va", tag + "vb"]
            sh(f"ip link add {dev[0]} netns {self.ns[0]} type veth peer name {dev[1]} netns {self.ns[1]}")
            # Each UDP datagram crosses the pair alone, as on a wire: a segmented send is
            # cut into its datagrams before the pair, so the loss rules at the input drop
            # datagrams one by one, not whole runs. TCP keeps its offload. With
            # `udp_whole` a segmented send crosses the pair whole, as a TCP segment of
            # 64 KiB does, and reaches the receiver as one coalesced receive.
            for i in range(2 if not udp_whole else 0):
                sh(f"ip netns exec {self.ns[i]} ethtool -K {dev[i]} tx-udp-segmentation off")
        else:
            # A vde hub with a tap in each namespace; wirefilter joins the two hubs and
            # delays both directions.
            dev = [tag + "ta", tag + "tb"]
            for i in range(2):
                sock = os.path.join(self.dir, f"hub{i}")
                sh(f"ip netns exec {self.ns[i]} vde_switch --daemon --hub --tap {dev[i]} --sock {sock} "
                   f"--pidfile {sock}.pid </dev/null >{sock}.log 2>&1")
                self.daemons.append(f"{sock}.pid")
            for _ in range(100):
                if all(os.path.exists(os.path.join(self.dir, f"hub{i}", "ctl")) for i in range(2)):
                    break
                time.sleep(0.05)
            wf = os.path.join(self.dir, "wirefilter")
            self.wirefilter = subprocess.Popen(
                f"sleep infinity | exec wirefilter -v {self.dir}/hub0:{self.dir}/hub1 -d {delay_ms}",
                shell=True, stdin=subprocess.DEVNULL, stdout=open(wf + ".log", "w"), stderr=subprocess.STDOUT,
                start_new_session=True)
        for i in range(2):
            sh(f"ip -n {self.ns[i]} addr add {self.addr[i]}/24 dev {dev[i]}")
            sh(f"ip -n {self.ns[i]} link set {dev[i]} up")
        # The path is up once a ping crosses it.
        for _ in range(100):
            if sh(f"ip netns exec {self.ns[0]} ping -c1 -W1 {self.addr[1]}", check=False).returncode == 0:
                break
        else:
            raise RuntimeError(f"{kind} path {tag} never carried a ping")

    def exec(self, i):
        return f"ip netns exec {self.ns[i]} "

    def sent(self):
        """Packets and bytes each end of the veth pair has sent so far (a segmented send
        that crosses the pair whole counts as one packet)."""
        out = []
        for i in range(2):
            j = json.loads(sh(f"ip -n {self.ns[i]} -s -j link show dev {self.dev[i]}").stdout)[0]
            out.append((j["stats64"]["tx"]["packets"], j["stats64"]["tx"]["bytes"]))
        return out

    def socket_drops(self):
        """Datagrams each namespace's UDP sockets dropped for a full receive buffer so far
        (RcvbufErrors of /proc/net/snmp)."""
        out = []
        for i in range(2):
            lines = [l.split() for l in sh(self.exec(i) + "cat /proc/net/snmp").stdout.splitlines()
                     if l.startswith("Udp:")]
            out.append(int(dict(zip(lines[0][1:], lines[1][1:]))["RcvbufErrors"]))
        return out

    def loss(self, percent, ports):
        """Drops `percent` % of the datagrams to the peers' UDP ports at each end's input."""
        for i in range(2):
            sh(self.exec(i) + "nft delete table inet quilloss", check=False)
            if percent:
                rules = (f"table inet quilloss {{ chain in {{ type filter hook input priority 0; "
                         f"udp dport {{ {', '.join(map(str, ports))} }} numgen random mod 1000 < {int(percent * 10)} "
                         f"counter drop\n}}\n}}\n")
                p = subprocess.run(self.exec(i) + "nft -f -", shell=True, input=rules, text=True,
                                   capture_output=True)
                if p.returncode != 0:
                    raise RuntimeError(p.stderr)

    def dropped(self):
        total = 0
        for i in range(2):
            out = sh(self.exec(i) + "nft list table inet quilloss", check=False).stdout
            total += sum(int(x) for x in re.findall(r"packets (\d+)", out))
        return total

    def close(self):
        if self.kind != "veth":
            os.killpg(self.wirefilter.pid, 9)
            self.wirefilter.wait()
            for pidfile in self.daemons:
                try:
                    os.kill(int(open(pidfile).read().strip()), 9)
                except (OSError, ValueError):
                    pass
        for n in self.ns:
            sh(f"ip netns del {n}", check=False)
        shutil.rmtree(self.dir, ignore_errors=True)


def pattern_digest_ok(a_end, b_end):
    return a_end.group(2) == b_end.group(2) and a_end.group(1) == b_end.group(1)


class Cpus:
    """The flow's cores (the peers' processes, the iperf3 ends) and the pattern threads'."""

    def __init__(self, flow, aside):
        self.flow, self.aside = flow, aside

    @staticmethod
    def cores(text):
        out = set()
        for part in text.split(","):
            lo, _, hi = part.partition("-")
            out.update(range(int(lo), int(hi or lo) + 1))
        return out


def pinned(cpus):
    return f"taskset -c {cpus.flow} " if cpus else ""


class Pair:
    def __init__(self, path, binary, level="warn", keep_logs=None, offload=True, cpus=None, backlog=0):
        self.logdir = keep_logs or tempfile.mkdtemp(prefix="quil-path-logs-")
        self.keep = keep_logs is not None
        if self.keep:
            os.makedirs(self.logdir, exist_ok=True)
        self.a = Peer(path.ns[0], "path-a", path.addr[0], binary, self.logdir, level, offload, cpus, backlog)
        self.b = Peer(path.ns[1], "path-b", path.addr[1], binary, self.logdir, level, offload, cpus, backlog)
        self.a.send("know " + self.b.device)
        self.a.wait("^known ", 30)
        self.b.send("know " + self.a.device)
        self.b.wait("^known ", 30)
        self.b.send(f"listen {VPORT}")
        self.b.wait("^listening ", 30)
        self.seed = 1

    def transfer(self, nbytes, write=WRITE):
        """Seconds from connected to the receiver's checked end, `write` bytes per write;
        `self.cpu` gets the sender's and the receiver's CPU seconds over it."""
        self.seed += 1
        cpu0 = (self.a.cpu_s(), self.b.cpu_s())
        self.a.send(f"send {VPORT} {nbytes} 0 {self.seed} {write}")
        sid = self.a.wait(r"^connected id=(\d+)", 60)
        got = self.b.wait(r"^recv-end id=\d+ bytes=(\d+) sha256=([0-9a-f]+)", BOUND_S)
        sent = self.a.wait(r"^send-end id=" + sid.group(1) + r" bytes=(\d+) sha256=([0-9a-f]+)", 60)
        if not pattern_digest_ok(sent, got) or int(got.group(1)) != nbytes:
            raise RuntimeError(f"the receiver got {got.group(0)}, the sender sent {sent.group(0)}")
        self.cpu = (self.a.cpu_s() - cpu0[0], self.b.cpu_s() - cpu0[1])
        return got.at - sid.at

    def transfer_many(self, nbytes, streams, write=WRITE):
        """`streams` streams on the one tunnel at once, `nbytes` in all: seconds from the
        first connected to the last checked end; `self.cpu` as for `transfer`;
        `self.spread` the crowd's times in seconds: first to last connected (sender),
        first to last accepted (receiver), and the first, median and last checked end
        from the first connected."""
        cpu0 = (self.a.cpu_s(), self.b.cpu_s())
        per = [nbytes // streams + (1 if i < nbytes % streams else 0) for i in range(streams)]
        for n in per:
            self.seed += 1
            self.a.send(f"send {VPORT} {n} 0 {self.seed} {write}")
        conn, sent_end = r"^connected id=(\d+)", r"^send-end id=(\d+) bytes=(\d+) sha256=([0-9a-f]+)"
        end, accepted = r"^recv-end id=\d+ bytes=(\d+) sha256=([0-9a-f]+)", r"^accepted id=\d+"
        got = self.b.collect({end: streams, accepted: streams}, BOUND_S, [self.a])
        acc = sorted(x.at for x in got[accepted])
        got = got[end]
        sent = self.a.collect({conn: streams, sent_end: streams}, 60)
        # Each stream's bytes and digest arrived whole: the receiver's (bytes, digest) pairs
        # are the senders'.
        theirs = sorted((int(x.group(2)), x.group(3)) for x in sent[sent_end])
        ours = sorted((int(x.group(1)), x.group(2)) for x in got)
        if theirs != ours or sorted(per) != [b for b, _ in ours]:
            raise RuntimeError(f"{streams} streams: the receiver's ends differ from the senders'")
        self.cpu = (self.a.cpu_s() - cpu0[0], self.b.cpu_s() - cpu0[1])
        con = sorted(x.at for x in sent[conn])
        ends = sorted(x.at - con[0] for x in got)
        self.spread = (con[-1] - con[0], acc[-1] - acc[0], ends[0], ends[len(ends) // 2], ends[-1])
        return ends[-1]

    def close(self):
        self.a.close()
        self.b.close()
        if not self.keep:
            shutil.rmtree(self.logdir, ignore_errors=True)


class Floor:
    """The floor of the path: bench/floor/udp_floor, a sender in the first namespace and
    a receiver in the second, making the package stream's system calls on datagrams of
    its size and nothing else (with `crypto`, also AES-256-CBC of each datagram's body on
    both ends). Pinned to the flow's cores as the peers are."""

    def __init__(self, path, binary, cpus, datagram, udp_offload=True):
        self.path, self.binary, self.cpus, self.datagram = path, binary, cpus, datagram
        self.offload = [] if udp_offload else ["--no-segment"]
        self.recv_offload = [] if udp_offload else ["--no-gro"]

    def _start(self, i, args):
        p = subprocess.Popen(self.path.exec(i) + pinned(self.cpus) + " ".join([self.binary] + args), shell=True,
                             stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, bufsize=1)
        lines = queue.Queue()

        def read():
            for line in p.stdout:
                lines.put((line.rstrip("\n"), time.monotonic()))
            lines.put((None, time.monotonic()))

        threading.Thread(target=read, daemon=True).start()
        return p, lines

    @staticmethod
    def _wait(lines, pattern, bound, who):
        rx = re.compile(pattern)
        end = time.monotonic() + bound
        while True:
            try:
                line, at = lines.get(timeout=max(0.01, end - time.monotonic()))
            except queue.Empty:
                raise RuntimeError(f"floor {who}: no line like {pattern!r} within {bound} s")
            if line is None:
                raise RuntimeError(f"floor {who} ended before a line like {pattern!r}")
            if line.startswith("error"):
                raise RuntimeError(f"floor {who}: {line}")
            m = rx.search(line)
            if m:
                return m, at

    @staticmethod
    def fields(line):
        return {k: int(v) for k, v in re.findall(r"(\w+)=(\d+)", line)}

    def transfer(self, nbytes, payload, crypto, verify=False):
        """Seconds from the sender's start to the receiver's checked end; `self.cpu` gets
        each side's CPU seconds (getrusage over the transfer), `self.ends` both end lines'
        fields. A run that fails, or whose receiver counts other bytes, raises."""
        mode = ["--crypto"] if crypto else []
        rp, rl = self._start(1, ["recv", "--bind", self.path.addr[1] + ":0"] + mode + self.recv_offload
                             + (["--verify"] if verify else []))
        sp = None
        try:
            port = int(self._wait(rl, r"^ready port=(\d+)", 30, "receiver")[0].group(1))
            sp, sl = self._start(0, ["send", "--bind", self.path.addr[0], "--to", f"{self.path.addr[1]}:{port}",
                                     "--bytes", str(nbytes), "--datagram", str(self.datagram),
                                     "--payload", str(payload)] + mode + self.offload)
            _, started = self._wait(sl, r"^started ", 30, "sender")
            got, ended = self._wait(rl, r"^recv-end .*", BOUND_S, "receiver")
            sent, _ = self._wait(sl, r"^send-end .*", 30, "sender")
            if sp.wait(30) != 0 or rp.wait(30) != 0:
                raise RuntimeError("floor: a side exited with an error")
        finally:
            for p in (sp, rp):
                if p and p.poll() is None:
                    p.kill()
                    p.wait()
        r, s = self.fields(got.group(0)), self.fields(sent.group(0))
        if r["bytes"] != nbytes or s["bytes"] != nbytes or r["datagrams"] != s["datagrams"]:
            raise RuntimeError(f"floor: the receiver got {got.group(0)}, the sender sent {sent.group(0)}")
        self.cpu = ((s["user_ns"] + s["sys_ns"]) / 1e9, (r["user_ns"] + r["sys_ns"]) / 1e9)
        self.ends = (s, r)
        return ended - started

    def self_check(self, payload):
        """Before the rounds: both modes over the path with every payload compared, and
        the first data datagram of each opened by openssl, an independent AES-256-CBC: the
        crypto mode's figure is the cipher's real work, the other mode's datagram the
        same plaintext and padding in the clear."""
        for crypto in (False, True):
            self.transfer(4 << 20, payload, crypto, verify=True)
            dump = sh(" ".join([self.binary, "dump", "--datagram", str(self.datagram), "--payload", str(payload)]
                               + (["--crypto"] if crypto else []))).stdout
            d = dict(line.split("=", 1) for line in dump.split())
            plain, body = bytes.fromhex(d["plain"]), bytes.fromhex(d["datagram"])[8:]
            if crypto:
                opened = subprocess.run(["openssl", "enc", "-d", "-aes-256-cbc", "-K", d["key"], "-iv", d["iv"]],
                                        input=body, capture_output=True)
                if opened.returncode != 0 or opened.stdout != plain:
                    raise RuntimeError("floor: openssl does not open its datagram to its plaintext")
            else:
                pad = 16 - len(plain) % 16
                if body != plain + bytes([pad]) * pad:
                    raise RuntimeError("floor: its clear datagram is not the padded plaintext")
            if len(body) + 8 != self.datagram:
                raise RuntimeError(f"floor: its datagram has {len(body) + 8} bytes, not {self.datagram}")


def iperf3(path, nbytes, cpus=None, cpu_out=None):
    """Seconds kernel TCP takes for `nbytes` over the path (receiver's view); `cpu_out`
    gets the client's and the server's CPU seconds, as iperf3 counts them."""
    server = subprocess.Popen(path.exec(1) + pinned(cpus) + "iperf3 -s -1 -p 15201", shell=True,
                              stdout=subprocess.DEVNULL,
                              stderr=subprocess.DEVNULL)
    try:
        for _ in range(200):
            if sh(path.exec(1) + "ss -Hltn sport = :15201", check=False).stdout.strip():
                break
            time.sleep(0.05)
        else:
            raise RuntimeError("the iperf3 server never listened")
        r = sh(path.exec(0) + pinned(cpus) + f"iperf3 -c {path.addr[1]} -p 15201 -n {nbytes} -J", check=False)
        j = json.loads(r.stdout)
        if r.returncode != 0 or "error" in j:
            raise RuntimeError("iperf3: " + j.get("error", r.stdout[-400:]))
        if cpu_out is not None:
            u, wall = j["end"]["cpu_utilization_percent"], j["end"]["sum_sent"]["seconds"]
            cpu_out[:] = [u["host_total"] / 100 * wall, u["remote_total"] / 100 * wall]
        return nbytes * 8 / j["end"]["sum_received"]["bits_per_second"]
    finally:
        server.wait(30)


def mbps(nbytes, seconds):
    return nbytes / seconds / 1e6


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--peer", default="build-bench/component/quil-zav/quil_zav_netns_peer")
    ap.add_argument("--before", help="the peer of a build before a change: its pair runs the loss-free veth row "
                                     "in every round beside ours, on the same path and cores")
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--mib", type=int, default=32, help="bytes per veth transfer, MiB")
    ap.add_argument("--delay-mib", type=int, default=16, help="bytes per wirefilter transfer, MiB")
    ap.add_argument("--delay-ms", type=int, default=26, help="one-way delay of the wirefilter path")
    ap.add_argument("--prefix", default="qpb", help="prefix of the namespace and interface names")
    ap.add_argument("--only", choices=("veth", "wirefilter"), help="run only the veth rows or the wirefilter rows")
    ap.add_argument("--loss", default="1,5", help="loss percentages of the veth rows, comma-separated")
    ap.add_argument("--no-iperf", action="store_true", help="skip the iperf3 anchor rows")
    ap.add_argument("--no-udp-offload", action="store_true",
                    help="the peers send and take every datagram alone (no segmented sends, no coalesced receives)")
    ap.add_argument("--udp-whole", action="store_true",
                    help="segmented sends cross the veth pair whole, as TCP's segments do (loss-free rows only)")
    ap.add_argument("--log", default="warn", help="the peers' log level")
    ap.add_argument("--keep-logs", help="folder to keep the peers' logs in")
    ap.add_argument("--flow-cpus", help="cores of the peers and of the iperf3 ends (taskset's list, e.g. 0-3)")
    ap.add_argument("--aside-cpus", help="cores of the peers' pattern threads, apart from --flow-cpus")
    ap.add_argument("--streams", type=int, default=0,
                    help="also this many streams at once on the one tunnel, --mib in all, beside one stream")
    ap.add_argument("--floor", default="build-bench/bench/udp_floor", help="the floor program (bench/floor)")
    ap.add_argument("--no-floor", action="store_true", help="skip the floor rows")
    ap.add_argument("--floor-datagram", type=int, default=1336,
                    help="bytes of the floor's data datagrams (the package stream's full datagram)")
    ap.add_argument("--floor-payload", type=int, default=1290,
                    help="stream bytes each floor datagram counts, where the round cannot measure ours "
                         "(with --udp-whole a segmented send crosses the pair as one packet)")
    args = ap.parse_args()
    cpus = None
    if args.flow_cpus or args.aside_cpus:
        if not (args.flow_cpus and args.aside_cpus):
            sys.exit("--flow-cpus and --aside-cpus go together: the pattern threads need cores of their own")
        try:
            if Cpus.cores(args.flow_cpus) & Cpus.cores(args.aside_cpus):
                sys.exit("--aside-cpus must not share a core with --flow-cpus")
        except ValueError:
            sys.exit("--flow-cpus and --aside-cpus take core lists such as 0-3 or 4,6")
        cpus = Cpus(args.flow_cpus, args.aside_cpus)
    if os.geteuid() != 0:
        sys.exit("needs root (network namespaces)")
    for tool in ("ip", "nft", "ethtool", "iperf3", "vde_switch", "wirefilter", "ping", "taskset"):
        if not shutil.which(tool):
            sys.exit(f"needs {tool}: run scripts/install-deps.sh")
    if not os.access(args.peer, os.X_OK):
        sys.exit(f"no {args.peer}: build quil_zav_netns_peer first (make bench)")
    if not args.no_floor and args.only != "wirefilter" and not os.access(args.floor, os.X_OK):
        sys.exit(f"no {args.floor}: build udp_floor first (make bench), or give --no-floor")
    if not args.no_floor and not shutil.which("openssl"):
        sys.exit("needs openssl for the floor's self-check: run scripts/install-deps.sh")
    tag = f"{args.prefix}{os.getpid() % 10000}"
    losses = [float(x) for x in args.loss.split(",") if x] if args.loss else []
    nbytes, dbytes = args.mib << 20, args.delay_mib << 20
    rows = {}
    hangs = {}

    cpu_rows = {}
    # Per round: datagrams sent, their mean bytes, acknowledgements back.
    wire_rows = {}
    floor_calls = {}
    # The crowd's rounds: packets each way, datagrams the receiver's socket dropped; and
    # the one stream's drops.
    crowd_rows = []
    old_crowd_rows = []
    one_drops = []

    def add(name, seconds, size, cpu=None):
        rows.setdefault(name, []).append(mbps(size, seconds))
        line = f"  {name}: {rows[name][-1]:.1f} MB/s"
        if cpu:
            ms = [c * 1000 / (size / 1e6) for c in cpu]
            cpu_rows.setdefault(name, []).append(ms)
            line += f", CPU per MB sender / receiver {ms[0]:.2f} / {ms[1]:.2f} ms"
        print(line, flush=True)

    class Hung(Exception):
        pass

    def timed(name, pair, size, write=WRITE):
        # A transfer that does not end within the bound is a hang: it is counted as such
        # and the rest of that path's rounds are skipped (its stacks still hold it).
        try:
            return pair.transfer(size, write)
        except RuntimeError as e:
            hangs[name] = hangs.get(name, 0) + 1
            print(f"  {name}: HUNG ({e})", flush=True)
            raise Hung() from e

    def logs(kind):
        return os.path.join(args.keep_logs, kind) if args.keep_logs else None

    rtt_avg = "-"
    if args.udp_whole and losses:
        sys.exit("--udp-whole drops whole runs of datagrams: give it --loss ''")
    veth = Path(tag + "v", "10.82.1", "veth", udp_whole=args.udp_whole) if args.only != "wirefilter" else None
    try:
        # A listener drops the streams of a crowd beyond its backlog (their connects time
        # out): with --streams it holds them all, as a server's accept queue is sized.
        backlog = args.streams if args.streams > 100 else 0
        pair = Pair(veth, args.peer, args.log, logs("veth"), not args.no_udp_offload, cpus, backlog) if veth else None
        old = Pair(veth, args.before, args.log, logs("veth-before"), not args.no_udp_offload, cpus, backlog) \
            if veth and args.before else None
        try:
            ports = [pair.a.port, pair.b.port] if pair else []
            floor = Floor(veth, args.floor, cpus, args.floor_datagram, not args.no_udp_offload) \
                if pair and not args.no_floor else None
            # Tunnels up, windows warm; with --streams, a whole crowd first too, so that no
            # build's first crowd round also pays for the peers' first buffers of so many
            # streams (the test peer takes each stream's 4 MiB of pattern buffers from a
            # pool that keeps them: 512 MiB for 128 streams the first time only) or for
            # the stacks' first receive rings and send buffers of that many: after a
            # crowd of a quarter the size, the first round still ran 20-25 % slower than
            # the others, in both builds.
            for p in (pair, old):
                if p:
                    p.transfer(1 << 20)
                    if args.streams:
                        p.transfer_many(nbytes, args.streams)
            if floor:
                floor.self_check(args.floor_payload)
            try:
                def run_before():
                    name = "package stream, veth, the build before"
                    add(name, timed(name, old, nbytes), nbytes, old.cpu)

                for r in range(args.rounds if pair else 0):
                    veth.loss(0, ports)
                    # The two builds take turns going first.
                    if old and r % 2 == 1:
                        run_before()
                    before, drops0 = veth.sent(), veth.socket_drops()
                    add("package stream, veth", timed("package stream, veth", pair, nbytes), nbytes, pair.cpu)
                    after, drops1 = veth.sent(), veth.socket_drops()
                    one_drops.append(drops1[1] - drops0[1])
                    if old and r % 2 == 0:
                        run_before()
                    # The datagrams ours sent and the acknowledgements it sent back, where
                    # each crosses the pair alone: the floor then moves the bytes in as many
                    # datagrams. Each packet's wire bytes less Ethernet, IP and UDP heads.
                    data = after[0][0] - before[0][0]
                    acks = after[1][0] - before[1][0]
                    wire_rows.setdefault("package stream, veth", []).append(
                        (data, (after[0][1] - before[0][1]) / max(data, 1) - 42, acks))
                    payload = args.floor_payload
                    if not args.udp_whole and data:
                        payload = min(nbytes // data, args.floor_datagram - 8 - 1 - 12)
                    name = "package stream, veth, 1 KiB writes"
                    add(name, timed(name, pair, nbytes, SMALL_WRITE), nbytes, pair.cpu)
                    if args.streams:
                        name = f"package stream, veth, {args.streams} streams"
                        # With --before, the build before runs the crowd too, the two
                        # taking turns going first.
                        crowds = [(name, pair, crowd_rows)]
                        if old:
                            crowds.append((name + ", the build before", old, old_crowd_rows))
                            if r % 2 == 1:
                                crowds.reverse()
                        for name, p, into in crowds:
                            try:
                                drops0, sent0 = veth.socket_drops(), veth.sent()
                                add(name, p.transfer_many(nbytes, args.streams), nbytes, p.cpu)
                                drops1, sent1 = veth.socket_drops(), veth.sent()
                                into.append((sent1[0][0] - sent0[0][0], sent1[1][0] - sent0[1][0],
                                             drops1[1] - drops0[1], p.spread))
                            except RuntimeError as e:
                                hangs[name] = hangs.get(name, 0) + 1
                                print(f"  {name}: HUNG ({e})", flush=True)
                                raise Hung() from e
                    for crypto in (False, True) if floor else ():
                        name = "floor + AES, veth" if crypto else "floor, veth"
                        add(name, floor.transfer(nbytes, payload, crypto), nbytes, floor.cpu)
                        s_end, r_end = floor.ends
                        wire_rows.setdefault(name, []).append((s_end["datagrams"], args.floor_datagram, r_end["acks"]))
                        floor_calls.setdefault(name, []).append((s_end, r_end))
                    if not args.no_iperf:
                        cpu = []
                        add("iperf3, veth", iperf3(veth, nbytes, cpus, cpu), nbytes, cpu)
                    for pct in losses:
                        veth.loss(pct, ports)
                        name = f"package stream, veth, {pct:g} % loss"
                        add(name, timed(name, pair, nbytes), nbytes, pair.cpu)
                        rows.setdefault(f"dropped at {pct:g} %", []).append(veth.dropped())
                    veth.loss(0, ports)
            except Hung:
                pass
        finally:
            if pair:
                pair.close()
            if old:
                old.close()
    finally:
        if veth:
            veth.close()

    wire = Path(tag + "w", "10.82.2", "wirefilter", args.delay_ms) if args.only != "veth" else None
    try:
        if wire:
            rtt = sh(wire.exec(0) + f"ping -c 5 -i 0.2 {wire.addr[1]}").stdout
            rtt_avg = re.search(r"= [\d.]+/([\d.]+)/", rtt).group(1)
        pair = Pair(wire, args.peer, args.log, logs("wirefilter"), not args.no_udp_offload, cpus) if wire else None
        try:
            if pair:
                pair.transfer(1 << 20)
            try:
                for r in range(args.rounds if pair else 0):
                    add("package stream, wirefilter", timed("package stream, wirefilter", pair, dbytes), dbytes, pair.cpu)
                    if not args.no_iperf:
                        add("iperf3, wirefilter", iperf3(wire, dbytes, cpus), dbytes)
            except Hung:
                pass
        finally:
            if pair:
                pair.close()
    finally:
        if wire:
            wire.close()

    med = {k: statistics.median(v) for k, v in rows.items()}
    print(f"package stream between two processes, {args.rounds} rounds alternating; veth {args.mib} MiB, "
          f"wirefilter {args.delay_mib} MiB at {args.delay_ms} ms each way (ping rtt avg {rtt_avg} ms)")
    print(f"{'row':40} {'median MB/s':>12}  runs")
    for k, v in rows.items():
        if k.startswith("dropped"):
            continue
        print(f"{k:40} {med[k]:12.1f}  " + ", ".join(f"{x:.1f}" for x in v))
    for k, v in cpu_rows.items():
        snd, rcv = statistics.median(x[0] for x in v), statistics.median(x[1] for x in v)
        print(f"CPU per MB, {k:29} sender {snd:.2f} [{min(x[0] for x in v):.2f}-{max(x[0] for x in v):.2f}] ms, "
              f"receiver {rcv:.2f} [{min(x[1] for x in v):.2f}-{max(x[1] for x in v):.2f}] ms")
    def per_round(num, den):
        # The ratio of each round's figures (one from the same round each), median and range.
        r = [a / b for a, b in zip(rows.get(num, []), rows.get(den, []))]
        return f"  per round {statistics.median(r):.3f} [{min(r):.3f}-{max(r):.3f}]" if r else ""

    base = med.get("package stream, veth")
    if base and "iperf3, veth" in med:
        print(f"ratio veth: ours / iperf3                 {base / med['iperf3, veth']:.3f}"
              + per_round("package stream, veth", "iperf3, veth"))
        small = med.get("package stream, veth, 1 KiB writes")
        if small:
            print(f"ratio veth: ours, 1 KiB writes / iperf3   {small / med['iperf3, veth']:.3f}"
                  + per_round("package stream, veth, 1 KiB writes", "iperf3, veth"))
    old_row = "package stream, veth, the build before"
    if base and old_row in med:
        print(f"ratio veth: ours / the build before       {base / med[old_row]:.3f}"
              + per_round("package stream, veth", old_row))
        for side, label in ((0, "sender"), (1, "receiver")):
            r = [a[side] / b[side] for a, b in zip(cpu_rows["package stream, veth"], cpu_rows[old_row])]
            print(f"{'CPU per MB, ours / the build before, ' + label:41} {statistics.median(r):.2f} "
                  f"[{min(r):.2f}-{max(r):.2f}]")
    many = f"package stream, veth, {args.streams} streams"
    if base and many in med:
        print(f"{'ratio veth: ' + str(args.streams) + ' streams / one stream':41} {med[many] / base:.3f}"
              + per_round(many, "package stream, veth"))
    old_many = many + ", the build before"
    if many in med and old_many in med:
        print(f"{'ratio veth: ' + str(args.streams) + ' streams, ours / the build before':41} "
              f"{med[many] / med[old_many]:.3f}" + per_round(many, old_many))
        print(f"{'ratio veth: ' + str(args.streams) + ' streams / one stream, the build before':41} "
              f"{med[old_many] / med[old_row]:.3f}" + per_round(old_many, old_row))
    for label, crowd in (("", crowd_rows), (", the build before", old_crowd_rows)):
        if crowd:
            print(f"{args.streams} streams{label}: packets sent {', '.join(str(x[0]) for x in crowd)}, "
                  f"acknowledgements back {', '.join(str(x[1]) for x in crowd)}, datagrams the receiver's "
                  f"socket dropped (full buffer) {', '.join(str(x[2]) for x in crowd)}")
    for label, crowd in (("", crowd_rows), (", the build before", old_crowd_rows)):
        if crowd:
            def ms(i):
                v = [x[3][i] * 1000 for x in crowd]
                return f"{statistics.median(v):.0f} [{min(v):.0f}-{max(v):.0f}]"
            print(f"{args.streams} streams{label}, ms: connected first to last {ms(0)}, accepted first to last "
                  f"{ms(1)}; ends after the first connected: first {ms(2)}, median {ms(3)}, last {ms(4)}")
    if crowd_rows:
        print(f"one stream's drops {', '.join(map(str, one_drops))}")
    small = med.get("package stream, veth, 1 KiB writes")
    if base and small:
        print(f"ratio veth: 1 KiB / 128 KiB writes        {small / base:.3f}"
              + per_round("package stream, veth, 1 KiB writes", "package stream, veth"))
    for k, v in wire_rows.items():
        # With --udp-whole the pair counts a segmented send as one packet: ours' line
        # then counts those, not datagrams.
        unit = "packets" if args.udp_whole and not k.startswith("floor") else "datagrams"
        d = statistics.median(x[0] for x in v)
        print(f"{unit}, {k:30} {d:.0f} per transfer of {args.mib} MiB, {statistics.median(x[1] for x in v):.0f} "
              f"bytes each, one acknowledgement per {statistics.median(x[0] / max(x[2], 1) for x in v):.1f}")
    for k, v in floor_calls.items():
        mib = args.mib
        med_call = lambda side, call: statistics.median(x[side][call] for x in v) / mib
        print(f"system calls per MiB, {k:19} sender sendmmsg {med_call(0, 'sendmmsg'):.1f} recvmmsg "
              f"{med_call(0, 'recvmmsg'):.1f} epoll_wait {med_call(0, 'epoll_wait'):.1f}; receiver recvmmsg "
              f"{med_call(1, 'recvmmsg'):.1f} sendmmsg {med_call(1, 'sendmmsg'):.1f} epoll_wait "
              f"{med_call(1, 'epoll_wait'):.1f}")
    for k in ("floor, veth", "floor + AES, veth"):
        if k in med and base:
            print(f"{'ratio veth: ours / ' + k:41} {base / med[k]:.3f}" + per_round("package stream, veth", k))
        if k in med and "iperf3, veth" in med:
            print(f"{'ratio veth: ' + k + ' / iperf3':41} {med[k] / med['iperf3, veth']:.3f}"
                  + per_round(k, "iperf3, veth"))
        if k in cpu_rows and "package stream, veth" in cpu_rows:
            ours_cpu, floor_cpu = cpu_rows["package stream, veth"], cpu_rows[k]
            for side, label in ((0, "sender"), (1, "receiver")):
                r = [a[side] / b[side] for a, b in zip(ours_cpu, floor_cpu)]
                print(f"{'CPU per MB, ours / ' + k + ', ' + label:41} {statistics.median(r):.2f} "
                      f"[{min(r):.2f}-{max(r):.2f}]")
    for name, n in hangs.items():
        print(f"HUNG: {name}: {n} transfer(s) did not end within {BOUND_S} s")
    for pct in losses if base else []:
        k = f"package stream, veth, {pct:g} % loss"
        if k not in med:
            continue
        print(f"ratio {pct:g} % loss / loss-free               {med[k] / base:.3f}"
              f"  (datagrams dropped per round: {', '.join(map(str, rows[f'dropped at {pct:g} %']))})")
    if "iperf3, wirefilter" in med and "package stream, wirefilter" in med:
        print(f"ratio wirefilter: ours / iperf3           "
              f"{med['package stream, wirefilter'] / med['iperf3, wirefilter']:.3f}")
    if hangs:
        sys.exit(1)


if __name__ == "__main__":
    try:
        main()
    except RuntimeError as e:
        # A failed anchor or floor fails the run.
        print(f"--- FAILED: {e}", flush=True)
        sys.exit(1)
