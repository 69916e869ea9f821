#!/usr/bin/env python3
"""Checks that no layer library of the transport needs a symbol that only a layer above
it defines. Arguments: the `nm` program, then the layer libraries, lowest first."""
import subprocess
import sys


def symbols(nm, lib):
    """(defined, undefined) global symbol names of a static library."""
    out = subprocess.run([nm, "-g", "--no-sort", lib], capture_output=True, text=True, check=True).stdout
    defined, undefined = set(), set()
    for line in out.splitlines():
        parts = line.split()
        if len(parts) == 2 and parts[0] == "U":
            undefined.add(parts[1])
        elif len(parts) == 3 and parts[1] != "U":
            defined.add(parts[2])
    return defined, undefined


def main():
    nm, libs = sys.argv[1], sys.argv[2:]
    if len(libs) < 2:
        sys.exit("usage: symbols.py NM LIB_LOWEST ... LIB_HIGHEST")
    tables = [symbols(nm, lib) for lib in libs]
    failures = 0
    for i, (_, undefined) in enumerate(tables):
        below = set().union(*(d for d, _ in tables[: i + 1]))
        for j in range(i + 1, len(tables)):
            climbs = sorted((undefined - below) & tables[j][0])
            for s in climbs:
                print(f"{libs[i]} needs {s}, defined only above it in {libs[j]}")
            failures += len(climbs)
            below |= tables[j][0]
    if failures:
        sys.exit(f"{failures} symbol(s) climb a layer")
    print(f"{len(libs)} layers, no symbol climbs")


main()
