#!/usr/bin/env python3
"""A slow and a dead name server never hold the window: Ping, TCPing and MTR look their target up
on their worker. The press starts the tool at once («⏹ », a status line saying that the name is
being looked up) and the window answers WM_NULL throughout; a name answered after 4 s runs the
tool; a name never answered shows the box «域名解析失败: NAME» once the resolver gives up and the
tool goes back to idle; a stop during the lookup completes when the lookup returns, with no box.

The client's only name server is tests/net/dns_server.py on the svc host."""
import os
import re
import sys
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.environ.get("ZD_REPO") or os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, os.path.join(REPO, "tests", "net"))
sys.path.insert(0, HERE)
from testnet import TestNet  # noqa: E402
from zdtest import MTR, PING, TCPING, TOOL_NAMES, program_in_net  # noqa: E402

LATE = "late.zd.test"
DEAD = "dead.zd.test"
DNS_DELAY_S = 4
# How long the resolver waits for the server: longer than the late answer. How long the dead
# name then takes is the platform's business (Wine's resolver may take longer); the test allows
# for it rather than the program.
RESOLVER_TIMEOUT_S = 8
DEAD_WAIT_S = 40
# Longest wait for WM_NULL that counts as answering.
ANSWERING_MS = 250


@unittest.skipUnless(os.geteuid() == 0, "network namespaces need root")
class SlowNameServer(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.net = TestNet("dns").__enter__()
        try:
            cls.net.start_name_server("svc", late={LATE: TestNet.TARGET}, delay_s=DNS_DELAY_S,
                                      dead=[DEAD], timeout_s=RESOLVER_TIMEOUT_S)
        except BaseException:
            cls.net.down()
            raise
        cls.app = program_in_net(cls.net, "dns")
        cls.d = cls.app.driver

    @classmethod
    def tearDownClass(cls):
        cls.app.stop()
        cls.net.down()

    def tearDown(self):
        self.d.stop_running()

    def press_name(self, tool, name):
        """Presses the tool's button on a name: the tool runs at once while the name is looked
        up. Returns the longest WM_NULL wait of the press itself."""
        self.d.set("target", name)
        longest, _ = self.d.press(tool, 0.3)
        self.assertEqual(self.d.buttons()[tool], "⏹ " + TOOL_NAMES[tool])
        self.assertEqual(self.d.tab(), tool)
        self.assertEqual(self.d.status(), "%s 域名解析中… %s" % (TOOL_NAMES[tool], name))
        return longest

    def test_a_late_name_runs_the_tool(self):
        cases = [
            (PING, r"^Ping 已发送 1 次", lambda row: row[1:2] + row[3:4] == ["✅ 应答", TestNet.TARGET]),
            (TCPING, r"^TCPing 已发送 1 次",
             lambda row: row[1:2] + row[3:4] == ["✅ 连上", "%s:%d" % (LATE, TestNet.OPEN_PORT)]),
            (MTR, r"^MTR (路径发现中… TTL \d+/30|第 \d+ 轮)", lambda row: row[:2] == ["1", TestNet.R1]),
        ]
        for tool, first_report, first_row in cases:
            with self.subTest(tool=TOOL_NAMES[tool]):
                began = time.monotonic()
                longest = self.press_name(tool, LATE)
                longest = max(longest, self.d.watch(DNS_DELAY_S))
                self.d.wait_status(first_report, 15)
                took = time.monotonic() - began
                print("%s: %.1f s to the first report after a %d s answer; longest WM_NULL "
                      "wait %d ms" % (TOOL_NAMES[tool], took, DNS_DELAY_S, longest))
                self.assertLess(longest, ANSWERING_MS, "the lookup held the window")
                self.assertGreaterEqual(took, DNS_DELAY_S - 0.5, "the name server was not asked")
                self.assertTrue(first_row(self.d.wait_rows(tool, 1)[0]), self.d.rows(tool))
                self.assertIsNone(self.d.box(0))
                self.d.stop(tool)

    def test_a_dead_name_shows_the_box_and_the_tool_goes_idle(self):
        self.d.select(MTR)
        before = self.d.status()
        began = time.monotonic()
        longest = self.press_name(MTR, DEAD)
        box = None
        while box is None and time.monotonic() - began < DEAD_WAIT_S:
            longest = max(longest, self.d.watch(0.5))
            box = self.d.box(0)
        took = time.monotonic() - began
        print("dead name: box after %.1f s; longest WM_NULL wait %d ms" % (took, longest))
        self.assertEqual(box, ("提示", "域名解析失败: " + DEAD, "warning"))
        self.assertGreaterEqual(took, RESOLVER_TIMEOUT_S - 1, "the resolver gave up early")
        self.assertLess(longest, ANSWERING_MS, "the lookup held the window")
        self.assertLess(self.d.watch(1), ANSWERING_MS, "the box holds the window")
        self.assertTrue(self.d.box_ok())
        self.assertEqual(self.d.buttons()[MTR], "▶ MTR")
        self.d.wait_status("^%s$" % re.escape(before), 5)
        self.assertEqual(self.d.count(MTR), 0)

    def test_a_stop_during_the_lookup_ends_when_the_lookup_returns(self):
        began = time.monotonic()
        self.press_name(PING, LATE)
        press_ms, stopped_s = self.d.stop(PING, timeout_s=DNS_DELAY_S + 10)
        since_press = time.monotonic() - began
        print("stop during the lookup: press %d ms, idle %.1f s later" % (press_ms, stopped_s))
        self.assertLess(press_ms, ANSWERING_MS)
        self.assertGreaterEqual(since_press, DNS_DELAY_S - 0.5, "the stop waited for the lookup")
        self.assertIsNone(self.d.box(0))
        self.assertEqual(self.d.count(PING), 0, "no echo after the stop")


if __name__ == "__main__":
    unittest.main(verbosity=2)
