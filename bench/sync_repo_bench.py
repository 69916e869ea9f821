#!/usr/bin/env python3
"""`hox-installer --sync-repo` of one package from a named-data holder in another
process, beside curl fetching the same file from nginx, both over the veth pair of
package_path_bench.py.

Two network namespaces joined by a veth pair (each UDP datagram crosses it alone):

  holder side   `sync_repo_holder`: a named-data holder node keeping the package (noise
                bytes in 4 MiB chunks) and serving it over transport streams (vport 80)
                and over its TCP chunk route (port 5310); nginx (one worker, sendfile)
                serving the same bytes as a plain file
  client side   the loopback meta service holding the package's File and the holder's
                Device; the installer (`--root <fresh> --target solo --sync-repo`), and
                curl

Rows, each round in a fresh root / a fresh output file, rounds alternating which goes
first:

  package     the holder published with only its stack's UDP endpoint: the installer's
              client fetches every chunk over a package stream on a UDP tunnel
  tcpstream   the holder published with its stack's UDP and TCP endpoints: the client
              takes the TCP tunnel, and TCP streams on it
  tcp         the holder published with a static WAN TCP endpoint on its chunk port too:
              the client (TCP first) takes plain TCP
  curl        `curl -o <new file>` of the same file from nginx: the plain anchor
  curl+fsync  the same, then an fsync of the new file, timed from curl's start to the
              fsync's end: the like-for-like anchor (the installer's package is on the
              disk when it exits)
  floor       the disk's floor (bench/floor/fsync_floor.c, no network, no hashing): the
              same bytes written into a new file beside the installer's roots, 4 MiB at
              a time, made durable and renamed as the installer does; "direct" with
              O_DIRECT as the installer's durable sink writes, "buffered" through the
              page cache with one fsync (what the curl+fsync anchor costs the disk). No
              row can be faster than its floor on this disk.

Each installer figure is the whole run (the process from start to exit: client stack,
fetch into a temporary file in repo_store with its sync, rename) and, from the run's
log, the fetch alone (its sync included); both are read against each curl anchor from
the same round ("copy s" is what follows the fetch: the rename now). The stored
package and curl's output are checked against the file's SHA-256. CPU per MiB is the
installer's and curl's own user + system time (rusage of the process), and the holder's
(from /proc) over the round, each beside the time the process's threads waited on a run
queue (ready to run, no CPU free: a loaded machine).

  sudo bench/sync_repo_bench.py [--build build-bench] [--rounds 5] [--mib 256]
                                [--routes package,tcpstream,tcp] [--perf DIR]
                                [--compare LABEL=PATH ...] [--cpus CLIENT/HOLDER]

--cpus pins the client side (installer, curl) and the holder side (holder, nginx) to
core lists of their own, as taskset takes them ("2,3/4,5"), for a shared machine.

--compare runs another installer binary (an older build, say) in every round beside the
build's own, in rows tagged with its label.

--perf DIR records one more run of the first of --routes of the installer under `perf record -g` (dwarf
call graphs) into DIR/perf.data after the timed rounds, and the holder's process over the
same run into DIR/holder.perf.data (the run's figures are not counted).
Needs root, ip, ethtool, nginx, curl, python3 (and perf for --perf).
"""
import argparse
import hashlib
import os
import re
import shutil
import statistics
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from package_path_bench import Path, mbps, sh  # noqa: E402

SOURCE = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
META_SCRIPT = os.path.join(SOURCE, "component/quil-meta-lib/tests/data/meta_service.py")
NGINX_PORT = 8080
CURL, CURL_SYNC = "curl <- nginx", "curl <- nginx, then fsync"
FLOORS = {"direct": "floor: O_DIRECT writes, fsync", "buffered": "floor: page cache, fsync"}
BOUND_S = 900  # an installer run that takes longer than this is a hang
# The installer rows: the row's name and the log line that shows the client took that road.
ROUTES = {
    "package": ("package streams", "establish with PackageStream"),
    "tcpstream": ("TCP streams", "establish with TcpStream"),
    "tcp": ("tcp route", "named data client use tcp conn to"),
}


# taskset prefixes of the client side and the holder side (--cpus); empty: not pinned.
PIN = [[], []]


def wait_for(pred, bound, what):
    """Waits for `pred()` to hold, polling; a bound that only a hang reaches."""
    end = time.monotonic() + bound
    while not pred():
        if time.monotonic() > end:
            raise RuntimeError(f"{what} within {bound} s")
        time.sleep(0.05)


def proc_cpu_s(pid):
    """User + system seconds of a running process (from /proc/<pid>/stat)."""
    fields = open(f"/proc/{pid}/stat").read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def run_queue_wait_s(pid):
    """Seconds the threads of a running process have waited on a run queue, ready to run
    (the second field of each /proc/<pid>/task/<tid>/schedstat)."""
    total = 0
    for tid in os.listdir(f"/proc/{pid}/task"):
        try:
            total += int(open(f"/proc/{pid}/task/{tid}/schedstat").read().split()[1])
        except (OSError, IndexError, ValueError):
            pass
    return total / 1e9


def run_timed(argv, out=subprocess.DEVNULL):
    """Runs `argv` to its end: (exit code, wall seconds, user + system seconds of the
    process and its children, seconds its threads waited on a run queue). The wait is
    read from /proc every 20 ms while it runs (`ip netns exec` and `env` exec the
    program in place), so a thread's last 20 ms may be missed."""
    t0 = time.monotonic()
    p = subprocess.Popen(PIN[0] + argv, stdin=subprocess.DEVNULL, stdout=out, stderr=subprocess.STDOUT)
    waits, done = {}, threading.Event()

    def sample():
        while not done.is_set():
            try:
                for tid in os.listdir(f"/proc/{p.pid}/task"):
                    try:
                        waits[tid] = int(open(f"/proc/{p.pid}/task/{tid}/schedstat").read().split()[1])
                    except (OSError, IndexError, ValueError):
                        pass
            except OSError:
                pass
            done.wait(0.02)

    sampler = threading.Thread(target=sample, daemon=True)
    sampler.start()
    _, status, ru = os.wait4(p.pid, 0)
    wall = time.monotonic() - t0
    done.set()
    sampler.join()
    p.returncode = os.waitstatus_to_exitcode(status)
    return p.returncode, wall, ru.ru_utime + ru.ru_stime, sum(waits.values()) / 1e9


def sha256_file(path):
    h = hashlib.sha256()
    with open(path, "rb") as f:
        while True:
            b = f.read(1 << 20)
            if not b:
                return h.hexdigest()
            h.update(b)


def log_time(text, marker):
    """Seconds since midnight of the first log line holding `marker` ("[YYYY-MM-DD
    HH:MM:SS.fff ..."), or None."""
    at = text.find(marker)
    if at < 0:
        return None
    line = text[text.rfind("\n", 0, at) + 1:at]
    m = re.match(r"\[?\d{4}-\d\d-\d\d[ T](\d\d):(\d\d):(\d\d(?:\.\d+)?)", line)
    if not m:
        return None
    return int(m.group(1)) * 3600 + int(m.group(2)) * 60 + float(m.group(3))


class Nginx:
    """nginx with one worker serving `www` on addr:8080 in namespace `ns`."""

    def __init__(self, path, i, www):
        self.path, self.i = path, i
        self.dir = tempfile.mkdtemp(prefix="quil-sync-nginx-")
        d = self.dir
        with open(os.path.join(d, "nginx.conf"), "w") as f:
            f.write(f"worker_processes 1;\npid {d}/nginx.pid;\nerror_log {d}/error.log;\n"
                    f"events {{ worker_connections 64; }}\n"
                    f"http {{\n  access_log off;\n  sendfile on;\n"
                    f"  client_body_temp_path {d}/body;\n  proxy_temp_path {d}/proxy;\n"
                    f"  fastcgi_temp_path {d}/fastcgi;\n  uwsgi_temp_path {d}/uwsgi;\n  scgi_temp_path {d}/scgi;\n"
                    f"  server {{\n    listen {path.addr[i]}:{NGINX_PORT};\n    root {www};\n  }}\n}}\n")
        sh(" ".join(PIN[1]) + " " + path.exec(i) + f"nginx -p {d} -c {d}/nginx.conf")
        self.url = f"http://{path.addr[i]}:{NGINX_PORT}/package.bin"
        probe = path.exec(1 - i) + f"curl -s -I -o /dev/null -w '%{{http_code}}' {self.url}"
        wait_for(lambda: sh(probe, check=False).stdout == "200", 30, "nginx did not answer")

    def close(self):
        sh(self.path.exec(self.i) + f"nginx -p {self.dir} -c {self.dir}/nginx.conf -s quit", check=False)
        pidfile = os.path.join(self.dir, "nginx.pid")
        try:
            wait_for(lambda: not os.path.exists(pidfile), 10, "nginx did not stop")
        except RuntimeError as e:
            print(e, file=sys.stderr)
        shutil.rmtree(self.dir, ignore_errors=True)


class Meta:
    """The loopback meta service in namespace `ns` (it serves until its stdin closes);
    `put` posts a control body file."""

    def __init__(self, path, i):
        self.path, self.i = path, i
        self.dir = tempfile.mkdtemp(prefix="quil-sync-meta-")
        self.proc = subprocess.Popen(path.exec(i).split() + [sys.executable, META_SCRIPT, self.dir],
                                     stdin=subprocess.PIPE, stdout=subprocess.DEVNULL,
                                     stderr=open(os.path.join(self.dir, "meta.log"), "w"))
        port = os.path.join(self.dir, "port")
        wait_for(lambda: os.path.exists(port) or self.proc.poll() is not None, 30, "the meta service did not start")
        if self.proc.poll() is not None:
            raise RuntimeError("the meta service ended: " + open(os.path.join(self.dir, "meta.log")).read())
        self.url = "http://127.0.0.1:" + open(port).read().strip()

    def put(self, body_file):
        r = sh(self.path.exec(self.i) + f"curl -s -f -X POST --data-binary @{body_file} {self.url}/_admin/put")
        return r.stdout

    def close(self):
        self.proc.stdin.close()
        try:
            self.proc.wait(10)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
        shutil.rmtree(self.dir, ignore_errors=True)


class Holder:
    """sync_repo_holder in namespace `ns`, its package in `www`, its records in `out`."""

    def __init__(self, path, i, binary, mib, www, out):
        self.out = out
        os.makedirs(out, exist_ok=True)
        self.err = open(os.path.join(out, "holder.err"), "w")
        self.proc = subprocess.Popen(PIN[1] + path.exec(i).split() + [binary, path.addr[i], str(mib), www, out],
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=self.err, text=True)
        line = self.proc.stdout.readline()
        m = re.match(r"ready fid=(\S+) sha256=([0-9a-f]{64})", line)
        if not m:
            raise RuntimeError("holder: " + line + open(os.path.join(out, "holder.err")).read())
        self.fid, self.sha = m.group(1), m.group(2)

    def cpu_s(self):
        return proc_cpu_s(self.proc.pid)

    def wait_s(self):
        return run_queue_wait_s(self.proc.pid)

    def close(self):
        self.proc.stdin.close()
        counters = self.proc.stdout.read().strip()
        try:
            self.proc.wait(30)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
        self.err.close()
        return counters


class Figures:
    """Figures by row, key and round; a ratio pairs figures of the same round."""

    def __init__(self):
        self.rows = {}
        self.other_road = {}  # row -> runs that took another road (not counted)

    def add(self, row, key, value, n):
        self.rows.setdefault(row, {}).setdefault(key, {})[n] = value

    def get(self, row, key):
        return list(self.rows.get(row, {}).get(key, {}).values())

    def ratios(self, row, key, den_row, den_key="MB/s"):
        num, den = self.rows.get(row, {}).get(key, {}), self.rows.get(den_row, {}).get(den_key, {})
        return [num[n] / den[n] for n in num if n in den]


def spread(values):
    if not values:
        return "-"
    return f"{statistics.median(values):.3f} [{min(values):.3f}-{max(values):.3f}]"


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", default="build-bench", help="the Release build tree")
    ap.add_argument("--rounds", type=int, default=5)
    ap.add_argument("--mib", type=int, default=256, help="package size, MiB")
    ap.add_argument("--routes", default=",".join(ROUTES), help="installer rows, comma-separated: " + ", ".join(ROUTES))
    ap.add_argument("--prefix", default="qsr", help="prefix of the namespace and interface names")
    ap.add_argument("--perf", help="folder for perf.data of one more run of the first route under perf record -g")
    ap.add_argument("--keep", help="folder to keep each run's installer log in")
    ap.add_argument("--compare", action="append", default=[], metavar="LABEL=PATH",
                    help="another installer binary run beside the build's in every round (rows tagged LABEL)")
    ap.add_argument("--cpus", help="core lists of the client side and the holder side, CLIENT/HOLDER (taskset -c)")
    args = ap.parse_args()
    if args.cpus:
        client_cpus, _, holder_cpus = args.cpus.partition("/")
        if not client_cpus or not holder_cpus:
            sys.exit("--cpus takes CLIENT/HOLDER core lists")
        PIN[0], PIN[1] = ["taskset", "-c", client_cpus], ["taskset", "-c", holder_cpus]
    if os.geteuid() != 0:
        sys.exit("needs root (network namespaces)")
    for tool in ("ip", "ethtool", "nginx", "curl", "ping") + (("perf",) if args.perf else ()):
        if not shutil.which(tool):
            sys.exit(f"needs {tool}: run scripts/install-deps.sh")
    installers = {"": os.path.abspath(os.path.join(args.build, "tools/hox-installer/hox-installer"))}
    for c in args.compare:
        label, _, binary = c.partition("=")
        installers[label] = os.path.abspath(binary)
    holder_bin = os.path.abspath(os.path.join(args.build, "bench/sync_repo_holder"))
    floor_bin = os.path.abspath(os.path.join(args.build, "bench/fsync_floor"))
    for b in list(installers.values()) + [holder_bin, floor_bin]:
        if not os.access(b, os.X_OK):
            sys.exit(f"no {b}: build hox-installer and sync_repo_holder first (make bench)")
    routes = [r for r in args.routes.split(",") if r]
    for r in routes:
        if r not in ROUTES:
            sys.exit(f"unknown route {r}")
    nbytes = args.mib << 20
    work = tempfile.mkdtemp(prefix="quil-sync-repo-")
    os.chmod(work, 0o755)
    www, out = os.path.join(work, "www"), os.path.join(work, "holder")
    os.makedirs(www)
    os.chmod(www, 0o755)
    figs = Figures()
    # Client side ns[0] (addr .1), holder side ns[1] (addr .2).
    path = Path(f"{args.prefix}{os.getpid() % 10000}", "10.82.3", "veth")
    meta = holder = nginx = None
    counters = ""
    try:
        meta = Meta(path, 0)
        holder = Holder(path, 1, holder_bin, args.mib, www, out)
        meta.put(os.path.join(out, "file.json"))
        nginx = Nginx(path, 1, www)
        print(f"{args.mib} MiB package {holder.fid}, holder {path.addr[1]}, client {path.addr[0]}", flush=True)

        def installer_run(route, n, perf=None, label=""):
            meta.put(os.path.join(out, f"holder-{route}.json"))
            root = os.path.join(work, f"root-{label}{route}-{n}")
            shutil.rmtree(root, ignore_errors=True)
            os.makedirs(os.path.join(root, "repo_store"))
            os.makedirs(os.path.join(root, "etc/desc/sn"))
            shutil.copy(os.path.join(out, "device-config.toml"), os.path.join(root, "repo_store"))
            shutil.copy(os.path.join(out, "sn.desc"), os.path.join(root, "etc/desc/sn"))
            argv = path.exec(0).split() + ["env", "-u", "QUIL_CHANNEL", f"QUIL_META_URL={meta.url}"]
            if perf:
                argv += ["perf", "record", "-q", "-F", "499", "--call-graph", "dwarf,32768", "-o", perf]
            argv += [installers[label], "--root", root, "--target", "solo", "--sync-repo"]
            h0, w0 = holder.cpu_s(), holder.wait_s()
            # Beside a recorded installer, the holder's side of the same run.
            hperf = subprocess.Popen(["perf", "record", "-q", "-F", "499", "--call-graph", "dwarf,32768", "-p",
                                      str(holder.proc.pid), "-o", perf.replace("perf.data", "holder.perf.data")],
                                     stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL) if perf else None
            with open(os.path.join(work, "installer.out"), "w") as o:
                code, wall, cpu, wait = run_timed(argv, o)
            hcpu, hwait = holder.cpu_s() - h0, holder.wait_s() - w0
            if hperf:
                hperf.send_signal(2)
                hperf.wait(120)
            logdir = os.path.join(root, "log/app/hox-installer")
            log = "".join(open(os.path.join(logdir, f), errors="replace").read() for f in sorted(os.listdir(logdir))) \
                if os.path.isdir(logdir) else ""
            if args.keep:
                os.makedirs(args.keep, exist_ok=True)
                with open(os.path.join(args.keep, f"installer-{label}{route}-{n}.log"), "w") as f:
                    f.write(log)
            if code != 0:
                raise RuntimeError(f"the installer exited with {code}: " + open(os.path.join(work, "installer.out")).read()
                                   + log[-2000:])
            row = f"--sync-repo, {ROUTES[route][0]}" + (f" [{label}]" if label else "")
            if ROUTES[route][1] not in log:
                # The transport chose another tunnel for it: no figure of this row.
                figs.other_road[row] = figs.other_road.get(row, 0) + 1
                print(f"  {row}: took another road (no '{ROUTES[route][1]}' in its log), not counted", flush=True)
                shutil.rmtree(root, ignore_errors=True)
                return
            stored = os.path.join(root, "repo_store", holder.fid.replace("/", "_"))
            if sha256_file(stored) != holder.sha:
                raise RuntimeError(f"{stored}: sha256 differs from the package")
            shutil.rmtree(root, ignore_errors=True)
            t_log = log_time(log, "] INFO [")
            t_start = log_time(log, "will download pkg from named_data")
            t_end = log_time(log, "download pkg from named_data success!")
            t_stored = log_time(log, "download repo package success!")
            if perf:
                return
            figs.add(row, "MB/s", mbps(nbytes, wall), n)
            figs.add(row, "s", wall, n)
            if t_start is not None and t_end is not None and t_end > t_start:
                figs.add(row, "fetch MB/s", mbps(nbytes, t_end - t_start), n)
                figs.add(row, "fetch s", t_end - t_start, n)
            if t_log is not None and t_start is not None:
                figs.add(row, "before fetch s", t_start - t_log, n)
            if t_end is not None and t_stored is not None:
                figs.add(row, "copy s", t_stored - t_end, n)
            figs.add(row, "CPU ms/MiB", cpu * 1000 / args.mib, n)
            figs.add(row, "run-queue wait s", wait, n)
            figs.add(row, "holder CPU ms/MiB", hcpu * 1000 / args.mib, n)
            figs.add(row, "holder run-queue wait s", hwait, n)
            fetch = figs.get(row, "fetch MB/s")
            print(f"  {row}: {wall:.2f} s run ({mbps(nbytes, wall):.1f} MB/s), fetch "
                  f"{fetch[-1] if fetch else 0:.1f} MB/s, CPU {cpu:.2f} s, holder CPU {hcpu:.2f} s", flush=True)

        def curl_run(n, fsync=False):
            target = os.path.join(work, f"curl-{n}.out")  # a new file each round
            argv = PIN[0] + path.exec(0).split() + ["curl", "-s", "-o", target, "-w", "%{size_download} %{time_total}",
                                                     nginx.url]
            t0 = time.monotonic()
            p = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                 text=True)
            text = p.stdout.read()
            _, status, ru = os.wait4(p.pid, 0)
            if fsync:
                fd = os.open(target, os.O_RDONLY)
                os.fsync(fd)
                os.close(fd)
            wall = time.monotonic() - t0
            got, secs = (float(x) for x in text.split())
            if os.waitstatus_to_exitcode(status) != 0 or int(got) != nbytes:
                raise RuntimeError(f"curl: {text} {p.stderr.read()}")
            if sha256_file(target) != holder.sha:
                raise RuntimeError("curl's output differs from the package")
            os.remove(target)
            # The plain anchor is curl's own transfer time; the like-for-like one the
            # whole run to the end of the fsync.
            row, secs = (CURL_SYNC, wall) if fsync else (CURL, secs)
            figs.add(row, "MB/s", mbps(nbytes, secs), n)
            figs.add(row, "s", secs, n)
            figs.add(row, "CPU ms/MiB", (ru.ru_utime + ru.ru_stime) * 1000 / args.mib, n)
            print(f"  {row}: {secs:.2f} s ({mbps(nbytes, secs):.1f} MB/s)", flush=True)

        def floor_run(n, mode):
            target = os.path.join(work, f"floor-{mode}-{n}.out")  # a new file each round
            p = subprocess.run(PIN[0] + [floor_bin, mode, target, str(args.mib)], stdin=subprocess.DEVNULL,
                               capture_output=True, text=True)
            m = re.match(rf"{mode} (\d+\.\d+)", p.stdout)
            if p.returncode != 0 or not m:
                raise RuntimeError(f"fsync_floor {mode}: {p.stdout} {p.stderr}")
            secs = float(m.group(1))
            figs.add(FLOORS[mode], "MB/s", mbps(nbytes, secs), n)
            figs.add(FLOORS[mode], "s", secs, n)
            print(f"  {FLOORS[mode]}: {secs:.2f} s ({mbps(nbytes, secs):.1f} MB/s)", flush=True)

        for n in range(args.rounds):
            steps = [lambda r=r, l=l: installer_run(r, n, label=l) for r in routes for l in installers] + \
                [lambda: curl_run(n), lambda: curl_run(n, fsync=True)] + \
                [lambda m=m: floor_run(n, m) for m in FLOORS]
            for step in (steps if n % 2 == 0 else steps[::-1]):
                step()
        if args.perf:
            os.makedirs(args.perf, exist_ok=True)
            installer_run(routes[0], "perf", os.path.join(os.path.abspath(args.perf), "perf.data"))
            print(f"perf record of one {ROUTES[routes[0]][0]} run: {os.path.join(args.perf, 'perf.data')}")
    finally:
        if nginx:
            nginx.close()
        if holder:
            counters = holder.close()
        if meta:
            meta.close()
        path.close()
        shutil.rmtree(work, ignore_errors=True)

    print(f"\n--sync-repo of a {args.mib} MiB package (4 MiB chunks) over veth, two processes, "
          f"{args.rounds} rounds; holder {counters}")
    print(f"{'row':34} {'median MB/s':>11}  runs")
    for row, f in figs.rows.items():
        for key, name in (("MB/s", row), ("fetch MB/s", "  fetch alone")):
            if key in f:
                v = list(f[key].values())
                print(f"{name:34} {statistics.median(v):11.1f}  " + ", ".join(f"{x:.1f}" for x in v))
        for key in ("before fetch s", "copy s", "CPU ms/MiB", "run-queue wait s", "holder CPU ms/MiB",
                    "holder run-queue wait s"):
            if key in f:
                v = list(f[key].values())
                print(f"{'  ' + key:34} {statistics.median(v):11.3f}  " + ", ".join(f"{x:.3f}" for x in v))
    for anchor in (CURL, CURL_SYNC) + tuple(FLOORS.values()):
        print(f"ratios to {anchor} from the same round, median [min-max]:")
        for row in figs.rows:
            if row.startswith("curl") or row.startswith("floor"):
                continue
            print(f"  {row:32} run {spread(figs.ratios(row, 'MB/s', anchor))}   "
                  f"fetch {spread(figs.ratios(row, 'fetch MB/s', anchor))}")
    for row, count in figs.other_road.items():
        print(f"  {row}: {count} run(s) took another road, not counted")

if __name__ == "__main__":
    main()
