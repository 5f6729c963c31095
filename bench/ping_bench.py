#!/usr/bin/env python3
"""How closely the Ping tool's round-trip times match a known delay, next to Linux ping.

Builds the namespace test network with a target that answers echoes after --delay-ms, lets the
program (under Wine, driven through its window) send --count echoes, then lets iputils ping send
as many from the same client namespace, and prints both means, their errors against the
configured delay, the ratio of the errors and the program's cycle period (expected: the echo's
own time plus its 1000 ms pause).

Needs root, a built program and driver (ZD_BUILD, default build/) and a display:
    xvfb-run -a -s "-screen 0 1400x900x24" python3 bench/ping_bench.py
"""
import argparse
import os
import re
import statistics
import sys
import time

REPO = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(REPO, "tests", "e2e"))
sys.path.insert(0, os.path.join(REPO, "tests", "net"))
import zdtest  # noqa: E402
from testnet import TestNet  # noqa: E402
from zdtest import PING  # noqa: E402


def program_run(net, count):
    """(round-trip times in ms as the rows show them, arrival time of every row)."""
    with zdtest.Program("bench", prefix=net.wine_prefix(),
                        cmd_prefix=["ip", "netns", "exec", net.client_ns]) as app:
        d = app.driver
        d.set("target", TestNet.TARGET)
        d.click(PING)
        arrivals = []
        deadline = time.monotonic() + count * 4 + 10
        while len(arrivals) < count:
            if time.monotonic() > deadline:
                raise RuntimeError("only %d rows arrived" % len(arrivals))
            n = d.count(PING)
            now = time.monotonic()
            arrivals.extend([now] * max(0, min(n, count) - len(arrivals)))
            time.sleep(0.01)
        d.click(PING)
        rows = d.rows(PING)[:count]
    lost = [r for r in rows if r[1] != "✅ 应答"]
    if lost:
        raise RuntimeError("%d of the program's echoes were not answered" % len(lost))
    return [float(r[2]) for r in rows], arrivals


def reference_run(net, count):
    out = net.run_in_client(["ping", "-n", "-c", str(count), "-i", "0.2", TestNet.TARGET],
                            timeout=count * 4 + 10).stdout
    times = [float(t) for t in re.findall(r"time=([\d.]+) ms", out)]
    if len(times) != count:
        raise RuntimeError("ping answered %d of %d:\n%s" % (len(times), count, out))
    return times


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--delay-ms", type=float, default=20.0)
    parser.add_argument("--count", type=int, default=30)
    args = parser.parse_args()

    with TestNet("bench", delay_ms=args.delay_ms) as net:
        program, arrivals = program_run(net, args.count)
        reference = reference_run(net, args.count)

    delay = args.delay_ms
    p_mean = statistics.mean(program)
    r_mean = statistics.mean(reference)
    p_error = p_mean - delay
    r_error = r_mean - delay
    period = (arrivals[-1] - arrivals[0]) / (len(arrivals) - 1) * 1000.0
    print("configured reply delay        %8.2f ms" % delay)
    print("program   mean of %2d echoes   %8.2f ms  (min %.0f, max %.0f; whole ms as shown)"
          % (len(program), p_mean, min(program), max(program)))
    print("iputils   mean of %2d echoes   %8.3f ms  (min %.3f, max %.3f)"
          % (len(reference), r_mean, min(reference), max(reference)))
    print("program error vs delay        %+8.2f ms" % p_error)
    print("ping    error vs delay        %+8.3f ms" % r_error)
    if r_error != 0:
        print("error ratio program/ping      %8.1f" % (p_error / r_error))
    print("program cycle period          %8.1f ms  (expected about %.0f: echo + 1000 ms pause)"
          % (period, p_mean + 1000.0))


if __name__ == "__main__":
    main()
