#!/usr/bin/env python3
"""Soak: Ping, TCPing and MTR of the test network's target running together for a long time,
with the program's handle count, thread count and private memory sampled from outside once a
minute; prints every sample and the least-squares slope per hour of each figure.

The figures come from the driver (GetProcessHandleCount, the thread snapshot and
GetProcessMemoryInfo, -1 where Wine cannot give them) and, beside them, from Linux's view of the
Wine process (threads, resident anonymous memory, open file descriptors). Ping and TCPing add one
list row a second each, so the memory slope includes what two growing lists cost.

Needs root, a built program and driver (ZD_BUILD, default build/) and a display:
    xvfb-run -a -s "-screen 0 1400x900x24" python3 bench/soak_bench.py [--minutes 15]
It stops everything it started by itself at the end.
"""
import argparse
import os
import sys
import time

REPO = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(REPO, "tests", "e2e"))
sys.path.insert(0, os.path.join(REPO, "tests", "net"))
import zdtest  # noqa: E402
from testnet import TestNet  # noqa: E402
from zdtest import MTR, PING, TCPING  # noqa: E402

FIGURES = ("handles", "threads", "private", "linux_threads", "anon_kb", "fds", "ping_rows", "tcping_rows")


def slope_per_hour(samples, key):
    """Least-squares slope of samples[key] against the sample time, per hour; None when the
    figure is missing (-1) anywhere or there are fewer than two samples."""
    points = [(s["t"], s[key]) for s in samples]
    if len(points) < 2 or any(v < 0 for _, v in points):
        return None
    n = len(points)
    mean_t = sum(t for t, _ in points) / n
    mean_v = sum(v for _, v in points) / n
    var = sum((t - mean_t) ** 2 for t, _ in points)
    if var == 0:
        return None
    cov = sum((t - mean_t) * (v - mean_v) for t, v in points)
    return cov / var * 3600.0


def take_sample(app, started):
    d = app.driver
    sample = dict(d.sample())
    linux = app.proc_sample()
    sample.update(linux_threads=linux["threads"], anon_kb=linux["anon_kb"], fds=linux["fds"],
                  ping_rows=d.count(PING), tcping_rows=d.count(TCPING))
    sample["t"] = time.monotonic() - started
    sample["idle_ms"] = d.idle(30)
    return sample


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--minutes", type=float, default=15.0, help="how long the tools run")
    parser.add_argument("--interval", type=float, default=60.0, help="seconds between samples")
    parser.add_argument("--tools", default="ping,tcping,mtr",
                        help="which of ping,tcping,mtr run (MTR alone keeps its three rows, so its "
                             "memory slope has no list growth in it)")
    args = parser.parse_args()

    with TestNet("soak", delay_ms=20) as net:
        with zdtest.Program("soak", prefix=net.wine_prefix(),
                            cmd_prefix=["ip", "netns", "exec", net.client_ns]) as app:
            d = app.driver
            d.set("target", TestNet.TARGET)
            d.set("port", str(TestNet.OPEN_PORT))
            names = {"ping": PING, "tcping": TCPING, "mtr": MTR}
            tools = [names[n] for n in args.tools.split(",")]
            for tool in tools:
                d.click(tool)
            if MTR in tools:
                d.wait_rows(MTR, 3, timeout_s=60)
            started = time.monotonic()
            samples = []
            print("%8s %8s %8s %12s %8s %10s %6s %6s %6s %7s" % (
                "minute", "handles", "threads", "private", "lthreads", "anon_kb", "fds",
                "ping", "tcping", "idle_ms"), flush=True)
            while True:
                s = take_sample(app, started)
                samples.append(s)
                print("%8.1f %8d %8d %12d %8d %10d %6d %6d %6d %7s" % (
                    s["t"] / 60, s["handles"], s["threads"], s["private"], s["linux_threads"],
                    s["anon_kb"], s["fds"], s["ping_rows"], s["tcping_rows"], s["idle_ms"]), flush=True)
                if s["t"] >= args.minutes * 60:
                    break
                time.sleep(max(0.0, min(args.interval, args.minutes * 60 - s["t"]) -
                               (time.monotonic() - started - s["t"])))
            statuses = {}
            for tool in tools:
                d.select(tool)
                statuses[zdtest.TOOL_NAMES[tool]] = d.status()
            close_ms = d.close(60)

    print("\nslope per hour (least squares over %d samples, %.1f minutes):" % (len(samples), samples[-1]["t"] / 60))
    for key in FIGURES:
        slope = slope_per_hour(samples, key)
        print("  %-14s %s" % (key, "n/a (not given)" if slope is None else "%+.1f" % slope))
    rows = samples[-1]["ping_rows"] + samples[-1]["tcping_rows"] - samples[0]["ping_rows"] - samples[0]["tcping_rows"]
    if rows > 0:
        grown = samples[-1]["anon_kb"] - samples[0]["anon_kb"]
        print("  anonymous memory grown %d KiB over %d new list rows: %.0f bytes a row" % (grown, rows, grown * 1024.0 / rows))
    for name, status in statuses.items():
        print("last status %s: %s" % (name, status))
    print("window closed, process ended after %s ms" % close_ms)
    return 0


if __name__ == "__main__":
    sys.exit(main())
