#!/usr/bin/env python3
"""Compiles every source of a compile database on its own with -fsyntax-only.

The unity build compiles a target's sources in batches, where one file can lean on an
include or a name that another file of its batch brought in. This check finds such a file
before a build with other batch boundaries does: each source must compile alone.

usage: syntax-check.py <compile_commands.json> [jobs] [--recent N]
  --recent N  only the sources changed in the last N commits (for a machine with few
              cores, where the whole check takes long)
"""
import json
import os
import shlex
import subprocess
import sys
from concurrent.futures import ThreadPoolExecutor


def check(entry):
    args = shlex.split(entry["command"]) if "command" in entry else list(entry["arguments"])
    out = []
    skip = False
    for a in args:
        if skip:
            skip = False
            continue
        if a == "-o":
            skip = True
            continue
        if a == "-c":
            continue
        out.append(a)
    out.insert(1, "-fsyntax-only")
    r = subprocess.run(out, cwd=entry["directory"], capture_output=True, text=True)
    return entry["file"], r.returncode, r.stderr


def main():
    argv = sys.argv[1:]
    recent = None
    if "--recent" in argv:
        k = argv.index("--recent")
        recent = int(argv[k + 1])
        del argv[k:k + 2]
    if not argv:
        print(__doc__, file=sys.stderr)
        return 2
    entries = json.load(open(argv[0]))
    jobs = int(argv[1]) if len(argv) > 1 else os.cpu_count() or 2
    root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    if recent is not None:
        log = subprocess.run(["git", "-C", root, "log", f"-{recent}", "--name-only", "--format="],
                             capture_output=True, text=True, check=True).stdout
        changed = {os.path.join(root, line) for line in log.split()}
        entries = [e for e in entries if e["file"] in changed]
    # Sources generated into the build folder exist only once that tree is built; the
    # layering test's source is built to be refused (its failure is that test's pass).
    build = os.path.dirname(os.path.abspath(argv[0]))
    # Judged on the path inside the checkout, wherever the checkout lies.
    def inside(path):
        return "/" + os.path.relpath(path, root)
    entries = [e for e in entries
               if e["file"].startswith(root) and not e["file"].startswith(build + "/")
               and not inside(e["file"]).startswith("/3rd/") and "/tests/layering/" not in inside(e["file"])]
    failed = []
    with ThreadPoolExecutor(max_workers=jobs) as pool:
        for file, rc, err in pool.map(check, entries):
            if rc != 0:
                failed.append(file)
                print(f"== {os.path.relpath(file, root)}\n{err}", file=sys.stderr)
    print(f"{len(entries) - len(failed)} of {len(entries)} sources compile on their own")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
