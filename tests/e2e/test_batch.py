#!/usr/bin/env python3
"""Batch ping through the real window, in a test network whose LAN 198.19.10.0/24 has a known set
of answering hosts, silent addresses, and one address that a router answers with ICMP host
unreachable, and whose 198.18.8.0/22 has seven answering hosts among 1017 silent addresses. Only
the answering targets are listed, in list order, with a progress line after every 48 targets and
the last; many echoes are in flight at once, from a few threads."""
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


def watch(d, until, timeout_s, sample=None):
    """Polls the status line until it matches `until`; returns the distinct (status, rows)
    pairs seen on the way, where rows is the list's row count read just after the status (rows
    are posted before the line that counts them, so it holds at least those). sample() is called
    on every round when given."""
    seen = []
    deadline = time.monotonic() + timeout_s
    while True:
        status = d.status()
        rows = d.count(BATCH)
        if sample:
            sample()
        if not seen or seen[-1] != (status, rows):
            seen.append((status, rows))
        if re.search(until, status):
            return seen
        if time.monotonic() > deadline:
            raise AssertionError("status never matched %r; seen %r" % (until, seen[-5:]))
        time.sleep(0.05)


def answering_positions(targets, answering):
    return [i for i, t in enumerate(targets) if t in answering]


def check_progress(test, seen, targets, answering):
    """Every progress line seen is one of the designed ones (after a multiple of 48 targets or
    the last) with the online count of the targets it covers, the lines come in list order, and
    none is ahead of its rows. Returns how many were seen."""
    positions = answering_positions(targets, answering)
    last = 0
    count = 0
    for status, rows in seen:
        m = re.fullmatch(r"扫描中 (\d+)/(\d+) · 在线 (\d+)", status)
        if not m:
            continue
        done, n, online = (int(g) for g in m.groups())
        test.assertEqual(n, len(targets), status)
        test.assertTrue(done % 48 == 0 or done == n, status)
        test.assertEqual(online, len([p for p in positions if p < done]), status)
        test.assertGreaterEqual(rows, online, "a progress line ahead of its rows: %s" % status)
        test.assertGreaterEqual(done, last, "progress went back: %s" % status)
        last = done
        count += 1
    return count


class BatchSweep(unittest.TestCase):
    """One network and one program for all cases; every case leaves the tool idle."""

    @classmethod
    def setUpClass(cls):
        cls.net = TestNet("batch", sweep=True).__enter__()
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
        targets = ["198.19.10.%d" % i for i in range(256)]
        check_progress(self, seen, targets, self.net.lan_addresses())
        # Every address gets its echoes at once: the silent ones are done after their two
        # time-outs, not after six chunks of them (18 s).
        self.assertGreater(took, 2 * 1.5 - 0.5, "two 1500 ms time-outs")
        self.assertLess(took, 2 * 1.5 + 9.0)
        # The router's host-unreachable notices for .250 are no answer: no row, not online.
        self.assert_rows(self.d.rows(BATCH), self.net.lan_addresses())
        self.app.screenshot("batch-sweep")
        self.assertEqual(self.d.buttons()[BATCH], "⏹ 批量Ping", "a finished sweep stays marked running")

    def test_49_targets_with_names_as_typed(self):
        # A name of an answering LAN host, 45 LAN addresses, a name that does not resolve, the
        # target's name (answering after 20 ms), and as the 49th a silent name.
        text = "lan.zd.test,198.19.10.2-46,nosuch.zd.test,target.zd.test，silent.zd.test"
        self.start(text)
        seen = watch(self.d, r"^扫描完成", 30)
        self.assertEqual(seen[-1], ("扫描完成 · 在线 4/49", 4))
        # Only 48/49 and 49/49 are due; the two come together, as the silent name and the
        # silent addresses before it time out together.
        progress = [s for s in seen if s[0].startswith("扫描中")]
        self.assertLessEqual(set(progress),
                             {("扫描中 48/49 · 在线 4", 4), ("扫描中 49/49 · 在线 4", 4)})
        rows = self.d.rows(BATCH)
        self.assert_rows(rows, ["lan.zd.test", "198.19.10.7", "198.19.10.42", "target.zd.test"])
        self.assertGreaterEqual(int(rows[3][3]), self.net.delay_ms)

    def test_a_22_mostly_silent_in_seconds(self):
        began = time.monotonic()
        self.start(TestNet.SWEEP_NET)
        seen = watch(self.d, r"^扫描完成", 60)
        took = time.monotonic() - began
        hosts = list(TestNet.SWEEP_HOSTS)
        self.assertEqual(seen[-1], ("扫描完成 · 在线 7/1024", 7))
        targets = ["198.18.%d.%d" % (8 + i // 256, i % 256) for i in range(1024)]
        self.assertGreater(check_progress(self, seen, targets, hosts), 0, seen)
        self.assert_rows(self.d.rows(BATCH), hosts)
        # 1017 silent addresses wait out two time-outs each, hundreds at once: seconds (about
        # 12 under Wine, which holds 256 echoes at once); in chunks of 48 it took 22 x 3 s.
        self.assertLess(took, 40.0)

    def test_stop_in_the_middle_lists_the_finished_prefix_only(self):
        # Three answering addresses, 256 silent ones that keep the rest of the list from being
        # reported for 3 s, then the /22, whose answering hosts are listed only when everything
        # before them is done. A stop within those 3 s ends the echoes in flight and lists the
        # three: the later answers come in but are never shown.
        text = "198.18.8.1 198.18.8.47 198.18.8.48 198.18.9.0/24 " + TestNet.SWEEP_NET
        self.start(text)
        self.d.wait_rows(BATCH, 3, 2)
        time.sleep(0.8)  # the /22's first hosts have answered by now
        press_ms, took = self.d.stop(BATCH, timeout_s=10)
        self.assertLess(press_ms, 250, "the press held the window")
        # The echoes in flight end within 1500 ms; the rest is room for a loaded machine, where
        # Wine's own echo threads and the window's answer come late.
        self.assertLess(took, 1.5 + 2.0, "the stop waits only for the echoes in flight")
        self.assert_rows(self.d.rows(BATCH), ["198.18.8.1", "198.18.8.47", "198.18.8.48"])
        time.sleep(1.6)
        self.assertEqual(self.d.count(BATCH), 3, "a row after the stop")
        self.assertEqual(self.d.status(), "批量Ping 已停止")

    def test_4096_targets_from_a_few_threads(self):
        # The /22 four times: 4096 targets, 28 answering, 8136 echoes. The program's threads
        # are counted on both sides of Wine: Windows threads (a snapshot taken by the driver)
        # and the Linux threads of its process.
        idle = self.d.sample()["threads"], self.app.proc_sample()["threads"]
        peak = list(idle)

        def sample():
            peak[0] = max(peak[0], self.d.sample()["threads"])
            peak[1] = max(peak[1], self.app.proc_sample()["threads"])

        self.start(" ".join([TestNet.SWEEP_NET] * 4))
        seen = watch(self.d, r"^扫描完成", 120, sample)
        self.assertEqual(seen[-1], ("扫描完成 · 在线 28/4096", 28))
        targets = ["198.18.%d.%d" % (8 + i % 1024 // 256, i % 256) for i in range(4096)]
        check_progress(self, seen, targets, TestNet.SWEEP_HOSTS)
        self.assert_rows(self.d.rows(BATCH), list(TestNet.SWEEP_HOSTS) * 4)
        print("threads idle %s, peak %s (Windows, Linux)" % (idle, peak), flush=True)
        # The worker alone probes: no thread per target, nor per echo in flight (the list has
        # no names, so no resolver either); a few for what Wine itself may start.
        self.assertGreater(peak[0], 0)
        self.assertLessEqual(peak[0], idle[0] + 4)
        self.assertLessEqual(peak[1], idle[1] + 4)

if __name__ == "__main__":
    unittest.main(verbosity=2)
