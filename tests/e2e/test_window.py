#!/usr/bin/env python3
"""The real program's window, operated from outside: input checks and their message boxes,
starting, tab-switching and stopping tools, and closing the window while tools run.

Runs in a network namespace that has only loopback (./test provides one): names cannot resolve
and no probe can leave. Only loopback and 198.18.0.0/15 addresses are used as targets. The
assertions hold whatever the workers themselves report."""
import os
import re
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import zdtest  # noqa: E402
from zdtest import BATCH, GEO, MTR, PING, TCPING, TOOL_NAMES  # noqa: E402

EMPTY_TARGET = ("提示", "先填目标地址 (批量/归属地支持范围和多目标)", "information")
TOO_MANY = ("提示", "一次最多 4096 个目标", "warning")
IDLE_LABELS = ["▶ " + name for name in TOOL_NAMES]

# 4096 addresses of the test range, and one more.
BLOCK_4096 = "198.18.0.0/20"
LIST_4097 = "198.18.0.0/20,198.18.16.1"


class InputAndControl(unittest.TestCase):
    """One program for all cases; every case leaves all tools idle."""

    @classmethod
    def setUpClass(cls):
        cls.app = zdtest.Program("window").__enter__()
        cls.d = cls.app.driver

    @classmethod
    def tearDownClass(cls):
        cls.app.stop()

    def tearDown(self):
        # Whatever a failed case left: no box open, nothing running.
        self.d.stop_running()

    def assert_all_idle(self):
        self.assertEqual(self.d.buttons(), IDLE_LABELS)

    def press_expecting_box(self, tool, target, expected, started=False):
        """started: the tool starts at the press and its worker finds the fault (a name that does
        not resolve), so its tab is selected; otherwise the press is refused outright."""
        self.d.set("target", target)
        tab_before = self.d.tab()
        self.assertIsNotNone(self.d.click(tool), "the window stayed busy")
        self.assertEqual(self.d.box(5), expected, "tool %d, target %r" % (tool, target))
        self.assertTrue(self.d.box_ok())
        self.assertIsNone(self.d.box(0))
        if started:
            # The line saying that the name is being looked up gives way to the one before.
            self.d.wait_status("^(?!%s 域名解析中… )" % re.escape(TOOL_NAMES[tool]), 5)
            self.assertEqual(self.d.tab(), tool, "a start selects the tool's tab")
        else:
            self.assertEqual(self.d.tab(), tab_before, "a refused start selects no tab")
        self.assert_all_idle()
        self.assertEqual(self.d.text("target"), target, "the field keeps its text")

    def test_start_up_state(self):
        self.assertEqual(self.d.text("title"), "澄岚网络工具箱v1.3")
        self.assertEqual(self.d.text("port"), "3389")
        self.assert_all_idle()
        self.assertEqual(self.d.columns(PING), ["序号", "结果", "延迟 ms", "来源", "统计"])
        self.assertEqual(self.d.columns(TCPING), ["序号", "结果", "延迟 ms", "来源", "统计"])
        self.assertEqual(self.d.columns(MTR), ["TTL", "跳点", "丢包", "均 ms", "最好", "最差", "最近",
                                               "归属地 / 运营商 (AS)"])
        self.assertEqual(self.d.columns(BATCH), ["IP", "状态", "丢包", "均 ms", "最好", "最差"])
        self.assertEqual(self.d.columns(GEO), ["IP", "归属地", "运营商", "AS 号"])

    def test_empty_target_shows_the_information_box_for_every_tool(self):
        for tool in range(5):
            self.press_expecting_box(tool, "", EMPTY_TARGET)

    def test_a_target_that_does_not_resolve_shows_the_text_as_typed(self):
        cases = [
            (PING, "1.1.1.1,8.8.8.8"),          # one name, not two addresses
            (PING, "zd-no-such-host.invalid"),
            (TCPING, "zd-no-such-host.invalid"),
            (MTR, "名字.invalid"),
            (PING, "   "),                      # blanks count as a target
        ]
        for tool, target in cases:
            with self.subTest(tool=tool, target=target):
                self.press_expecting_box(tool, target, ("提示", "域名解析失败: " + target, "warning"),
                                         started=True)

    def test_batch_takes_4096_targets_and_refuses_4097(self):
        self.press_expecting_box(BATCH, LIST_4097, TOO_MANY)
        self.d.set("target", BLOCK_4096)
        self.d.click(BATCH)
        self.assertIsNone(self.d.box(1))
        self.assertEqual(self.d.buttons()[BATCH], "⏹ 批量Ping")
        self.assertEqual(self.d.tab(), BATCH)
        self.assertEqual(self.d.visible_lists(), [BATCH])
        self.d.stop(BATCH)

    def test_separators_only_start_nothing(self):
        self.d.select(PING)
        for tool in (BATCH, GEO):
            for target in (",", " ;，；\t,"):
                with self.subTest(tool=tool, target=target):
                    self.d.set("target", target)
                    self.d.click(tool)
                    self.assertIsNone(self.d.box(1))
                    self.assert_all_idle()
                    self.assertEqual(self.d.tab(), PING)

    def test_press_on_a_running_tool_elsewhere_selects_it_and_a_second_press_stops_it(self):
        self.d.set("target", "127.0.0.1")
        self.d.select(MTR)
        self.d.click(PING)
        self.assertIsNone(self.d.box(0.5))
        self.assertEqual(self.d.buttons()[PING], "⏹ Ping")
        self.assertEqual(self.d.tab(), PING, "a start selects the tool's tab")
        self.assertEqual(self.d.columns(PING), ["序号", "结果", "延迟 ms", "来源", "统计"])
        self.app.screenshot("window-ping-running")

        self.d.select(BATCH)
        self.assertEqual(self.d.visible_lists(), [BATCH])
        self.d.click(PING)
        self.assertEqual(self.d.tab(), PING)
        self.assertEqual(self.d.visible_lists(), [PING])
        self.assertEqual(self.d.buttons()[PING], "⏹ Ping", "the first press only brings the tab forward")

        self.d.stop(PING, timeout_s=5)
        time.sleep(1.5)
        self.assertEqual(self.d.status(), "Ping 已停止", "the stop line stays the last status")
        # The stopped tool's line is remembered behind another tab.
        self.d.select(TCPING)
        self.assertEqual(self.d.status(), "就绪")
        self.d.select(PING)
        self.assertEqual(self.d.status(), "Ping 已停止")
        self.app.screenshot("window-ping-stopped")

    def test_geolocation_takes_more_than_4096_targets(self):
        # Private addresses only: they are answered without any query, so the worker may flood
        # the window with rows; they are taken in while its list is hidden, which is quick.
        self.d.set("target", "10.0.0.0/20,10.0.16.0/22")
        self.d.click(GEO)
        self.assertIsNone(self.d.box(0))
        self.assertEqual(self.d.buttons()[GEO], "⏹ 归属地")
        self.d.select(PING)
        time.sleep(3)
        self.d.click(GEO)
        self.assertEqual(self.d.tab(), GEO)
        self.assertEqual(self.d.buttons()[GEO], "⏹ 归属地")
        self.d.click(GEO, 120)
        self.d.wait_status("^归属地 已停止$", 120)
        self.assert_all_idle()


class Shutdown(unittest.TestCase):
    def test_closing_the_window_while_tools_run_ends_the_program(self):
        with zdtest.Program("window-close") as app:
            d = app.driver
            self.assertEqual(d.status(), zdtest.STARTUP_STATUS)
            self.assertEqual(d.tab(), PING)
            self.assertEqual(d.visible_lists(), [PING])
            app.screenshot("window-start-up")
            d.set("port", "1")
            for tool, target in ((PING, "127.0.0.1"), (TCPING, "127.0.0.1"), (MTR, "127.0.0.1"),
                                 (BATCH, "198.18.0.0/24"), (GEO, "127.0.0.1")):
                d.set("target", target)
                d.click(tool)
                self.assertIsNone(d.box(0.3), "tool %d" % tool)
            self.assertEqual(d.buttons(), ["⏹ " + name for name in TOOL_NAMES])
            time.sleep(1)
            app.screenshot("window-all-running")
            elapsed_ms = d.close(30)
            self.assertIsNotNone(elapsed_ms, "the process did not end within 30 s")
            print("close with five tools running took %d ms" % elapsed_ms)
            self.assertLess(elapsed_ms, 10000)
            self.assertTrue(app.exited(15))


if __name__ == "__main__":
    unittest.main(verbosity=2)
