#!/usr/bin/env python3
"""Ping and TCPing of the real program on a test network three hops long: what the rows and
status lines say for an answering target, a silent address, an address a router reports
unreachable, and open, closed, filtered and impossible ports, and how quickly a stop ends each
tool, during its pause and during an unanswered probe. TCPing over IPv6, and the box that Ping,
MTR and 批量Ping show for an IPv6 target."""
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
from zdtest import BATCH, MTR, PING, TCPING  # noqa: E402

DELAY_MS = 40  # the target's answer delay
# A host name typed in Chinese; the resolver looks it up in its IDNA form, which the client's
# hosts file maps to the target. Narrowed to 8 bits per character it would name another host.
CHINESE_NAME = "目标.zd.test"
# A name with only an IPv6 address (the hosts file has no IPv4 line for it).
V6_NAME = "v6only.zd.test"
HOSTS = {CHINESE_NAME.encode("idna").decode("ascii"): TestNet.TARGET, V6_NAME: TestNet.TARGET6}
IPV6_REFUSED = "IPv6 目前只支持 TCPing 和归属地: "
NO_ROUTE6 = "fd00:99::1"  # unique local, outside the test network's routes

BROADCAST = "198.18.1.255"  # of the client's own network

PING_STATS = re.compile(r"^丢 (\d+) · 均 (\d+) · 最好 (\d+) · 最差 (\d+)$")
PING_STATUS = re.compile(r"^Ping 已发送 (\d+) 次 · 收到 (\d+) 次 · 丢包 (\d+) 次 · 丢包率 (\d+)% · "
                         r"平均 (\d+ ms|-)$")
# A TCPing row's 统计 and the status line after two attempts that all connected or all failed.
TCPING_CONNECTED = (r"^成功率 100% · 均 \d+$",
                    r"^TCPing 已发送 2 次 · 连通 2 次 · 不通 0 次 · 不通率 0% · 平均 \d+ ms$")
TCPING_FAILED = (r"^成功率 0% · 均 -$", r"^TCPing 已发送 2 次 · 连通 0 次 · 不通 2 次 · 不通率 100% · 平均 -$")


class PingAndTcping(unittest.TestCase):
    """One test network and one program for all cases; each case starts a tool and stops it."""

    @classmethod
    def setUpClass(cls):
        cls.net = TestNet("pt", delay_ms=DELAY_MS, hosts=HOSTS, lan=True).__enter__()
        cls.app = zdtest.program_in_net(cls.net, "pingtcp")
        cls.d = cls.app.driver

    @classmethod
    def tearDownClass(cls):
        try:
            cls.app.stop()
        finally:
            cls.net.down()

    def tearDown(self):
        # Whatever a failed case left running is stopped, so the next case starts clean.
        self.d.stop_running()

    # --- helpers ---

    def start(self, tool, target, port=None):
        if self.d.buttons()[tool].startswith("⏹"):  # left running by a failed sub-case
            self.d.select(tool)
            self.d.click(tool)
        self.d.set("target", target)
        if port is not None:
            self.d.set("port", str(port))
        self.assertIsNotNone(self.d.click(tool))
        self.assertIsNone(self.d.box(0), "the start was refused")
        self.assertEqual(self.d.buttons()[tool], "⏹ " + zdtest.TOOL_NAMES[tool])
        return time.monotonic()

    def wait_count(self, tool, count, timeout_s):
        """Monotonic time at which the list first held `count` rows (polled every 20 ms)."""
        deadline = time.monotonic() + timeout_s
        while self.d.count(tool) < count:
            if time.monotonic() > deadline:
                self.fail("list %d holds %d rows after %ss, wanted %d"
                          % (tool, self.d.count(tool), timeout_s, count))
            time.sleep(0.02)
        return time.monotonic()

    def stop(self, tool):
        """Presses the button of the running, visible tool; returns how long it took until the
        tool was stopped (ms), and checks that the press itself never held the window, that the
        stop line comes last and that no row follows it."""
        press_ms, stopped_s = self.d.stop(tool, timeout_s=8)
        self.assertLess(press_ms, 250, "the press held the window")
        taken = stopped_s * 1000
        rows = self.d.count(tool)
        time.sleep(1.2)
        self.assertEqual(self.d.count(tool), rows, "a row arrived after the stop")
        self.assertEqual(self.d.status(), "%s 已停止" % zdtest.TOOL_NAMES[tool])
        return taken

    # --- Ping ---

    def test_ping_of_the_target_is_answered_after_the_known_delay(self):
        self.start(PING, TestNet.TARGET)
        times = [self.wait_count(PING, n, 10) for n in (1, 2, 3, 4)]
        # Stop right after a row arrived: the worker is in its 1000 ms pause.
        taken = self.stop(PING)
        self.assertLess(taken, 1000, "a stop during the pause took %d ms" % taken)

        rows = self.d.rows(PING)
        self.assertGreaterEqual(len(rows), 4)
        rtts = []
        for i, row in enumerate(rows, 1):
            self.assertEqual(row[:2], [str(i), "✅ 应答"], row)
            self.assertEqual(row[3], TestNet.TARGET)
            rtts.append(int(row[2]))
            lost, mean, best, worst = (int(x) for x in PING_STATS.match(row[4]).groups())
            self.assertEqual(lost, 0)
            self.assertEqual((best, worst), (min(rtts), max(rtts)))
            self.assertLessEqual(abs(mean - sum(rtts) / len(rtts)), 1)
        for rtt in rtts:
            self.assertGreaterEqual(rtt, DELAY_MS - 1)
            self.assertLess(rtt, DELAY_MS + 100)
        # One cycle: the echo's own time plus the 1000 ms pause. The times are taken by polling
        # the window from outside, so judge the mean cycle and keep single gaps loosely bounded
        # (a loaded machine delays single polls; a lost echo would make a 4 s gap).
        gaps = [b - a for a, b in zip(times, times[1:])]
        self.assertGreater(sum(gaps) / len(gaps), 0.9, gaps)
        self.assertLess(sum(gaps) / len(gaps), 1.8, gaps)
        for gap in gaps:
            self.assertLess(gap, 3.0, gaps)
        self.app.screenshot("ping-target")

    def test_ping_of_a_silent_address_times_out_every_four_seconds(self):
        self.start(PING, TestNet.SILENT)
        first = self.wait_count(PING, 1, 6)
        second = self.wait_count(PING, 2, 7)
        self.assertGreater(second - first, 3.5)
        self.assertLess(second - first, 5.0)
        # Let the pause end, so that the stop falls into an echo waiting for its 3 s time-out.
        time.sleep(1.3)
        self.assertEqual(self.d.count(PING), 2)
        taken = self.stop(PING)
        self.assertGreater(taken, 1000, "the echo under way should have been finished")
        self.assertLess(taken, 4500)
        rows = self.d.rows(PING)
        self.assertEqual(len(rows), 3, "the echo under way still posts its row")
        for i, row in enumerate(rows, 1):
            self.assertEqual(row, [str(i), "⏱ 超时", "-", "* * *", "丢 %d" % i])
        self.app.screenshot("ping-silent")

    def test_ping_status_line_carries_the_totals(self):
        self.start(PING, TestNet.LOSSY)  # only every second echo is answered
        status = self.d.wait_status(r"^Ping 已发送 3 次", timeout_s=15)
        rows = self.d.rows(PING)[:3]
        self.stop(PING)
        sent, received, lost, rate, mean = PING_STATUS.match(status).groups()
        self.assertEqual((int(sent), int(received), int(lost), int(rate)), (3, 1, 2, 66))
        self.assertEqual([r[1] for r in rows], ["⏱ 超时", "✅ 应答", "⏱ 超时"])
        rtt = int(rows[1][2])
        self.assertEqual(rows[1][3], TestNet.LOSSY)
        self.assertLessEqual(abs(int(mean.split()[0]) - rtt), 1)
        self.assertEqual(rows[0][4], "丢 1")
        # After an answer, a lost echo's statistics still show it.
        self.assertRegex(rows[2][4], r"^丢 2 · 均 \d+ · 最好 \d+ · 最差 \d+$")

    def test_ping_counts_an_unreachable_notice_from_the_router_as_lost(self):
        # The last router answers every echo with ICMP host unreachable at once: no echo reply,
        # so no answer, whoever sent the notice.
        self.start(PING, TestNet.LAN_UNREACHABLE)
        self.wait_count(PING, 2, 6)
        status = self.d.wait_status(r"^Ping 已发送 [2-9] 次", timeout_s=3)
        self.stop(PING)
        sent, received, lost, rate, mean = PING_STATUS.match(status).groups()
        self.assertEqual((received, lost, rate, mean), ("0", sent, "100", "-"))
        rows = self.d.rows(PING)
        self.assertGreaterEqual(len(rows), 2)
        for i, row in enumerate(rows, 1):
            self.assertEqual(row, [str(i), "❌ 不可达", "-", TestNet.R2, "丢 %d" % i])
        self.app.screenshot("ping-unreachable")

    # --- TCPing ---

    def check_tcping_outcomes(self, cases):
        """Each case (screenshot, typed target, port, 结果, (统计, status), the 来源 cell's host
        part): two attempts, then a stop during the pause; every row has the one outcome."""
        for shot, target, port, result, (stats, status), host in cases:
            with self.subTest(target=target, port=port):
                self.start(TCPING, target, port)
                self.wait_count(TCPING, 2, 6)
                self.d.wait_status(status, timeout_s=2)
                taken = self.stop(TCPING)
                self.assertLess(taken, 1000, "a stop during the pause took %d ms" % taken)
                rows = self.d.rows(TCPING)
                for i, row in enumerate(rows, 1):
                    self.assertEqual(row[:2], [str(i), result])
                    # Every outcome here has its time shown: a refusal at its round trip,
                    # without SYN retries.
                    self.assertLess(int(row[2]), 500)
                    self.assertEqual(row[3], "%s:%d" % (host, port))
                    self.assertRegex(row[4], stats)
                self.app.screenshot(shot)

    def test_tcping_tells_connected_refused_and_unreachable_apart(self):
        connected, failed = TCPING_CONNECTED, TCPING_FAILED
        cases = [
            # screenshot, target, port, 结果, (统计, status)
            ("tcping-open", TestNet.TARGET, TestNet.OPEN_PORT, "✅ 连上", connected),
            ("tcping-name", "target.zd.test", 80, "✅ 连上", connected),
            ("tcping-chinese-name", CHINESE_NAME, TestNet.OPEN_PORT, "✅ 连上", connected),
            # The last router answers with ICMP host unreachable: neither a refusal nor a time-out.
            ("tcping-unreachable", TestNet.LAN_UNREACHABLE, TestNet.OPEN_PORT, "❌ 错误 10065", failed),
            ("tcping-closed", TestNet.TARGET, TestNet.CLOSED_PORT, "⛔ 拒绝(机器在,端口关)", failed),
            # The client's own broadcast address: connect refuses it at once (no route for a
            # connection), which is the attempt's end, not a wait for select to run out.
            ("tcping-broadcast", BROADCAST, TestNet.OPEN_PORT, "❌ 错误 10051", failed),
        ]
        # 来源 shows each of these targets as typed.
        self.check_tcping_outcomes([case + (case[1],) for case in cases])

    def test_tcping_of_a_filtered_port_times_out_and_stops_after_its_wait(self):
        self.start(TCPING, TestNet.TARGET, TestNet.FILTERED_PORT)
        started = time.monotonic()
        first = self.wait_count(TCPING, 1, 6)
        self.assertGreater(first - started, 2.5)
        # The pause ends after 1 s; the stop then falls into the next 3 s wait.
        time.sleep(1.3)
        taken = self.stop(TCPING)
        self.assertGreater(taken, 1000)
        self.assertLess(taken, 4500)
        rows = self.d.rows(TCPING)
        self.assertEqual(len(rows), 2)
        for i, row in enumerate(rows, 1):
            self.assertEqual(row, [str(i), "⏱ 超时(路断/被墙)", "-",
                                   "%s:%d" % (TestNet.TARGET, TestNet.FILTERED_PORT), "成功率 0% · 均 -"])
        self.app.screenshot("tcping-filtered")

    # --- IPv6 ---

    def test_tcping_over_ipv6_tells_connected_refused_and_filtered_apart(self):
        connected, failed = TCPING_CONNECTED, TCPING_FAILED
        full = "FD00:0018:0003:0000:0000:0000:0000:0002"
        cases = [
            # screenshot, typed target, port, 结果, (统计, status), the 来源 cell's host part
            ("tcping6-open", TestNet.TARGET6, TestNet.OPEN_PORT, "✅ 连上", connected,
             "[fd00:18:3::2]"),
            # Any spelling shows as the canonical text.
            ("tcping6-full", full, TestNet.OPEN_PORT, "✅ 连上", connected, "[fd00:18:3::2]"),
            ("tcping6-brackets", "[fd00:18:3:0::2]", 80, "✅ 连上", connected, "[fd00:18:3::2]"),
            # A name with only an IPv6 address connects over it and shows as typed.
            ("tcping6-name", V6_NAME, TestNet.OPEN_PORT, "✅ 连上", connected, V6_NAME),
            ("tcping6-closed", TestNet.TARGET6, TestNet.CLOSED_PORT, "⛔ 拒绝(机器在,端口关)", failed,
             "[fd00:18:3::2]"),
            # No route at all: connect refuses it at once (no packet leaves the client).
            ("tcping6-noroute", NO_ROUTE6, TestNet.OPEN_PORT, "❌ 错误 10051", failed,
             "[fd00:99::1]"),
        ]
        self.check_tcping_outcomes(cases)

        self.start(TCPING, TestNet.TARGET6, TestNet.FILTERED_PORT)
        started = time.monotonic()
        first = self.wait_count(TCPING, 1, 6)
        self.assertGreater(first - started, 2.5)
        self.wait_count(TCPING, 2, 6)
        self.stop(TCPING)
        rows = self.d.rows(TCPING)
        self.assertGreaterEqual(len(rows), 2)
        for i, row in enumerate(rows, 1):
            self.assertEqual(row, [str(i), "⏱ 超时(路断/被墙)", "-",
                                   "[fd00:18:3::2]:%d" % TestNet.FILTERED_PORT, "成功率 0% · 均 -"])

        # The last router answers with ICMPv6 destination unreachable (no route). Linux takes
        # that as a soft error during the handshake (the attempt ended about a second later
        # here, after the SYN's first retransmission): an error with its time, not a time-out.
        self.start(TCPING, TestNet.UNREACHABLE6, TestNet.OPEN_PORT)
        self.wait_count(TCPING, 1, 6)
        self.stop(TCPING)
        row = self.d.rows(TCPING)[0]
        self.assertEqual([row[i] for i in (0, 1, 3, 4)],
                         ["1", "❌ 错误 10051", "[fd00:18:8::8]:3389", "成功率 0% · 均 -"])
        self.assertLess(int(row[2]), 2500)

        # The black hole: nothing answers over IPv6 either.
        self.start(TCPING, TestNet.SILENT6, TestNet.OPEN_PORT)
        self.wait_count(TCPING, 1, 6)
        self.stop(TCPING)
        self.assertEqual(self.d.rows(TCPING)[0],
                         ["1", "⏱ 超时(路断/被墙)", "-", "[fd00:18:9::9]:3389", "成功率 0% · 均 -"])

    def test_ipv6_targets_of_ping_mtr_and_batch_ping_get_a_box_and_start_nothing(self):
        self.d.select(TCPING)
        lists_before = {tool: self.d.rows(tool) for tool in (PING, MTR, BATCH)}
        cases = [
            (PING, TestNet.TARGET6, TestNet.TARGET6),
            (PING, "[::1]", "[::1]"),
            (MTR, "fd00:18:3:0:0:0:0:2", "fd00:18:3:0:0:0:0:2"),
            (BATCH, TestNet.TARGET6, TestNet.TARGET6),
            # Within a list: the box names the first IPv6 entry.
            (BATCH, "198.18.3.2, fd00:18:3::2；fe80::1%2", "fd00:18:3::2"),
        ]
        for tool, target, named in cases:
            with self.subTest(tool=tool, target=target):
                self.d.set("target", target)
                self.assertIsNotNone(self.d.click(tool), "the window stayed busy")
                self.assertEqual(self.d.box(5), ("提示", IPV6_REFUSED + named, "warning"))
                self.assertTrue(self.d.box_ok())
                self.assertIsNone(self.d.box(0))
                self.assertEqual(self.d.buttons(), ["▶ " + n for n in zdtest.TOOL_NAMES])
                self.assertEqual(self.d.tab(), TCPING, "a refused start selects no tab")
                self.assertEqual(self.d.text("target"), target, "the field keeps its text")
        for tool, rows in lists_before.items():
            self.assertEqual(self.d.rows(tool), rows, "a refused start leaves the list alone")
        # A name is looked up by the tool's worker: the tool starts, learns that the name has
        # only IPv6 addresses, says so and goes back to idle.
        for tool in (PING, MTR):
            with self.subTest(tool=tool, target=V6_NAME):
                self.d.set("target", V6_NAME)
                self.assertIsNotNone(self.d.click(tool), "the window stayed busy")
                self.assertEqual(self.d.box(5), ("提示", IPV6_REFUSED + V6_NAME, "warning"))
                self.assertTrue(self.d.box_ok())
                self.d.wait_status("^(?!%s 域名解析中… )" % re.escape(zdtest.TOOL_NAMES[tool]), 5)
                self.assertEqual(self.d.tab(), tool)
                self.assertEqual(self.d.buttons(), ["▶ " + n for n in zdtest.TOOL_NAMES])
                self.assertEqual(self.d.rows(tool), [], "nothing was probed")
        # An IPv6 text that is no address at all is a name that does not resolve, as before.
        for tool, target in ((PING, "fd00::1::2"), (TCPING, "2001:db8::1%3")):
            self.d.set("target", target)
            self.d.click(tool)
            self.assertEqual(self.d.box(5), ("提示", "域名解析失败: " + target, "warning"))
            self.assertTrue(self.d.box_ok())


if __name__ == "__main__":
    unittest.main(verbosity=2)
