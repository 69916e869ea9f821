#!/usr/bin/env python3
"""Compiles every source of a compile database on its own with -fsyntax-only.

The unity build compiles a target's sources in batches, where one file can lean on an
include or a name that another file of its batch brought in. This check finds such a file
before a build with other batch boundaries does: each source must compile alone.

usage: syntax-check.py <compile_commands.json> [jobs]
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
    if len(sys.argv) < 2:
        print(__doc__, file=sys.stderr)
        return 2
    entries = json.load(open(sys.argv[1]))
    jobs = int(sys.argv[2]) if len(sys.argv) > 2 else os.cpu_count() or 2
    root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    # Sources generated into the build folder exist only once that tree is built; the
    # layering test's source is built to be refused (its failure is that test's pass).
    build = os.path.dirname(os.path.abspath(sys.argv[1]))
    entries = [e for e in entries
               if e["file"].startswith(root) and not e["file"].startswith(build + "/")
               and "/3rd/" not in e["file"] and "/tests/layering/" not in e["file"]]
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
