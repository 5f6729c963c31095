#!/usr/bin/env python3
"""Batch ping sweep times through the real window, before and after a change, beside fping.

In the namespace test network, from the client namespace:
  /22         198.18.8.0/22, 7 hosts answer (TestNet.SWEEP_NET), the rest is silent
  silent /20  198.19.32.0/20, routed to the LAN host, which drops it all
  answer /20  198.19.16.0/20, local to the LAN host: every address answers
Each is swept by every program given (label=path of a ziduruvoz.exe; default: this build) through
its window, from the press to the final line, and by fping with the same two attempts of 1500 ms
(`fping -a -q -r 1 -t 1500 -B 1 -g NET`, run as a black box; -g leaves out the network and
broadcast addresses). Rounds go in turns (every sweep of round 1, then of round 2, ...) and the
medians are printed, with `uptime` before and after, since the machine is shared.

Peak figures while a program sweeps: its Windows threads (a toolhelp snapshot by the driver), its
Windows handles (the driver's GetProcessHandleCount: -1 under Wine, which keeps handles in the
wineserver), the Linux threads and open files of its process, and those of the prefix's
winedevice processes, where Wine does the ICMP work of IcmpSendEcho2.

Needs root, the built driver (ZD_BUILD, default build/) and a display; installs Debian's fping
when missing:
    xvfb-run -a -s "-screen 0 1400x900x24" python3 bench/batch_bench.py \\
        [--rounds 3] [--slow-rounds 1] [--sweeps "/22,silent /20,answer /20"] \
        [before=/path/ziduruvoz.exe] [after=build/ziduruvoz.exe]
A sweep that took over two minutes (the chunked build's silent /20) runs only in the first
--slow-rounds rounds.
"""
import argparse
import os
import re
import shutil
import statistics
import subprocess
import sys
import threading
import time

REPO = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(REPO, "tests", "e2e"))
sys.path.insert(0, os.path.join(REPO, "tests", "net"))
import zdtest  # noqa: E402
from testnet import TestNet  # noqa: E402
from zdtest import BATCH  # noqa: E402

ANSWER_20 = "198.19.16.0/20"
SILENT_20 = "198.19.32.0/20"
SWEEPS = [("/22", TestNet.SWEEP_NET, len(TestNet.SWEEP_HOSTS)), ("silent /20", SILENT_20, 0),
          ("answer /20", ANSWER_20, 4096)]
FPING = ["fping", "-a", "-q", "-r", "1", "-t", "1500", "-B", "1", "-g"]


def ensure_fping():
    if shutil.which("fping") is None:
        subprocess.run(["apt-get", "install", "-y", "fping"], check=True,
                       env=dict(os.environ, DEBIAN_FRONTEND="noninteractive"),
                       stdout=subprocess.DEVNULL)


def uptime():
    return subprocess.run(["uptime"], stdout=subprocess.PIPE, text=True).stdout.strip()


def pids_of(prefix, name):
    """Linux pids of the Wine processes of this prefix whose command line names `name`."""
    pids = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open("/proc/%s/cmdline" % entry, "rb") as f:
                if name.encode() not in f.read():
                    continue
            with open("/proc/%s/environ" % entry, "rb") as f:
                if ("WINEPREFIX=" + prefix).encode() in f.read().split(b"\0"):
                    pids.append(int(entry))
        except OSError:
            continue
    return pids


def linux_figures(pid):
    """(threads, open files) of a Linux process, (0, 0) when it is gone."""
    try:
        with open("/proc/%d/status" % pid) as f:
            threads = int(re.search(r"^Threads:\s+(\d+)", f.read(), re.M).group(1))
        return threads, len(os.listdir("/proc/%d/fd" % pid))
    except (OSError, AttributeError):
        return 0, 0


class Sampler:
    """Peaks of the Linux figures of the program and of the winedevice processes, read from
    /proc every few milliseconds (which costs the program nothing)."""

    def __init__(self, program, devices):
        self.program, self.devices = program, devices
        self.peak = {"threads": 0, "fds": 0, "device threads": 0, "device fds": 0}
        self.done = threading.Event()
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()

    def run(self):
        while not self.done.is_set():
            threads, fds = linux_figures(self.program)
            device = [linux_figures(p) for p in self.devices]
            now = {"threads": threads, "fds": fds, "device threads": sum(d[0] for d in device),
                   "device fds": sum(d[1] for d in device)}
            for k, v in now.items():
                self.peak[k] = max(self.peak[k], v)
            time.sleep(0.005)

    def finish(self):
        self.done.set()
        self.thread.join()
        return self.peak


def sweep(app, net_text, timeout_s):
    """One sweep through the window: (seconds from the press to the final line, final line,
    peaks)."""
    d = app.driver
    d.set("target", net_text)
    program = pids_of(app.prefix, os.path.basename(zdtest.EXE))[0]
    sampler = Sampler(program, pids_of(app.prefix, "winedevice"))
    windows = {"win threads": 0, "win handles": -1}
    began = time.monotonic()
    d.click(BATCH)
    while True:
        status = d.status()
        if status.startswith("扫描完成"):
            break
        if time.monotonic() - began > timeout_s:
            raise RuntimeError("sweep of %s not done: %s" % (net_text, status))
        sample = d.sample()
        windows["win threads"] = max(windows["win threads"], sample["threads"])
        windows["win handles"] = max(windows["win handles"], sample["handles"])
        time.sleep(0.05)
    took = time.monotonic() - began
    peaks = dict(sampler.finish(), **windows)
    d.click(BATCH)  # back to idle for the next sweep
    d.wait_status("已停止$", 30)
    return took, status, peaks


def fping(net, block):
    began = time.monotonic()
    out = net.run_in_client(FPING + [block], timeout=900).stdout
    return time.monotonic() - began, "%d alive" % len(out.split())


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--slow-rounds", type=int, default=1)
    parser.add_argument("--sweeps", default=",".join(s[0] for s in SWEEPS))
    parser.add_argument("programs", nargs="*", metavar="LABEL=EXE")
    args = parser.parse_args()
    programs = [p.split("=", 1) for p in args.programs] or [("this", zdtest.EXE)]
    sweeps = [s for s in SWEEPS if s[0] in args.sweeps.split(",")]
    ensure_fping()
    times = {}   # (who, sweep label) -> [seconds]
    finals = {}  # (who, sweep label) -> set of final lines
    peaks = {}   # (who, sweep label) -> {figure: peak}
    print("before: " + uptime(), flush=True)
    with TestNet("bbench", sweep=True) as net:
        net.run_in("r2", ["ip", "route", "add", ANSWER_20, "via", "198.18.5.2"], check=True)
        net.run_in("lan", ["ip", "route", "add", "local", ANSWER_20, "dev", "lo"], check=True)
        net.run_in("r2", ["ip", "route", "add", SILENT_20, "via", "198.18.5.2"], check=True)
        net.run_in("lan", ["ip", "route", "add", "blackhole", SILENT_20], check=True)
        apps = []
        for label, exe in programs:
            zdtest.EXE = os.path.abspath(exe)
            apps.append((label, zdtest.Program("bbench" + label, net=net).__enter__()))
        try:
            for round_no in range(1, args.rounds + 1):
                for name, text, online in sweeps:
                    for label, app in apps:
                        zdtest.EXE = app.proc.args[-1]
                        key = (label, name)
                        if round_no > args.slow_rounds and times.get(key) and min(times[key]) > 120:
                            continue
                        took, status, peak = sweep(app, text, 900)
                        times.setdefault(key, []).append(took)
                        finals.setdefault(key, set()).add(status)
                        old = peaks.setdefault(key, {})
                        for k, v in peak.items():
                            old[k] = max(old.get(k, v), v)
                        print("round %d %-6s %-10s %6.2f s  %s"
                              % (round_no, label, name, took, status), flush=True)
                    took, alive = fping(net, text)
                    times.setdefault(("fping", name), []).append(took)
                    finals.setdefault(("fping", name), set()).add(alive)
                    print("round %d %-6s %-10s %6.2f s  %s"
                          % (round_no, "fping", name, took, alive), flush=True)
        finally:
            for _, app in apps:
                app.stop()
    print("after: " + uptime())
    print()
    print("medians (seconds; runs)")
    for name, _, online in sweeps:
        fping_median = statistics.median(times[("fping", name)])
        for who in [label for label, _ in programs] + ["fping"]:
            runs = times[(who, name)]
            median = statistics.median(runs)
            line = "%-10s %-6s %7.2f  (%s)  %.2f x fping  %s" % (
                name, who, median, ", ".join("%.2f" % t for t in runs), median / fping_median,
                " | ".join(sorted(finals[(who, name)])))
            print(line)
            if who != "fping":
                figures = sorted(peaks[(who, name)].items())
                print("%-17s peak %s" % ("", ", ".join("%s %d" % kv for kv in figures)))
    print("targets: /22 <= 0.5 x fping; silent /20 <= 15 s; answer /20 <= 8.8 s")


if __name__ == "__main__":
    main()
