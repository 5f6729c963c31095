#!/usr/bin/env python3
"""Stopping a tool while its probe waits never holds the window: the press returns at once, the
window answers throughout, and the rows and the stop line come as before (the probe under way
finishes and its row precedes the stop line), except that a geolocation query under way is cut
short: that address gets no row and is not cached. A close with every tool waiting makes the
window go at once and the process end after the longest probe."""
import os
import sys
import tempfile
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import waiting_tools  # noqa: E402  (puts tests/net on the path)
import geoservice  # noqa: E402
import zdtest  # noqa: E402
from testnet import TestNet  # noqa: E402
from zdtest import BATCH, GEO, MTR, PING, TCPING, TOOL_NAMES  # noqa: E402

# The longest the window may take to answer while a tool stops. Measured under 20 ms on a quiet
# machine; the rest is room for a loaded one.
ANSWER_BOUND_MS = 250
FILTERED = "%s:%d" % (TestNet.TARGET, TestNet.FILTERED_PORT)

# tool: (rows after the stop, bounds of the stop line in ms after the press). The probe under way
# when the press comes is finished, not cut; only the geolocation query is cut short.
EXPECTED = {
    PING: ([["1", "⏱ 超时", "-", "* * *", "丢 1"]], (1500, 4500)),
    TCPING: ([["1", "⏱ 超时(路断/被墙)", "-", FILTERED, "成功率 0% · 均 -"]], (1500, 4500)),
    MTR: ([["1", TestNet.R1], ["2", "* * *"]], (0, 3500)),
    BATCH: ([], (0, 3500)),
    GEO: ([], (0, 2000)),
}


@unittest.skipUnless(os.geteuid() == 0, "network namespaces need root")
class StopsWhileProbesWait(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.net = waiting_tools.network("stops")
        cls.addClassCleanup(cls.net.down)
        cls.net.up()
        cls.log = os.path.join(tempfile.mkdtemp(prefix="zd-stops-"), "requests.jsonl")
        cls.net._temp_dirs.append(os.path.dirname(cls.log))
        waiting_tools.start_service(cls.net, cls.log)

    def test_1_each_tool_stopped_while_its_probe_waits(self):
        with zdtest.Program("stops", net=self.net) as app:
            d = app.driver
            for tool in (PING, TCPING, MTR, BATCH, GEO):
                with self.subTest(tool=TOOL_NAMES[tool]):
                    waiting_tools.start_waiting(d, tool)
                    stop_line = TOOL_NAMES[tool] + " 已停止"
                    rows, (earliest, latest) = EXPECTED[tool]
                    longest, stop_ms = d.press(tool, latest / 1000 + 1.0, stop_line)
                    self.assertLess(longest, ANSWER_BOUND_MS, "the window was held")
                    self.assertIsNotNone(stop_ms, "no stop line within %d ms" % latest)
                    self.assertGreaterEqual(stop_ms, earliest)
                    self.assertLessEqual(stop_ms, latest)
                    self.assertEqual(d.buttons()[tool], "▶ " + TOOL_NAMES[tool])
                    got = d.rows(tool)
                    width = len(rows[0]) if rows else 0
                    self.assertEqual([r[:width] for r in got], rows)
                    time.sleep(0.5)
                    self.assertEqual(d.status(), stop_line, "the stop line stays the last status")
                    self.assertEqual(d.count(tool), len(rows), "a row after the stop line")
            app.screenshot("stops-all-stopped")
            # The cut-off lookup had reached the service, and left nothing in the cache.
            self.assertIn(waiting_tools.GEO_ADDRESS, [r["ip"] for r in geoservice.read_log(self.log)])
            self.assertNotIn(waiting_tools.GEO_ADDRESS, zdtest.cache_file(app.prefix))

    def test_2_presses_while_stopping_only_select_the_tab(self):
        with zdtest.Program("stopping", net=self.net) as app:
            d = app.driver
            waiting_tools.start_waiting(d, PING)
            d.press(PING, 0.2)
            # Stopping until the echo under way (3 s) is over: a press on the tool selects its
            # tab and does nothing else.
            self.assertLess(d.click(PING), ANSWER_BOUND_MS)
            self.assertEqual((d.tab(), d.buttons()[PING]), (PING, "⏹ Ping"))
            d.select(MTR)
            self.assertLess(d.click(PING), ANSWER_BOUND_MS)
            self.assertEqual((d.tab(), d.buttons()[PING]), (PING, "⏹ Ping"))
            # Meanwhile another tool starts from the input row as usual.
            d.set("target", "127.0.0.1")
            self.assertLess(d.click(BATCH), ANSWER_BOUND_MS)
            self.assertEqual((d.tab(), d.buttons()[BATCH]), (BATCH, "⏹ 批量Ping"))
            deadline = time.monotonic() + 5
            while d.buttons()[PING] != "▶ Ping":
                self.assertLess(time.monotonic(), deadline, "Ping never stopped")
                time.sleep(0.05)
            d.wait_status(r"^扫描完成 · 在线 1/1$", 10)
            d.stop(BATCH)
            d.select(PING)
            self.assertEqual(d.status(), "Ping 已停止")
            self.assertEqual(d.count(PING), 1)
            # The next press starts a new run.
            d.click(PING)
            self.assertEqual(d.buttons()[PING], "⏹ Ping")
            d.stop(PING, timeout_s=8)

    def test_3_close_while_every_tool_waits(self):
        app = zdtest.Program("stopclose", net=self.net)
        with app:
            d = app.driver
            for tool in (PING, TCPING, MTR, BATCH, GEO):
                waiting_tools.start_waiting(d, tool)
            self.assertEqual(d.buttons(), ["⏹ " + name for name in TOOL_NAMES])
            longest, gone_ms, exit_ms = d.close_watch(30)
            self.assertLess(longest, ANSWER_BOUND_MS)
            self.assertLess(gone_ms, 1000, "the window goes at once")
            # The longest probe in flight is a 3 s echo or connection attempt.
            self.assertLess(exit_ms, 5000)
            self.assertTrue(app.exited(15))
            self.assertNotIn(waiting_tools.GEO_ADDRESS, zdtest.cache_file(app.prefix))


if __name__ == "__main__":
    unittest.main(verbosity=2)
