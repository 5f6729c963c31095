#!/usr/bin/env python3
"""How fast the geolocation tab goes through a long list that the cache answers, and how well the
window keeps answering while the rows stream in.

Writes a cache file of --count addresses into the profile of a fresh Wine prefix, starts the
program in the client namespace of the test network (no geolocation service runs there: a cache
miss would show as a 查询失败 row and fail the run), looks the whole list up --runs times and
prints per run: the time from the button press to «归属地查询 N/N», and the longest time the
window took to answer WM_NULL (SendMessageTimeout, through the driver) while rows arrived.
Target: no answer slower than 250 ms.

Needs root, a built program and driver (ZD_BUILD, default build/) and a display:
    xvfb-run -a -s "-screen 0 1400x900x24" python3 bench/geo_bench.py
"""
import argparse
import glob
import os
import statistics
import sys
import time

REPO = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(REPO, "tests", "e2e"))
sys.path.insert(0, os.path.join(REPO, "tests", "net"))
import zdtest  # noqa: E402
from testnet import TestNet  # noqa: E402
from zdtest import GEO  # noqa: E402

RESPONSIVE_MS = 250


def addresses(count):
    """count addresses from 198.18.0.0 on, and the target text that expands to exactly them."""
    listed = ["198.18.%d.%d" % divmod(i, 256) for i in range(count)]
    blocks, first = [], 0
    while first < count:
        last = min(first + 4096, count) - 1
        blocks.append("%s-%s" % (listed[first], listed[last]))
        first = last + 1
    return listed, ",".join(blocks)


def write_cache(prefix, listed):
    profiles = [p for p in glob.glob(os.path.join(prefix, "drive_c", "users", "*"))
                if os.path.basename(p) != "Public"]
    folder = os.path.join(profiles[0], ".ziduruvoz")
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, "ipgeo.cache"), "w", encoding="utf-8", newline="") as f:
        for address in sorted(listed):
            f.write("%s\t%s\r\n" % (address, "\t".join(cached_cells(address))))


def cached_cells(address):
    return ["中国 广东 深圳" + address.rsplit(".", 1)[1], "电信", "AS4134"]


def one_run(d, listed):
    """(seconds to the last progress line, idle answers in ms while the rows came in)."""
    count = len(listed)
    done = "归属地查询 %d/%d" % (count, count)
    started = time.monotonic()
    d.click(GEO)
    idle = []
    while True:
        ms = d.idle(10)
        idle.append(ms if ms is not None else 10000)
        if d.status() == done:
            elapsed = time.monotonic() - started
            break
        if time.monotonic() - started > 600:
            raise RuntimeError("no %r after 600 s: %r" % (done, d.status()))
    rows = d.rows(GEO)
    expected = [[a] + cached_cells(a) for a in listed]
    if rows != expected:
        wrong = [r for r, e in zip(rows, expected) if r != e]
        raise RuntimeError("%d rows for %d addresses, %d not as cached, e.g. %r"
                           % (len(rows), count, len(wrong), wrong[:1]))
    d.click(GEO)  # stop: joins the finished worker and saves the cache
    d.wait_status(r"^归属地 已停止$")
    return elapsed, idle


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--count", type=int, default=5000)
    parser.add_argument("--runs", type=int, default=3)
    args = parser.parse_args()

    listed, text = addresses(args.count)
    worst = 0
    with TestNet("geobench") as net:
        prefix = net.wine_prefix()
        write_cache(prefix, listed)
        with zdtest.Program("geobench", prefix=prefix,
                            cmd_prefix=["ip", "netns", "exec", net.client_ns]) as app:
            d = app.driver
            d.set("target", text)
            for run in range(1, args.runs + 1):
                elapsed, idle = one_run(d, listed)
                worst = max(worst, max(idle))
                print("run %d: %d addresses from the cache in %.2f s (%.0f rows/s); window answered "
                      "WM_NULL %d times while rows arrived: median %.0f ms, max %d ms"
                      % (run, args.count, elapsed, args.count / elapsed, len(idle),
                         statistics.median(idle), max(idle)), flush=True)
    verdict = "ok" if worst <= RESPONSIVE_MS else "TOO SLOW"
    print("longest WM_NULL answer: %d ms (target <= %d ms): %s" % (worst, RESPONSIVE_MS, verdict))
    return 0 if worst <= RESPONSIVE_MS else 1


if __name__ == "__main__":
    sys.exit(main())
