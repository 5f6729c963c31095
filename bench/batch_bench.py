#!/usr/bin/env python3
"""Batch ping sweep times and thread use, next to fping.

In the namespace test network (LAN 198.19.10.0/24 with a few answering hosts):
  (a) the program sweeps the LAN /24: wall time against the bound of chunks x 2 x 1500 ms, since
      every chunk holds silent addresses and so waits out two echo time-outs;
  (b) the program sweeps 4096 addresses that all answer (198.19.16.0/20 made local to the LAN
      host by a route): time to completion and the peak thread count of its process;
  (c) fping -g over the same /24 and /20, with its defaults and with the program's two attempts
      of 1500 ms, from the same client namespace.

Needs root, a built program and driver (ZD_BUILD, default build/) and a display; installs
Debian's fping when missing:
    xvfb-run -a -s "-screen 0 1400x900x24" python3 bench/batch_bench.py
"""
import os
import re
import shutil
import subprocess
import sys
import threading
import time

REPO = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(REPO, "tests", "e2e"))
sys.path.insert(0, os.path.join(REPO, "tests", "net"))
import zdtest  # noqa: E402
from testnet import TestNet  # noqa: E402
from zdtest import BATCH, PING  # noqa: E402

ALL_ANSWER = "198.19.16.0/20"


def ensure_fping():
    if shutil.which("fping") is None:
        subprocess.run(["apt-get", "install", "-y", "fping"], check=True,
                       env=dict(os.environ, DEBIAN_FRONTEND="noninteractive"),
                       stdout=subprocess.DEVNULL)


def program_pid(prefix):
    """Linux pid of the program's Wine process: the one whose command line names the exe and
    whose WINEPREFIX is this prefix."""
    exe = os.path.basename(zdtest.EXE).encode()
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open("/proc/%s/cmdline" % entry, "rb") as f:
                if exe not in f.read():
                    continue
            with open("/proc/%s/environ" % entry, "rb") as f:
                if ("WINEPREFIX=" + prefix).encode() in f.read().split(b"\0"):
                    return int(entry)
        except OSError:
            continue
    raise RuntimeError("no Wine process of the program found")


def threads_of(pid):
    with open("/proc/%d/status" % pid) as f:
        return int(re.search(r"^Threads:\s+(\d+)", f.read(), re.M).group(1))


class ThreadSampler:
    """Reads the process's Linux thread count every few milliseconds from /proc, which costs the
    program nothing (a Windows-side snapshot would go through the wineserver)."""

    def __init__(self, pid):
        self.pid = pid
        self.peak = 0
        self.stop = threading.Event()
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()

    def run(self):
        while not self.stop.is_set():
            self.peak = max(self.peak, threads_of(self.pid))
            time.sleep(0.002)

    def finish(self):
        self.stop.set()
        self.thread.join()
        return self.peak


def sweep(d, pid, text, timeout_s, hidden_rows=0):
    """Starts a sweep and waits for its final line; returns (seconds, final status, peak Linux
    thread count of the program's process during the sweep). With hidden_rows, the list fills
    behind the Ping tab, and the sweep counts as done when it holds that many rows (the final
    line follows the last row at once)."""
    d.set("target", text)
    sampler = ThreadSampler(pid)
    began = time.monotonic()
    d.click(BATCH)
    if hidden_rows:
        d.select(PING)
    while True:
        if hidden_rows and d.count(BATCH) >= hidden_rows:
            break
        if not hidden_rows and d.status().startswith("扫描完成"):
            break
        if time.monotonic() - began > timeout_s:
            raise RuntimeError("sweep of %s not done: %s" % (text, d.status()))
        time.sleep(0.1)
    took = time.monotonic() - began
    peak = sampler.finish()
    d.select(BATCH)
    status = d.status()
    d.click(BATCH)  # back to idle for the next sweep
    return took, status, peak


def fping(net, block, *options):
    began = time.monotonic()
    out = net.run_in_client(["fping", "-a", "-q", "-g", block] + list(options), timeout=600).stdout
    took = time.monotonic() - began
    return took, len(out.split())


def main():
    ensure_fping()
    with TestNet("bbench", lan=True) as net:
        net.run_in("r2", ["ip", "route", "add", ALL_ANSWER, "via", "198.18.5.2"], check=True)
        net.run_in("lan", ["ip", "route", "add", "local", ALL_ANSWER, "dev", "lo"], check=True)
        with zdtest.Program("bbench", prefix=net.wine_prefix(),
                            cmd_prefix=["ip", "netns", "exec", net.client_ns]) as app:
            d = app.driver
            pid = program_pid(app.prefix)
            idle_threads = threads_of(pid)
            lan_took, lan_status, lan_peak = sweep(d, pid, TestNet.LAN_NET, 120)
            all_took, all_status, all_peak = sweep(d, pid, ALL_ANSWER, 600)
            hid_took, hid_status, _ = sweep(d, pid, ALL_ANSWER, 600, hidden_rows=4096)
        f_lan_default = fping(net, TestNet.LAN_NET)
        f_lan_matched = fping(net, TestNet.LAN_NET, "-r", "1", "-t", "1500")
        f_all_default = fping(net, ALL_ANSWER)
        f_all_fast = fping(net, ALL_ANSWER, "-i", "1")

    chunks_lan = (256 + 47) // 48
    bound = chunks_lan * 2 * 1.5
    print("(a) program, /24 with %d answering: %.2f s, %s" % (
        len(net.lan_addresses()) + 1, lan_took, lan_status))
    print("    bound %d chunks x 2 x 1500 ms = %.1f s; ratio %.3f" % (chunks_lan, bound, lan_took / bound))
    print("    peak Linux threads of the program %d (idle %d)" % (lan_peak, idle_threads))
    print("(b) program, 4096 all answering: %.2f s, %s; %.1f ms per chunk of 48" % (
        all_took, all_status, all_took * 1000 / 86))
    print("    peak Linux threads of the program %d (idle %d; at most 48 target threads and the"
          " batch worker on top expected)" % (all_peak, idle_threads))
    print("    the same with the list behind another tab while it fills: %.2f s, %s" % (hid_took, hid_status))
    print("(c) fping -g /24 defaults:            %.2f s, %d alive" % f_lan_default)
    print("    fping -g /24 -r 1 -t 1500:        %.2f s, %d alive" % f_lan_matched)
    print("    fping -g /20 defaults:            %.2f s, %d alive" % f_all_default)
    print("    fping -g /20 -i 1:                %.2f s, %d alive" % f_all_fast)
    print("    (fping -g leaves out the network and broadcast addresses, and does not count an ICMP"
          " error as alive)")


if __name__ == "__main__":
    main()
