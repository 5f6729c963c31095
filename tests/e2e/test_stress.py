#!/usr/bin/env python3
"""All five tools at once through the real window, started and stopped in a random order, then
the window closed while they all run. After every step: the window answers, a stopped tool shows
its stop line, every list holds complete rows in the order its worker reports them; at the end
the process ends within the longest single wait the tools allow, and the cache file holds every
answer the service gave.

The order comes from a seed printed at the start; ZD_STRESS_SEED repeats a run, ZD_STRESS_ROUNDS
changes the number of rounds."""
import glob
import os
import random
import re
import shutil
import sys
import tempfile
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.environ.get("ZD_REPO") or os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, os.path.join(REPO, "tests", "net"))
sys.path.insert(0, HERE)
import geoservice  # noqa: E402
import zdtest  # noqa: E402
from testnet import TestNet  # noqa: E402
from zdtest import BATCH, GEO, MTR, PING, TCPING, TOOL_NAMES  # noqa: E402

SERVICE_SCRIPT = os.path.join(REPO, "tests", "net", "geoservice.py")
SERVICE_DELAY_S = 0.25  # each answer of the service: a geolocation run of 30 takes several seconds
SWEEP = "198.19.10.0/24"  # every silent address waits out two echo time-outs: about 3 s

# The longest a worker can take to notice its stop flag, from the tools' own time-outs: an echo
# of Ping (3000 ms), TCPing's select (3 s), an MTR discovery echo and its pause (1500 + 150 ms),
# the batch echoes in flight (1500 ms); a geolocation lookup in progress (MTR's or the
# geolocation tool's) is cut short within 100 ms.
TOOL_WAIT_S = {PING: 3.0, TCPING: 3.0, MTR: 1.65, BATCH: 1.5, GEO: 0.5}
WINE_SLACK_S = 15.0  # Wine start-up of threads, a loaded 2-core machine
# On close all flags are set at once, so the workers wind down side by side.
CLOSE_BOUND_S = max(TOOL_WAIT_S.values()) + WINE_SLACK_S
IDLE_BOUND_S = 5.0


def geo_value(ip):
    """The cache line the lookup composes from the service's made-up answer for an address."""
    a = geoservice.default_answer(ip)
    return "%s %s\t%s\tAS%s" % (a["country"], a["city"], a["isp"], a["asn"])


class Stress(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.seed = int(os.environ.get("ZD_STRESS_SEED") or time.time_ns() % 1000000)
        cls.rounds = int(os.environ.get("ZD_STRESS_ROUNDS") or 10)
        print("stress seed %d, %d rounds (ZD_STRESS_SEED=%d repeats it)" % (cls.seed, cls.rounds, cls.seed),
              flush=True)
        cls.net = TestNet("stress", lan=True, hosts={geoservice.SERVICE_HOST: TestNet.SERVICE}).__enter__()
        try:
            cls.work = tempfile.mkdtemp(prefix="zd-stress-")
            cls.log = os.path.join(cls.work, "requests.jsonl")
            # Plain HTTP only: the TLS attempt is refused at once and every lookup retries on 80.
            cls.net.start_in("svc", [sys.executable, SERVICE_SCRIPT, "--mode", "slow", "--delay",
                                     str(SERVICE_DELAY_S), "--log", cls.log], ready_line="ready")
            cls.app = zdtest.Program("stress", net=cls.net).__enter__()
        except BaseException:
            cls.net.down()
            raise
        cls.d = cls.app.driver

    @classmethod
    def tearDownClass(cls):
        try:
            cls.app.stop()
        finally:
            cls.net.down()
            shutil.rmtree(cls.work, ignore_errors=True)

    # ----- checks -----

    def cache_file(self):
        paths = glob.glob(os.path.join(self.app.prefix, "drive_c", "users", "*", ".ziduruvoz", "ipgeo.cache"))
        if not paths:
            return {}
        with open(paths[0], "rb") as f:
            data = f.read()
        self.assertTrue(data == b"" or data.endswith(b"\r\n"), "cache file cut short: %r" % data[-40:])
        entries = {}
        for line in data.decode("utf-8").split("\r\n")[:-1]:
            key, value = line.split("\t", 1)
            entries[key] = value
        return entries

    def check_lists(self, where):
        d = self.d
        target_port = "%s:%d" % (TestNet.TARGET, TestNet.OPEN_PORT)
        for tool in (PING, TCPING):
            rows = d.rows(tool)
            self.assertEqual([r[0] for r in rows], [str(i) for i in range(1, len(rows) + 1)],
                             "%s rows out of sequence %s" % (TOOL_NAMES[tool], where))
            for r in rows:
                self.assertEqual(len(r), 5, r)
                if tool == PING:
                    self.assertEqual(r[1:2] + r[3:4], ["✅ 应答", TestNet.TARGET], r)
                else:
                    self.assertEqual(r[3], target_port, r)
                    self.assertNotIn("超时", r[1], r)

        rows = d.rows(MTR)
        self.assertEqual([r[0] for r in rows], [str(i) for i in range(1, len(rows) + 1)],
                         "MTR rows not keyed 1..k by TTL %s" % where)
        self.assertLessEqual(len(rows), 3, rows)
        hops = [TestNet.R1, TestNet.R2, "🎯 " + TestNet.TARGET]
        self.assertEqual([r[1] for r in rows], hops[:len(rows)], where)

        rows = d.rows(BATCH)
        # The router's host-unreachable notices for LAN_UNREACHABLE are no answer.
        answering = self.net.lan_addresses()
        in_order = [a for a in self.sweep_list if a in answering]
        self.assertEqual([r[0] for r in rows], in_order[:len(rows)], "batch rows %s" % where)
        for r in rows:
            self.assertEqual(r[1], "🟢 在线", r)

        # The progress line follows its row: read around the rows, a settled pair must agree.
        before = d.status() if d.tab() == GEO else None
        rows = d.rows(GEO)
        after = d.status() if d.tab() == GEO else None
        self.assertEqual([r[0] for r in rows], self.geo_list[:len(rows)], "geo rows %s" % where)
        for r in rows:
            self.assertEqual("\t".join(r[1:]), geo_value(r[0]), r)
        m = re.fullmatch(r"归属地查询 (\d+)/(\d+)", after or "")
        if m and before == after:
            done, total = int(m.group(1)), int(m.group(2))
            self.assertEqual(total, len(self.geo_list))
            self.assertIn(len(rows), (done, done + 1), "progress %s with %d rows" % (after, len(rows)))
            if done == total:
                self.assertEqual(len(rows), total)

    def check_idle(self, where):
        took = self.d.idle(IDLE_BOUND_S)
        self.assertIsNotNone(took, "window did not answer WM_NULL within %ss %s" % (IDLE_BOUND_S, where))

    # ----- steps -----

    def start(self, tool):
        d = self.d
        if tool == BATCH:
            d.set("target", SWEEP)
        elif tool == GEO:
            self.geo_runs += 1
            d.set("target", "198.18.%d.1-30" % (100 + self.geo_runs))
            self.geo_list = ["198.18.%d.%d" % (100 + self.geo_runs, i) for i in range(1, 31)]
        else:
            d.set("target", TestNet.TARGET)
        took = d.click(tool)
        self.assertIsNotNone(took)
        self.ran.add(tool)
        self.assertEqual(d.buttons()[tool], "⏹ " + TOOL_NAMES[tool])
        self.assertEqual(d.tab(), tool)

    def stop(self, tool):
        d = self.d
        if tool in (MTR, GEO):
            self.lookup_stops += 1
        d.select(tool)
        press_ms, _ = d.stop(tool, timeout_s=TOOL_WAIT_S[tool] + WINE_SLACK_S)
        self.assertLess(press_ms, IDLE_BOUND_S * 1000, "the press of %s held the window" % TOOL_NAMES[tool])
        if tool == GEO:
            # The stop saves the cache before the stop line shows.
            cache = self.cache_file()
            for r in d.rows(GEO):
                self.assertEqual(cache.get(r[0]), geo_value(r[0]))

    def test_random_starts_and_stops_then_close_while_all_run(self):
        d = self.d
        rng = random.Random(self.seed)
        d.set("port", str(TestNet.OPEN_PORT))
        self.sweep_list = ["198.19.10.%d" % i for i in range(256)]
        self.geo_list = []
        self.geo_runs = 0
        self.ran = set()
        self.lookup_stops = 0
        running = [False] * 5
        steps = 0
        for round_no in range(1, self.rounds + 1):
            order = list(range(5))
            rng.shuffle(order)
            # Every round toggles a random part of the tools, at least one.
            toggled = order[:rng.randint(1, 5)]
            for tool in toggled:
                where = "(seed %d, round %d, %s %s)" % (self.seed, round_no,
                                                         "stop" if running[tool] else "start", TOOL_NAMES[tool])
                if running[tool]:
                    self.stop(tool)
                else:
                    self.start(tool)
                running[tool] = not running[tool]
                steps += 1
                self.check_idle(where)
                time.sleep(rng.uniform(0.2, 2.5))
                self.check_idle(where)
                self.check_lists(where)
            # A stopped tool keeps its stop line whatever ran since.
            for tool in range(5):
                if not running[tool] and d.buttons()[tool].startswith("▶") and tool in self.ran:
                    d.select(tool)
                    self.assertEqual(d.status(), TOOL_NAMES[tool] + " 已停止")
            self.assertEqual([b.startswith("⏹") for b in d.buttons()], running)

        for tool in range(5):
            if not running[tool]:
                self.start(tool)
                running[tool] = True
        time.sleep(rng.uniform(0.5, 3.0))
        self.check_lists("(seed %d, all running)" % self.seed)
        rows_before_close = {tool: d.count(tool) for tool in range(5)}
        closed_ms = d.close(int(CLOSE_BOUND_S + 30))
        self.assertIsNotNone(closed_ms, "process still there %ss after the close" % (CLOSE_BOUND_S + 30))
        self.assertLess(closed_ms, CLOSE_BOUND_S * 1000)
        self.assertTrue(self.app.exited(15))

        # Every answer the service gave (MTR's hops and all geolocation runs) was saved, except
        # for lookups that a stop or the close cut short, which are never cached: at most one
        # per stop of MTR or 归属地, and one each for the two at the close.
        answered = {r["ip"] for r in geoservice.read_log(self.log) if r["path"].startswith("/ipdb")}
        cache = self.cache_file()
        self.assertLessEqual(set(cache), answered)
        self.assertLessEqual(len(answered - set(cache)), self.lookup_stops + 2, sorted(answered - set(cache)))
        for ip, value in cache.items():
            self.assertEqual(value, geo_value(ip))
        print("stress: seed %d, %d steps, close took %d ms (bound %.0f s), %d addresses cached, rows at close %s"
              % (self.seed, steps, closed_ms, CLOSE_BOUND_S, len(cache), rows_before_close), flush=True)


if __name__ == "__main__":
    unittest.main(verbosity=2)
