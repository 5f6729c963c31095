#!/usr/bin/env python3
"""Log-off keeps the lookups: with MTR's hops looked up and a 归属地 list half done, the window
gets what Windows sends at log-off (WM_QUERYENDSESSION, then WM_ENDSESSION ending the session)
and the process is ended the moment WM_ENDSESSION returns, as Windows may do. The window agrees
to end, returns without waiting for the geolocation query in flight, and the cache file then
holds MTR's hops and every address the list had shown, whole: every line complete.

Until then nothing had written the file: MTR never saves, and the list is still running."""
import glob
import os
import sys
import tempfile
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.environ.get("ZD_REPO") or os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, os.path.join(REPO, "tests", "net"))
sys.path.insert(0, HERE)
import geoservice  # noqa: E402
from testnet import TestNet  # noqa: E402
from zdtest import GEO, MTR, cache_file, program_in_net  # noqa: E402

# Every answer of the service takes this long, so a query is in flight at the session's end.
ANSWER_DELAY_S = 2
LIST = "198.18.70.1-30"


def raw_cache(prefix):
    paths = glob.glob(os.path.join(prefix, "drive_c", "users", "*", ".ziduruvoz", "ipgeo.cache"))
    if not paths:
        return None
    with open(paths[0], "rb") as f:
        return f.read()


@unittest.skipUnless(os.geteuid() == 0, "network namespaces need root")
class SessionEnd(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.net = TestNet("logoff", hosts={geoservice.SERVICE_HOST: TestNet.SERVICE}).__enter__()
        try:
            folder = tempfile.mkdtemp(prefix="zd-logoff-")
            cls.net._temp_dirs.append(folder)
            service = os.path.join(REPO, "tests", "net", "geoservice.py")
            cls.net.start_in("svc", [sys.executable, service, "--mode", "slow",
                                     "--delay", str(ANSWER_DELAY_S),
                                     "--log", os.path.join(folder, "log.jsonl")],
                             ready_line="ready")
        except BaseException:
            cls.net.down()
            raise
        cls.app = program_in_net(cls.net, "logoff")
        cls.d = cls.app.driver

    @classmethod
    def tearDownClass(cls):
        cls.app.stop()
        cls.net.down()

    def test_the_session_end_writes_mtr_and_list_lookups_whole_before_the_process_ends(self):
        d = self.d
        d.set("target", TestNet.TARGET)
        d.click(MTR)
        d.wait_status(r"^MTR 第 \d+ 轮 · 3 跳$", 60)
        hops = [row[1].replace("🎯 ", "") for row in d.rows(MTR)]
        self.assertEqual(hops, [TestNet.R1, TestNet.R2, TestNet.TARGET])
        self.assertTrue(all(row[7] for row in d.rows(MTR)), "every hop looked up")

        d.set("target", LIST)
        d.click(GEO)
        shown = d.wait_rows(GEO, 2, 30)
        # Right after a row: the next query has its whole answer delay still ahead.
        while d.count(GEO) == len(shown):
            time.sleep(0.02)
        shown = d.rows(GEO)
        self.assertLess(len(shown), 30, "the list is still running")
        before = cache_file(self.app.prefix)
        self.assertFalse([a for a in hops + [row[0] for row in shown] if a in before],
                         "nothing wrote them to the file before the end")

        answer, took_ms = d.end_session()
        print("WM_ENDSESSION took %d ms with a query %d s long in flight; %d list rows shown"
              % (took_ms, ANSWER_DELAY_S, len(shown)))
        self.assertTrue(answer, "the window refused to end the session")
        self.assertLess(took_ms, ANSWER_DELAY_S * 1000 / 2, "it waited for the query in flight")

        data = raw_cache(self.app.prefix)
        self.assertIsNotNone(data, "no cache file after the session end")
        self.assertTrue(data.endswith(b"\r\n"), data[-80:])
        for line in data.decode("utf-8").split("\r\n")[:-1]:
            self.assertEqual(line.count("\t"), 3, line)
        cache = cache_file(self.app.prefix)
        for address in hops + [row[0] for row in shown]:
            self.assertIn(address, cache)
            self.assertTrue(cache[address].startswith("测试国 测试市"), cache[address])


if __name__ == "__main__":
    unittest.main(verbosity=2)
