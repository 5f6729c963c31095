#!/usr/bin/env python3
"""MTR through the real window, in a test network where the target is three hops away behind
two routers, with a test geolocation service for the hop addresses; and in a network whose second
router sends no TTL-expired notices."""
import collections
import json
import os
import re
import sys
import tempfile
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
NET = os.path.join(os.path.dirname(HERE), "net")
sys.path.insert(0, HERE)
sys.path.insert(0, NET)
import geoservice  # noqa: E402
import zdtest  # noqa: E402
from testnet import TestNet  # noqa: E402
from zdtest import MTR  # noqa: E402

ROUND = re.compile(r"^MTR 第 (\d+) 轮 · 3 跳$")

# One answer per hop, each giving another form of the geolocation cell.
FIXTURE = {
    TestNet.R1: {"countryCode": "CN", "country": "中国", "province": "北京", "city": "北京",
                 "isp": "电信", "asn": "4134"},
    TestNet.R2: {"countryCode": "US", "country": "美国", "province": "", "city": "",
                 "isp": "", "asn": "AS15169"},
    TestNet.TARGET: {"countryCode": "JP", "country": "日本", "province": "东京都", "city": "东京",
                     "isp": "NTT", "asn": ""},
}
GEO_CELLS = ["中国 北京 · 电信 (AS4134)", "美国 (AS15169)", "日本 东京 · NTT"]


def watch(d, until, timeout_s):
    """Polls status line and rows until the status matches `until`; returns the distinct
    (status, rows) snapshots seen on the way and the match."""
    seen = []
    deadline = time.monotonic() + timeout_s
    while True:
        status = d.status()
        rows = d.rows(MTR)
        if not seen or seen[-1] != (status, rows):
            seen.append((status, rows))
        match = re.search(until, status)
        if match:
            return seen, match
        if time.monotonic() > deadline:
            raise AssertionError("status never matched %r; last %r" % (until, seen[-1]))
        time.sleep(0.05)


def ms(cell):
    return int(cell) if re.fullmatch(r"\d+", cell) else None


class MtrMixin:
    net_options = {}

    @classmethod
    def setUpClass(cls):
        cls.net = TestNet(cls.tag, **cls.net_options).__enter__()
        try:
            cls.start_services()
            cls.app = zdtest.Program(cls.tag, net=cls.net).__enter__()
        except BaseException:
            cls.net.down()
            raise
        cls.d = cls.app.driver

    @classmethod
    def start_services(cls):
        pass

    @classmethod
    def tearDownClass(cls):
        cls.app.stop()
        cls.net.down()

    def start(self, address):
        self.d.set("target", address)
        self.d.click(MTR)
        self.assertEqual(self.d.buttons()[MTR], "⏹ MTR")

    def stop(self):
        press_ms, took = self.d.stop(MTR, timeout_s=10)
        self.assertLess(press_ms, 250, "the press held the window")
        return took


class MtrToTheTarget(MtrMixin, unittest.TestCase):
    tag = "mtr"
    net_options = {"hosts": {geoservice.SERVICE_HOST: TestNet.SERVICE}}

    @classmethod
    def start_services(cls):
        folder = tempfile.mkdtemp(prefix="zd-mtr-geo-")
        cls.net._temp_dirs.append(folder)
        fixture = os.path.join(folder, "fixture.json")
        with open(fixture, "w", encoding="utf-8") as f:
            json.dump(FIXTURE, f, ensure_ascii=False)
        cls.geo_log = os.path.join(folder, "log.jsonl")
        # Slow answers keep the geolocation phase on screen long enough to be seen.
        cls.net.start_in("svc", [sys.executable, os.path.join(NET, "geoservice.py"),
                                 "--mode", "slow", "--delay", "0.6", "--fixture", fixture,
                                 "--log", cls.geo_log], ready_line="ready")

    def test_route_geolocation_rounds_and_stop(self):
        self.start(TestNet.TARGET)
        seen, match = watch(self.d, ROUND, 40)
        first_round = int(match.group(1))
        # Discovery lines come in TTL order and end at the target's TTL, which stays up while
        # the hops are looked up.
        statuses = [s for i, (s, _) in enumerate(seen) if i == 0 or seen[i - 1][0] != s]
        ttls = [int(m.group(1)) for m in (re.match(r"^MTR 路径发现中… TTL (\d+)/30$", s) for s in statuses) if m]
        self.assertEqual(ttls, sorted(set(ttls)))
        self.assertEqual(ttls[-1], 3)
        # While the lookups run, the three hops are listed without geolocation.
        before_geo = [rows for s, rows in seen if s == "MTR 路径发现中… TTL 3/30" and len(rows) == 3]
        self.assertTrue(before_geo, seen)
        self.assertEqual([r[7] for r in before_geo[0]], ["", "", ""])

        seen, match = watch(self.d, r"^MTR 第 %d 轮 · 3 跳$" % (first_round + 3), 20)
        rows = self.d.rows(MTR)
        self.assertEqual([r[:2] for r in rows],
                         [["1", TestNet.R1], ["2", TestNet.R2], ["3", "🎯 " + TestNet.TARGET]])
        for r, geo in zip(rows, GEO_CELLS):
            self.assertEqual(r[2], "0%", r)
            self.assertTrue(all(ms(c) is not None for c in r[3:7]), r)
            self.assertLessEqual(ms(r[4]), ms(r[3]), r)
            self.assertLessEqual(ms(r[3]), ms(r[5]), r)
            self.assertEqual(r[7], geo, r)
        self.assertGreaterEqual(ms(rows[2][4]), self.net.delay_ms, "the target answers after its delay")
        self.assertTrue(all(ROUND.match(s) for s, _ in seen if s.startswith("MTR 第")), seen)
        self.app.screenshot("mtr-rounds")

        # One query per hop address for the whole run; the rounds read the cache alone.
        queries = collections.Counter(e["ip"] for e in geoservice.read_log(self.geo_log))
        self.assertEqual(queries, collections.Counter([TestNet.R1, TestNet.R2, TestNet.TARGET]))

        took = self.stop()
        self.assertLess(took, 2.5, "a stop between rounds is seen within a pause step or an echo")
        self.assertEqual([r[:2] for r in self.d.rows(MTR)], [r[:2] for r in rows])


class MtrWithASilentRouter(MtrMixin, unittest.TestCase):
    tag = "mtrdrop"
    # The geolocation service's host drops every packet: a lookup waits out its connection limit
    # on both ports (10 s each) and fails.
    net_options = {"drop_ttl_expired": True, "hosts": {geoservice.SERVICE_HOST: TestNet.SERVICE}}
    LOOKUP_WAIT_S = 2 * 10

    @classmethod
    def start_services(cls):
        cls.net.run_in("svc", ["nft", "-f", "-"], check=True,
                       input="table ip zdsvc {\n chain input {\n"
                             "  type filter hook input priority 0; policy drop;\n }\n}\n")

    def test_silent_hop_stays_unanswered_while_rounds_go_on(self):
        began = time.monotonic()
        self.start(TestNet.TARGET)
        watch(self.d, r"^MTR 路径发现中… TTL 3/30$", 30)
        discovered = time.monotonic()
        watch(self.d, r"^MTR 第 1 轮 · 3 跳$", 60)
        looked_up = time.monotonic() - discovered
        watch(self.d, r"^MTR 第 3 轮 · 3 跳$", 30)
        took = time.monotonic() - began
        # Discovery spends three echo time-outs and two pauses on the silent TTL.
        self.assertGreater(took, 3 * 1.5 + 2 * 0.15 - 0.3)
        # Two hops to look up: the first waits for the silent service and fails, the second is
        # then not asked at all. The first round (a silent hop: 1.5 s) follows.
        self.assertGreater(looked_up, self.LOOKUP_WAIT_S * 0.75, "the service was not waited for")
        self.assertLess(looked_up, self.LOOKUP_WAIT_S + 8, "one wait per run, not one per hop")
        rows = self.d.rows(MTR)
        self.assertEqual(rows[1], ["2", "* * *", "100%", "-", "-", "-", "-", ""])
        self.assertEqual([r[:3] for r in (rows[0], rows[2])],
                         [["1", TestNet.R1, "0%"], ["3", "🎯 " + TestNet.TARGET, "0%"]])
        self.assertEqual([rows[0][7], rows[2][7]], ["查询失败", "查询失败"])
        self.stop()



class MtrToADestinationThatNeverAnswers(MtrMixin, unittest.TestCase):
    """An address behind the second router that the router rejects with host-unreachable: every
    TTL from 2 on is answered at once by the router, never by the destination, so discovery walks
    all 30 TTLs quickly and the rounds say the destination did not answer."""
    tag = "mtrunr"
    net_options = {"lan": True}

    def test_unreached_destination_gives_thirty_hops_and_the_suffix(self):
        self.start(TestNet.LAN_UNREACHABLE)
        seen, _ = watch(self.d, r"^MTR 第 2 轮 · 30 跳 · 目标未应答\(可能禁Ping\)$", 90)
        discovery = [s for s, _ in seen if s.startswith("MTR 路径发现中")]
        self.assertEqual(discovery[-1], "MTR 路径发现中… TTL 30/30")
        rows = self.d.rows(MTR)
        self.assertEqual([r[0] for r in rows], [str(ttl) for ttl in range(1, 31)])
        self.assertEqual([r[1] for r in rows], [TestNet.R1] + [TestNet.R2] * 29)
        # The router's unreachable notices are rate-limited, so some rounds lose echoes; loss is
        # not the point here.
        self.assertFalse([s for s, _ in seen if ROUND.match(s)], "a round line without the suffix")
        self.stop()


if __name__ == "__main__":
    unittest.main(verbosity=2)
