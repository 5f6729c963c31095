#!/usr/bin/env python3
"""Batch ping through the real window, in a test network whose LAN 198.19.10.0/24 has a known set
of answering hosts, silent addresses, and one address that a router answers with ICMP host
unreachable. Only the answering targets are listed, in list order, with progress after every
chunk of 48."""
import os
import re
import sys
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "net"))
import zdtest  # noqa: E402
from testnet import TestNet  # noqa: E402
from zdtest import BATCH  # noqa: E402

ONLINE = "🟢 在线"


def watch(d, until, timeout_s):
    """Polls the status line until it matches `until`; returns the distinct (status, rows)
    pairs seen on the way, where rows is the list's row count read just before and just after
    the status (a sample whose two counts differ is dropped: a chunk ended in between)."""
    seen = []
    deadline = time.monotonic() + timeout_s
    while True:
        before = d.count(BATCH)
        status = d.status()
        after = d.count(BATCH)
        if re.search(until, status):
            # The rows of a line are posted before it: the count read after it is complete.
            if not seen or seen[-1] != (status, after):
                seen.append((status, after))
            return seen
        if before == after and (not seen or seen[-1] != (status, before)):
            seen.append((status, before))
        if time.monotonic() > deadline:
            raise AssertionError("status never matched %r; seen %r" % (until, seen))
        time.sleep(0.05)


class BatchSweep(unittest.TestCase):
    """One network and one program for all cases; every case leaves the tool idle."""

    @classmethod
    def setUpClass(cls):
        cls.net = TestNet("batch", lan=True).__enter__()
        cls.app = zdtest.program_in_net(cls.net, "batch")
        cls.d = cls.app.driver

    @classmethod
    def tearDownClass(cls):
        cls.app.stop()
        cls.net.down()

    def tearDown(self):
        if self.d.buttons()[BATCH].startswith("⏹"):
            self.d.select(BATCH)
            self.d.click(BATCH)

    def start(self, text):
        self.d.set("target", text)
        self.d.click(BATCH)
        self.assertEqual(self.d.buttons()[BATCH], "⏹ 批量Ping")

    def assert_rows(self, rows, names, min_ms=0):
        """Rows of exactly these targets in this order; one echo each, so avg = best = worst."""
        self.assertEqual([r[0] for r in rows], names)
        for r in rows:
            self.assertEqual(r[1:3], [ONLINE, "0%"], r)
            self.assertRegex(r[3], r"^\d+$", r)
            self.assertEqual(r[3:6], [r[3]] * 3, r)
            self.assertGreaterEqual(int(r[3]), min_ms, r)

    def test_a_24_lists_exactly_the_answering_addresses(self):
        began = time.monotonic()
        self.start("198.19.10.0/24")
        seen = watch(self.d, r"^扫描完成", 60)
        took = time.monotonic() - began
        self.assertEqual(seen[-1], ("扫描完成 · 在线 4/256", 4))
        # Every chunk holds silent addresses and so lasts two echo time-outs: each progress
        # line stays up long enough to be seen, the rows of its chunk already listed. The last
        # one is replaced by the final line at once.
        progress = [s for s in seen if s[0].startswith("扫描中")]
        self.assertEqual(progress, [("扫描中 48/256 · 在线 3", 3), ("扫描中 96/256 · 在线 3", 3),
                                    ("扫描中 144/256 · 在线 3", 3), ("扫描中 192/256 · 在线 3", 3),
                                    ("扫描中 240/256 · 在线 4", 4)])
        self.assertGreater(took, 6 * 3.0 - 1.0, "six chunks of two 1500 ms time-outs")
        self.assertLess(took, 6 * 3.0 + 12.0)
        # The router's host-unreachable notices for .250 are no answer: no row, not online.
        self.assert_rows(self.d.rows(BATCH), self.net.lan_addresses())
        self.app.screenshot("batch-sweep")
        self.assertEqual(self.d.buttons()[BATCH], "⏹ 批量Ping", "a finished sweep stays marked running")

    def test_49_targets_with_names_as_typed(self):
        # Chunk 1: a name of an answering LAN host, 45 LAN addresses, a name that does not
        # resolve and the target's name (answering after 20 ms); chunk 2: a silent name.
        text = "lan.zd.test,198.19.10.2-46,nosuch.zd.test,target.zd.test，silent.zd.test"
        self.start(text)
        seen = watch(self.d, r"^扫描完成", 30)
        self.assertIn(("扫描中 48/49 · 在线 4", 4), seen)
        self.assertEqual(seen[-1], ("扫描完成 · 在线 4/49", 4))
        rows = self.d.rows(BATCH)
        self.assert_rows(rows, ["lan.zd.test", "198.19.10.7", "198.19.10.42", "target.zd.test"])
        self.assertGreaterEqual(int(rows[3][3]), self.net.delay_ms)

    def test_stop_during_a_long_sweep_reports_the_running_chunk(self):
        # Chunk 1 finds .200; chunk 2 (.0-.47 of the /23) finds .1, .7 and .42 and is stopped
        # while its silent addresses wait; nothing after it is probed.
        self.start("198.19.10.200-247 198.19.10.0/23")
        watch(self.d, r"^扫描中 48/560 · 在线 1$", 15)
        time.sleep(0.5)
        press_ms, took = self.d.stop(BATCH, timeout_s=10)
        self.assertLess(press_ms, 250, "the press held the window")
        self.assertLess(took, 3.0 + 1.5, "the stop waits only for the chunk's echoes in flight")
        time.sleep(1)
        self.assert_rows(self.d.rows(BATCH), ["198.19.10.200", "198.19.10.1", "198.19.10.7", "198.19.10.42"])
        self.assertEqual(self.d.status(), "批量Ping 已停止")


if __name__ == "__main__":
    unittest.main(verbosity=2)
