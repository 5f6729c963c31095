#!/usr/bin/env python3
"""Loading the geolocation table and looking addresses up in it: the server's start-up and its
per-request hot path, without HTTP around them. Builds bench/table_lookup.cpp against the working
tree's table code and, with --against REV, against that revision's too, then runs them in turns
and prints the median of each (lookups in CPU time per lookup).

Needs the real table (cmake --build build/service). --against-table gives the earlier revision
the table its own build made (say, one without the IPv6 section), so that the start-up figures
compare what each would load. Tables with IPv6 rows also get an IPv6 lookup figure.
Usage: bench/table_bench.py [--against REV [--against-table FILE]] [--rounds N] [--lookups N]"""
import argparse
import os
import re
import statistics
import subprocess
import sys
import tempfile

REPO = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
TABLE = os.path.join(REPO, "build", "service", "geo.db")
TABLE_SOURCES = ("geodb.cpp", "geodb.h")
# Sources a revision may have or not: the IPv6 section came later.
OPTIONAL_SOURCES = ("geodb6.cpp", "geodb6.h", "address6.h")


def build(folder, name, source_dir):
    exe = os.path.join(folder, name)
    sources = [os.path.join(source_dir, n) for n in ("geodb.cpp", "geodb6.cpp")]
    subprocess.run(["g++", "-std=c++20", "-O3", "-DNDEBUG", "-I", source_dir,
                    os.path.join(REPO, "bench", "table_lookup.cpp"),
                    *[p for p in sources if os.path.exists(p)], "-o", exe], check=True)
    return exe


def sources_at(folder, rev):
    """The table code as of rev, in a folder of its own."""
    out = os.path.join(folder, "src-" + re.sub(r"\W", "_", rev))
    os.makedirs(out)
    for name in TABLE_SOURCES + OPTIONAL_SOURCES:
        shown = subprocess.run(["git", "-C", REPO, "show", f"{rev}:service/src/{name}"],
                               check=name not in OPTIONAL_SOURCES, capture_output=True)
        if shown.returncode != 0:
            continue
        text = shown.stdout
        with open(os.path.join(out, name), "wb") as f:
            f.write(text)
    return out


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--against", help="a git revision to compare with")
    parser.add_argument("--against-table", help="the table the earlier revision loads")
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--loads", type=int, default=5)
    parser.add_argument("--lookups", type=int, default=20_000_000)
    args = parser.parse_args()
    if not os.path.exists(TABLE):
        sys.exit(f"no table at {TABLE}: build the service first")
    with tempfile.TemporaryDirectory(prefix="zdgeo-bench-") as folder:
        current = build(folder, "current", os.path.join(REPO, "service", "src"))
        contenders = {"working tree": (current, TABLE)}
        if args.against:
            contenders[args.against] = (build(folder, "against", sources_at(folder, args.against)),
                                        args.against_table or TABLE)
        keys = ("load_ms", "lookup_ns", "lookup6_ns")
        results = {name: {k: [] for k in keys} for name in contenders}
        print("load before:", os.getloadavg())
        for round_ in range(args.rounds):
            # Who goes first alternates: the second run of a round was seen to gain from the first.
            order = list(contenders.items())
            for name, (exe, table) in (order if round_ % 2 == 0 else order[::-1]):
                out = subprocess.run([exe, table, str(args.loads), str(args.lookups)], check=True,
                                     capture_output=True, text=True).stdout
                fields = out.split()
                for key in keys:
                    if key in fields:
                        results[name][key].append(float(fields[fields.index(key) + 1]))
        print("load after: ", os.getloadavg())
        for name, r in results.items():
            v6 = (f", IPv6 lookup {statistics.median(r['lookup6_ns']):6.1f} ns"
                  if r["lookup6_ns"] else "")
            print(f"{name:>14}: load {statistics.median(r['load_ms']):7.2f} ms, lookup "
                  f"{statistics.median(r['lookup_ns']):6.1f} ns{v6} "
                  f"(median of {args.rounds} rounds; "
                  f"loads {' '.join(f'{x:.1f}' for x in r['load_ms'])}; lookups "
                  f"{' '.join(f'{x:.1f}' for x in r['lookup_ns'])})")


if __name__ == "__main__":
    main()
