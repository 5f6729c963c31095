#!/usr/bin/env python3
"""MTR per-hop figures of the program next to Linux mtr --report, in the same namespace network.

The target answers echoes after --delay-ms (a raw-socket responder), so its average has a known
value; the lossy address of the target answers only every second echo, so its loss is known
(50%). For each destination the program runs --rounds rounds (driven through its window under
Wine) and mtr sends as many probes per hop from the same client namespace.

Needs root, a built program and driver (ZD_BUILD, default build/) and a display; installs
Debian's mtr-tiny when missing:
    xvfb-run -a -s "-screen 0 1400x900x24" python3 bench/mtr_bench.py
"""
import argparse
import os
import re
import shutil
import subprocess
import sys
import time

REPO = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(REPO, "tests", "e2e"))
sys.path.insert(0, os.path.join(REPO, "tests", "net"))
import zdtest  # noqa: E402
from testnet import TestNet  # noqa: E402
from zdtest import MTR  # noqa: E402


def ensure_mtr():
    if shutil.which("mtr") is None:
        subprocess.run(["apt-get", "install", "-y", "mtr-tiny"], check=True,
                       env=dict(os.environ, DEBIAN_FRONTEND="noninteractive"),
                       stdout=subprocess.DEVNULL)


def program_hops(d, address, rounds):
    """Rows after `rounds` rounds: [(address, loss %, avg, best, worst)] per hop, and seconds."""
    d.set("target", address)
    began = time.monotonic()
    d.click(MTR)
    d.wait_status(r"^MTR 第 %d 轮" % rounds, timeout_s=rounds * 6 + 60)
    took = time.monotonic() - began
    rows = d.rows(MTR)
    d.click(MTR)
    hops = []
    for r in rows:
        hops.append((r[1].replace("🎯 ", ""), float(r[2].rstrip("%")),
                     *[float(c) if c != "-" else float("nan") for c in r[3:6]]))
    return hops, took


def mtr_hops(net, address, count):
    # At most three TTLs: beyond the destination mtr would send a second echo per round to it,
    # and the lossy address, answering every second echo, would then look loss-free.
    out = net.run_in_client(["mtr", "--report", "-n", "-m", "3", "-c", str(count), "-i", "0.2", address],
                            timeout=count * 10 + 60).stdout
    hops = []
    for line in out.splitlines():
        m = re.match(r"^\s*\d+\.\|--\s+(\S+)\s+([\d.]+)%\s+\d+\s+[\d.]+\s+([\d.]+)\s+([\d.]+)\s+([\d.]+)", line)
        if m:
            hops.append((m.group(1), float(m.group(2)), float(m.group(3)), float(m.group(4)),
                         float(m.group(5))))
    return hops


def show(title, program, took, reference, delay, expected_loss):
    print("%s (%.1f s for the program's discovery and rounds)" % (title, took))
    print("  hop  %-12s %6s %7s %7s %7s   | %-12s %6s %7s %7s %7s" % (
        "program", "loss%", "avg", "best", "worst", "mtr", "loss%", "avg", "best", "worst"))
    for i in range(max(len(program), len(reference))):
        p = program[i] if i < len(program) else ("", 0, 0, 0, 0)
        r = reference[i] if i < len(reference) else ("", 0, 0, 0, 0)
        print("  %3d  %-12s %6.0f %7.0f %7.0f %7.0f   | %-12s %6.1f %7.2f %7.2f %7.2f" % ((i + 1,) + p + r))
    if program and reference:
        print("  destination avg: program %.0f ms, mtr %.2f ms, configured delay %.0f ms;"
              " loss: program %.0f%%, mtr %.1f%%, expected %d%%" % (
                  program[-1][2], reference[-1][2], delay, program[-1][1], reference[-1][1], expected_loss))


# One silent TTL costs three 1500 ms time-outs, two 150 ms pauses and the 60 ms pause.
SILENT_TTL_S = 3 * 1.5 + 2 * 0.15 + 0.06


def silent_discovery(d):
    """For a destination that never answers: seconds from the start to the 30th hop's row (the
    end of discovery), and to the first round line (after the hops' geolocation lookups)."""
    d.set("target", TestNet.SILENT)
    began = time.monotonic()
    d.click(MTR)
    d.wait_rows(MTR, 30, timeout_s=30 * SILENT_TTL_S + 60)
    discovery = time.monotonic() - began
    d.wait_status(r"^MTR 第 1 轮", timeout_s=120)
    first_round = time.monotonic() - began
    status = d.status()
    d.click(MTR)
    return discovery, first_round, status


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--delay-ms", type=float, default=30.0)
    parser.add_argument("--rounds", type=int, default=20)
    parser.add_argument("--silent", action="store_true",
                        help="only time the discovery for a destination that never answers")
    args = parser.parse_args()
    if args.silent:
        with TestNet("mbench") as net, zdtest.Program("mbench", net=net) as app:
            took, first_round, status = silent_discovery(app.driver)
        # Two routers answer TTL 1 and 2 at once; TTL 3 to 30 stay silent.
        expected = 28 * SILENT_TTL_S
        print("silent destination %s: discovery %.1f s; expected for 2 answering + 28 silent TTLs"
              " %.1f s (ratio %.3f); bound for 30 silent TTLs %.1f s; first round line after"
              " %.1f s (the first round waits for 28 silent hops); status %r" % (
                  TestNet.SILENT, took, expected, took / expected, 30 * SILENT_TTL_S, first_round, status))
        return
    ensure_mtr()
    with TestNet("mbench", delay_ms=args.delay_ms) as net:
        with zdtest.Program("mbench", net=net) as app:
            target, target_took = program_hops(app.driver, TestNet.TARGET, args.rounds)
            lossy, lossy_took = program_hops(app.driver, TestNet.LOSSY, args.rounds)
        # The program's hops count discovery echoes too: about one more per hop than rounds.
        ref_target = mtr_hops(net, TestNet.TARGET, args.rounds + 1)
        ref_lossy = mtr_hops(net, TestNet.LOSSY, args.rounds + 1)
    show("target %s" % TestNet.TARGET, target, target_took, ref_target, args.delay_ms, 0)
    show("lossy %s (every 2nd echo answered)" % TestNet.LOSSY, lossy, lossy_took, ref_lossy,
         args.delay_ms, 50)


if __name__ == "__main__":
    main()
