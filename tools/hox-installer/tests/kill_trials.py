#!/usr/bin/env python3
"""Kills installs and upgrades of hox-daemon from an HTTP repository at random moments
(kill -9), runs the installer again after each kill, and reports what the runs left:
staging folders and links, downloads, empty package folders, a wrong `current`.

    tools/hox-installer/tests/kill_trials.py <hox-installer> [--trials 100] [--seed 1]

The repository is a python HTTP server on loopback serving device-config.toml and two
packages A and B of about 13 MiB each (incompressible); trials alternate between them,
so every other trial is an upgrade. The first run of each trial is killed after a delay
drawn from [0, the time of an undisturbed upgrade] (even trials) or, counted from the
moment its download appears, from [0, the rest of an undisturbed upgrade] (odd trials);
the second run is not. Runs that end before their kill are repeated until --trials runs
were killed.
"""
import argparse
import functools
import http.server
import json
import os
import random
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time
import zipfile

FIDS = {"A": "9tGpLNnDpa8deXEk2NaWGccEu4yFQ2DjwDQnTxKkBtCx", "B": "9tGpLNnDpa8deXEk2NaWGccEu4yFQ2DjwDQnTxKkBtCy"}
SERVICE_ID = "5aSixgLwnWbmPFXUt4WqVqDDHsvGwUZFGX5A6QmNzcEX"


def make_package(path, tag):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED) as z:
        z.writestr("package.cfg", json.dumps({"scripts": {"start": "sh {root}/start.sh"}, "version": tag}))
        z.writestr("start.sh", "exec sleep 1\n")
        z.writestr("bin/blob", os.urandom(13 << 20))


def device_config(fid):
    return (f'[[service]]\nid = "{SERVICE_ID}"\nname = "hox-daemon"\nfid = "{fid}/pkg.zip"\n'
            'version = "1.0.0"\nenable = true\ntarget_state = "Run"\n')


def leftovers(root, fid):
    """What a finished run must not leave."""
    out = []
    tmp = os.path.join(root, "tmp")
    for name in sorted(os.listdir(tmp)) if os.path.isdir(tmp) else []:
        if name != "repo":
            out.append("tmp/" + name)
    repo = os.path.join(tmp, "repo")
    for name in sorted(os.listdir(repo)) if os.path.isdir(repo) else []:
        out.append("tmp/repo/" + name)
    svc = os.path.join(root, "services", "hox-daemon")
    for name in sorted(os.listdir(svc)) if os.path.isdir(svc) else []:
        p = os.path.join(svc, name)
        if name in ("version", "current"):
            continue
        if name.startswith(".") or ".tmp." in name or (os.path.isdir(p) and not os.path.islink(p) and not os.listdir(p)):
            out.append("services/hox-daemon/" + name)
    link = os.path.join(svc, "current")
    if not os.path.islink(link) or os.readlink(link) != os.path.join(svc, fid):
        out.append("current is " + (os.readlink(link) if os.path.islink(link) else "missing"))
    try:
        with open(os.path.join(svc, "version")) as f:
            if f.read() != fid:
                out.append("version is wrong")
    except OSError:
        out.append("version is missing")
    return out


def du(path):
    total = 0
    for dirpath, _, files in os.walk(path):
        for f in files:
            try:
                total += os.lstat(os.path.join(dirpath, f)).st_size
            except OSError:
                pass
    return total


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("installer")
    ap.add_argument("--trials", type=int, default=100)
    ap.add_argument("--seed", type=int, default=1)
    args = ap.parse_args()
    rng = random.Random(args.seed)
    work = tempfile.mkdtemp(prefix="hox_kill_trials_")
    srv = os.path.join(work, "srv")
    root = os.path.join(work, "root")
    for tag, fid in FIDS.items():
        make_package(os.path.join(srv, fid, "pkg.zip"), tag)

    class Quiet(http.server.SimpleHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def log_message(self, *a):
            pass

    class Server(http.server.ThreadingHTTPServer):
        def handle_error(self, request, client_address):
            pass  # a client killed in the middle of a download

    httpd = Server(("127.0.0.1", 0), functools.partial(Quiet, directory=srv))
    threading.Thread(target=httpd.serve_forever, daemon=True).start()
    base = f"http://127.0.0.1:{httpd.server_address[1]}/"
    os.makedirs(os.path.join(root, "etc", "hox-daemon"))
    with open(os.path.join(root, "etc", "hox-daemon", "system-config.toml"), "w") as f:
        f.write(f'[device]\ntarget = "x86_64-unknown-linux-gnu"\nconfig_desc = "{base}"\n\n'
                f'[[repository]]\ntype = "http"\nurl = "{base}"\n')
    env = dict(os.environ, QUIL_META_URL="http://127.0.0.1:9")
    cmd = [args.installer, "--root", root, "--target", "solo", "--no-start"]

    def serve(tag):
        """Serves the configuration naming `tag`'s package, and drops that package's folder
        unless it is the active one (as the daemon's clean-up would): every upgrade then
        downloads and installs its package."""
        with open(os.path.join(srv, "device-config.toml"), "w") as f:
            f.write(device_config(FIDS[tag]))
        svc = os.path.join(root, "services", "hox-daemon")
        folder = os.path.join(svc, FIDS[tag])
        link = os.path.join(svc, "current")
        if os.path.isdir(folder) and not (os.path.islink(link) and os.readlink(link) == folder):
            shutil.rmtree(folder)

    repo = os.path.join(root, "tmp", "repo")

    def downloading():
        try:
            return bool(os.listdir(repo))
        except OSError:
            return False

    def run(kill_after=None, from_download=False):
        """The exit code, or None when the run was killed. With `from_download` the delay
        counts from the moment the package download appears in tmp/repo."""
        p = subprocess.Popen(cmd, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        if kill_after is None:
            return p.wait()
        if from_download:
            while p.poll() is None and not downloading():
                time.sleep(0.0002)
        try:
            return p.wait(timeout=kill_after)
        except subprocess.TimeoutExpired:
            p.send_signal(signal.SIGKILL)
            p.wait()
            return None

    def install_phase():
        """How long an undisturbed upgrade runs once its download has appeared."""
        p = subprocess.Popen(cmd, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        while p.poll() is None and not downloading():
            time.sleep(0.0002)
        t = time.monotonic()
        assert p.wait() == 0, "an undisturbed upgrade failed"
        return time.monotonic() - t

    # An undisturbed install, then two undisturbed upgrades that set the scale of the
    # delays (a run after the first writes no configuration files).
    serve("A")
    assert run() == 0, "an undisturbed install failed"
    t0 = time.monotonic()
    for tag in ("B", "A"):
        serve(tag)
        assert run() == 0, "an undisturbed upgrade failed"
    span = (time.monotonic() - t0) / 2
    serve("B")
    phase = install_phase()
    current = "B"
    print(f"undisturbed upgrade: {span:.3f} s, of which {phase:.3f} s from the download on; "
          f"kills drawn from [0, {span:.3f}] s after the start (even trials) or "
          f"[0, {phase:.3f}] s after the download appeared (odd trials)")

    killed = 0
    attempts = 0
    left_after_kill = {}
    left = []
    failed = []
    # Runs that end before their kill are not counted: they are repeated until
    # `trials` runs were killed.
    while killed < args.trials and attempts < 20 * args.trials:
        attempts += 1
        i = killed
        tag = "A" if current == "B" else "B"
        serve(tag)
        in_phase = killed % 2 == 1
        code = run(rng.uniform(0, phase if in_phase else span), from_download=in_phase)
        if code is None:
            killed += 1
            for item in leftovers(root, FIDS[tag]):
                key = item.split(".tmp.")[0] + ".tmp.*" if ".tmp." in item else item
                left_after_kill[key] = left_after_kill.get(key, 0) + 1
        code = run()
        if code != 0:
            failed.append((i, code))
        current = tag
        for item in leftovers(root, FIDS[tag]):
            left.append((i, item, du(os.path.join(root, item)) if not item.startswith(("current", "version")) else 0))
    httpd.shutdown()
    print(f"runs: {attempts}, killed before their end: {killed}, re-runs failed: {len(failed)} {failed}")
    print("left by the killed runs (removed by the next run unless listed below):")
    for k, v in sorted(left_after_kill.items()):
        print(f"  {v:3d} x {k}")
    print(f"left after the re-runs: {len(left)}")
    for i, item, size in left:
        print(f"  trial {i}: {item} ({size} bytes)")
    shutil.rmtree(work, ignore_errors=True)
    return 1 if left or failed else 0


if __name__ == "__main__":
    sys.exit(main())
