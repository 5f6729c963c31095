#!/usr/bin/env python3
"""How long the window fails to answer when a tool is stopped while its probe waits, and how long
until the stop line comes; and the same for a close with all five tools waiting (until the window
is gone and until the process ends). The scenes are those of tests/e2e/test_stops.py (see
tests/e2e/waiting_tools.py): Ping on a silent address, TCPing on a filtered port, MTR on a silent
router, batch ping on 48 silent addresses, the geolocation tool against a service holding
its reply. The window is asked WM_NULL back to back from the press on.

Needs root, a built program and driver (ZD_BUILD, default build/) and a display:
    xvfb-run -a -s "-screen 0 1400x900x24" python3 bench/stop_bench.py [--runs N]
"""
import argparse
import os
import statistics
import sys
import tempfile

REPO = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(REPO, "tests", "e2e"))
import waiting_tools  # noqa: E402
import zdtest  # noqa: E402
from zdtest import BATCH, GEO, MTR, PING, TCPING, TOOL_NAMES  # noqa: E402

WATCH_S = 6.0


def one_run(net):
    """{scene: (longest WM_NULL wait ms, ms until the stop line / window gone / process end)}."""
    figures = {}
    with zdtest.Program("stopbench", net=net) as app:
        d = app.driver
        for tool in (PING, TCPING, MTR, BATCH, GEO):
            waiting_tools.start_waiting(d, tool)
            longest, stop_ms = d.press(tool, WATCH_S, TOOL_NAMES[tool] + " 已停止")
            figures[TOOL_NAMES[tool]] = (longest, stop_ms)
    with zdtest.Program("stopbenchclose", net=net) as app:
        d = app.driver
        for tool in (PING, TCPING, MTR, BATCH, GEO):
            waiting_tools.start_waiting(d, tool)
        longest, gone_ms, exit_ms = d.close_watch(30)
        figures["close: hidden"] = (longest, gone_ms)
        figures["close: exited"] = (longest, exit_ms)
    return figures


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--runs", type=int, default=3)
    args = parser.parse_args()
    with open("/proc/loadavg") as f:
        print("load before:", f.read().split()[:3])
    runs = []
    with waiting_tools.network("stopbench") as net:
        folder = tempfile.mkdtemp(prefix="zd-stopbench-")
        net._temp_dirs.append(folder)
        waiting_tools.start_service(net, os.path.join(folder, "requests.jsonl"))
        for i in range(args.runs):
            runs.append(one_run(net))
            print("run %d done" % (i + 1), flush=True)
    with open("/proc/loadavg") as f:
        print("load after:", f.read().split()[:3])
    print("%-18s %28s %28s" % ("scene", "longest WM_NULL wait ms", "press → stop line / end ms"))
    for scene in runs[0]:
        waits = [r[scene][0] for r in runs]
        ends = [r[scene][1] for r in runs if r[scene][1] is not None]
        end_text = ("median %6.0f (%s)" % (statistics.median(ends), " ".join(str(e) for e in ends))
                    if ends else "none seen")
        print("%-18s median %4.0f max %4d %40s" % (scene, statistics.median(waits), max(waits), end_text))


if __name__ == "__main__":
    main()
