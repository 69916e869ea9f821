#!/usr/bin/env python3
"""Kills installs and upgrades of hox-daemon from an HTTP repository at random moments
(kill -9), runs the installer again after each kill, and reports what the runs left:
staging folders and links, downloads, empty package folders, a wrong `current`.

    tools/hox-installer/tests/kill_trials.py <hox-installer> [--trials 100] [--seed 1]

The repository is a python HTTP server on loopback serving device-config.toml and two
packages A and B of about 13 MiB each (incompressible); trials alternate between them,
so every other trial is an upgrade. The first run of each trial is killed after a delay
drawn from [0, 1.2 x the time of an undisturbed run]; the second run is not.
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

    httpd = http.server.ThreadingHTTPServer(("127.0.0.1", 0), functools.partial(Quiet, directory=srv))
    threading.Thread(target=httpd.serve_forever, daemon=True).start()
    base = f"http://127.0.0.1:{httpd.server_address[1]}/"
    os.makedirs(os.path.join(root, "etc", "hox-daemon"))
    with open(os.path.join(root, "etc", "hox-daemon", "system-config.toml"), "w") as f:
        f.write(f'[device]\ntarget = "x86_64-unknown-linux-gnu"\nconfig_desc = "{base}"\n\n'
                f'[[repository]]\ntype = "http"\nurl = "{base}"\n')
    env = dict(os.environ, QUIL_META_URL="http://127.0.0.1:9")
    cmd = [args.installer, "--root", root, "--target", "solo", "--no-start"]

    def serve(tag):
        with open(os.path.join(srv, "device-config.toml"), "w") as f:
            f.write(device_config(FIDS[tag]))

    def run(kill_after=None):
        p = subprocess.Popen(cmd, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        if kill_after is None:
            return p.wait()
        try:
            return p.wait(timeout=kill_after)
        except subprocess.TimeoutExpired:
            p.send_signal(signal.SIGKILL)
            p.wait()
            return None

    # An undisturbed install and upgrade set the scale of the delays.
    serve("A")
    t0 = time.monotonic()
    assert run() == 0, "an undisturbed install failed"
    serve("B")
    assert run() == 0, "an undisturbed upgrade failed"
    span = (time.monotonic() - t0) / 2
    print(f"undisturbed run: {span:.2f} s; kills drawn from [0, {1.2 * span:.2f}] s")

    killed = 0
    left_after_kill = {}
    left = []
    failed = []
    current = "B"
    for i in range(args.trials):
        tag = "A" if current == "B" else "B"
        serve(tag)
        delay = rng.uniform(0, 1.2 * span)
        code = run(delay)
        if code is None:
            killed += 1
            for item in leftovers(root, FIDS[tag]):
                key = item.split(".tmp.")[0] if ".tmp." in item else item
                left_after_kill[key] = left_after_kill.get(key, 0) + 1
        code = run()
        if code != 0:
            failed.append((i, code))
        current = tag
        for item in leftovers(root, FIDS[tag]):
            left.append((i, item, du(os.path.join(root, item)) if not item.startswith(("current", "version")) else 0))
    httpd.shutdown()
    print(f"trials: {args.trials}, killed before the end: {killed}, re-runs failed: {len(failed)} {failed}")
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
