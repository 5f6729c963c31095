#!/usr/bin/env python3
"""Hostile and broken input end to end: a geolocation service that cuts its body short, answers
in another encoding or trickles its body; a cache file that is huge, binary or locked by another
program; a profile folder that cannot be created. The program keeps working through all of it:
the window answers, a geolocation run gives its rows, nothing crashes and no message box comes up
for a cache problem."""
import glob
import json
import os
import random
import shutil
import subprocess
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
from zdtest import GEO  # noqa: E402

SERVICE_SCRIPT = os.path.join(REPO, "tests", "net", "geoservice.py")
IDLE_BOUND_S = 5.0
HUGE_LINES = 275000  # about 20 MB


def answer_value(ip):
    a = geoservice.default_answer(ip)
    return "%s %s\t%s\tAS%s" % (a["country"], a["city"], a["isp"], a["asn"])


class ProfiledProgram(zdtest.Program):
    """The program started by cmd with USERPROFILE set to a value of the test's choosing (Wine
    puts its own value into the environment of every program it starts directly)."""

    def __init__(self, name, profile, **kw):
        super().__init__(name, **kw)
        self.profile = profile

    def start(self):
        zdtest._live_programs.append(self)
        exe = zdtest.windows_path(zdtest.EXE)
        self.proc = subprocess.Popen(self.cmd_prefix + ["wine", "cmd", "/c", "set USERPROFILE=%s&& %s" % (self.profile, exe)],
                                     stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                     stderr=subprocess.DEVNULL, env=self.env(), start_new_session=True)
        self.driver = zdtest.Driver(self.prefix, self.cmd_prefix, self.extra_env)
        self.driver.attach()
        self.driver.idle(30)
        return self


class Hostile(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.work = tempfile.mkdtemp(prefix="zd-hostile-")
        cls.log = os.path.join(cls.work, "requests.jsonl")
        cls.service = None
        cls.net = TestNet("hostile", hosts={geoservice.SERVICE_HOST: TestNet.SERVICE}).__enter__()
        try:
            cls.prefix = cls.net.wine_prefix()
            cls.profile = glob.glob(os.path.join(cls.prefix, "drive_c", "users", "*"))
            cls.profile = [p for p in cls.profile if os.path.basename(p) not in ("Public", "public")][0]
            cls.cache = os.path.join(cls.profile, ".ziduruvoz", "ipgeo.cache")
        except BaseException:
            cls.net.down()
            raise

    @classmethod
    def tearDownClass(cls):
        try:
            cls.net.down()
        finally:
            shutil.rmtree(cls.work, ignore_errors=True)

    # ----- helpers -----

    def serve(self, mode="normal", delay=None):
        """(Re)starts the service, plain HTTP only, with an empty request log."""
        if self.service is not None:
            self.service.terminate()
            self.service.wait(timeout=10)
        open(self.log, "w").close()
        argv = [sys.executable, SERVICE_SCRIPT, "--mode", mode, "--log", self.log]
        if delay is not None:
            argv += ["--delay", str(delay)]
        type(self).service = self.net.start_in("svc", argv, ready_line="ready")

    def requested(self):
        return [r["ip"] for r in geoservice.read_log(self.log)]

    def program(self, profile=None):
        kw = dict(prefix=self.prefix, cmd_prefix=["ip", "netns", "exec", self.net.client_ns])
        if profile is None:
            return zdtest.Program("hostile", **kw)
        return ProfiledProgram("hostile", profile, **kw)

    def reset_cache(self, data=None):
        folder = os.path.dirname(self.cache)
        shutil.rmtree(folder, ignore_errors=True)
        if data is not None:
            os.makedirs(folder)
            with open(self.cache, "wb") as f:
                f.write(data)

    def cache_entries(self):
        """{key: value} of the cache file, which must consist of whole CR LF lines."""
        with open(self.cache, "rb") as f:
            data = f.read()
        self.assertTrue(data.endswith(b"\r\n"), data[-60:])
        entries = {}
        for line in data[:-2].split(b"\r\n"):
            key, _, value = line.partition(b"\t")
            entries[key.decode("utf-8", "replace")] = value.decode("utf-8", "replace")
        return entries

    def run_geo(self, app, text, count, timeout_s=60):
        """Runs the geolocation tool over a list to its last progress line, checking the window
        stays responsive meanwhile; stops it (which saves the cache); returns the rows."""
        d = app.driver
        d.set("target", text)
        d.click(GEO)
        deadline = time.monotonic() + timeout_s
        while not d.status() == "归属地查询 %d/%d" % (count, count):
            self.assertIsNotNone(d.idle(IDLE_BOUND_S), "window did not answer")
            self.assertLess(time.monotonic(), deadline, "run never finished: %r" % d.status())
            time.sleep(0.2)
        rows = d.rows(GEO)
        self.assertIsNotNone(d.click(GEO, timeout_s=60))
        d.wait_status(r"^归属地 已停止$")
        self.assertIsNone(d.box(0.5), "no message box for a cache or service problem")
        self.assertIsNotNone(d.idle(IDLE_BOUND_S))
        return rows

    def close(self, app):
        self.assertIsNotNone(app.driver.close(60), "the program did not end after its window closed")

    # ----- the service misbehaves -----

    def test_1_broken_bodies(self):
        self.reset_cache()
        with self.program() as app:
            # Half a body is no answer: the lookup fails rather than keep a cut-off line for good.
            self.serve("truncated")
            self.assertEqual(self.run_geo(app, "198.18.40.1", 1), [["198.18.40.1", "查询失败", "", ""]])
            self.assertEqual(self.requested(), ["198.18.40.1"])

            # GBK instead of UTF-8: byte sequences that are no UTF-8 show as U+FFFD (a few GBK
            # pairs happen to be other characters), the ASCII survives; no control character.
            self.serve("nonutf8")
            garbled = self.run_geo(app, "198.18.41.1", 1)[0]
            self.assertEqual([garbled[0], garbled[3]], ["198.18.41.1", "AS64500"])
            for cell in garbled[1:3]:
                self.assertIn("\ufffd", cell)
                self.assertTrue(all(ord(c) >= 0x20 for c in cell), cell)

            # A body that comes a byte every 0.06 s, over seven seconds in all: every byte is a
            # fresh wait, and the whole answer is kept however long it took to come. (A body that
            # never ends is given up at the query's total bound; the unit tests show that.)
            self.serve("trickle", delay=0.06)
            began = time.monotonic()
            rows = self.run_geo(app, "198.18.42.1", 1, timeout_s=40)
            took = time.monotonic() - began
            self.assertEqual(rows, [["198.18.42.1", "测试国 测试市1", "测试网络", "AS64500"]])
            self.assertGreater(took, 7.0)

            # Only whole (if garbled) answers are kept.
            cache = self.cache_entries()
            self.assertEqual(cache, {"198.18.41.1": "\t".join(garbled[1:]),
                                     "198.18.42.1": "测试国 测试市1\t测试网络\tAS64500"})
            self.close(app)

    # ----- the cache file is hostile -----

    def test_2_huge_cache_file(self):
        rng = random.Random(2)
        lines = []
        for i in range(HUGE_LINES):
            key = "198.18.%d.%d" % divmod(i, 256) if i < 65536 else "host%06d.zd.test" % i
            lines.append("%s\t测试国 测试市%d\t测试网络 %s\tAS%d\r\n" % (key, i, "x" * rng.randint(0, 20), 64500 + i % 100))
        data = "".join(lines).encode("utf-8")
        self.assertGreater(len(data), 19 * 1024 * 1024)
        self.reset_cache(data)
        self.serve()
        began = time.monotonic()
        with self.program() as app:
            started = time.monotonic() - began
            # 198.18.1.2 is line 258 of the file; 198.19.44.1 is asked for.
            rows = self.run_geo(app, "198.18.1.2,host200000.zd.test,198.19.44.1", 3, timeout_s=60)
            self.assertEqual(rows[0][:2], ["198.18.1.2", "测试国 测试市258"])
            self.assertEqual(rows[1][:2], ["host200000.zd.test", "测试国 测试市200000"])
            self.assertEqual(rows[2], ["198.19.44.1"] + answer_value("198.19.44.1").split("\t"))
            self.assertEqual(self.requested(), ["198.19.44.1"])
            # The new answer was added, not one line of the file lost.
            cache = self.cache_entries()
            self.assertEqual(len(cache), HUGE_LINES + 1)
            self.assertEqual(cache["198.19.44.1"], answer_value("198.19.44.1"))
            began = time.monotonic()
            self.close(app)
            print("huge cache: window up after %.1f s, close with its save %.1f s"
                  % (started, time.monotonic() - began), flush=True)

    def test_3_binary_cache_file(self):
        rng = random.Random(3)
        self.reset_cache(bytes(rng.getrandbits(8) for _ in range(512 * 1024)))
        self.serve()
        with self.program() as app:
            rows = self.run_geo(app, "198.18.45.1", 1)
            self.assertEqual(rows, [["198.18.45.1"] + answer_value("198.18.45.1").split("\t")])
            self.assertEqual(self.requested(), ["198.18.45.1"])
            # Written back as whole lines, the new entry among them.
            self.assertEqual(self.cache_entries()["198.18.45.1"], answer_value("198.18.45.1"))
            self.close(app)

    def test_4_cache_file_locked_by_another_program(self):
        self.reset_cache(("198.18.46.1\t%s\r\n" % answer_value("198.18.46.1")).encode("utf-8"))
        with open(self.cache, "rb") as f:
            before = f.read()
        self.serve()
        cmd_prefix = ["ip", "netns", "exec", self.net.client_ns]
        locker = zdtest.Driver(self.prefix, cmd_prefix)
        try:
            # Worked out here rather than with winepath: a wine command run with its output
            # captured can start the prefix's background processes, which keep the pipe open.
            inside = os.path.relpath(self.cache, os.path.join(self.prefix, "drive_c"))
            locker.ok("hold C:\\" + inside.replace("/", "\\"))
            with self.program() as app:
                # The file cannot be read: its entry is asked for again; the save fails silently.
                rows = self.run_geo(app, "198.18.46.1,198.18.46.2", 2)
                self.assertEqual([r[0] for r in rows], ["198.18.46.1", "198.18.46.2"])
                self.assertEqual(self.requested(), ["198.18.46.1", "198.18.46.2"])
                with open(self.cache, "rb") as f:
                    self.assertEqual(f.read(), before)
                # Once the lock is gone, the next save writes what the store kept meanwhile.
                locker.ok("release")
                self.run_geo(app, "198.18.46.3", 1)
                cache = self.cache_entries()
                for ip in ("198.18.46.1", "198.18.46.2", "198.18.46.3"):
                    self.assertEqual(cache.get(ip), answer_value(ip))
                self.assertEqual(os.listdir(os.path.dirname(self.cache)), ["ipgeo.cache"])
                self.close(app)
        finally:
            locker.quit()
            try:
                locker.proc.wait(timeout=30)
            except subprocess.TimeoutExpired:
                locker.proc.kill()

    def test_5_profile_folder_cannot_be_created(self):
        self.reset_cache()
        blocker = os.path.join(self.prefix, "drive_c", "zd-not-a-folder")
        with open(blocker, "w") as f:
            f.write("a file where the profile folder should be\n")
        self.serve()
        try:
            with self.program(profile="C:\\zd-not-a-folder\\profile") as app:
                rows = self.run_geo(app, "198.18.47.1,198.18.47.1", 2)
                self.assertEqual(rows, [["198.18.47.1"] + answer_value("198.18.47.1").split("\t")] * 2)
                # Asked once: the second answer came from memory, though nothing can be saved.
                self.assertEqual(self.requested(), ["198.18.47.1"])
                self.close(app)
            self.assertFalse(glob.glob(os.path.join(self.prefix, "drive_c", "**", "ipgeo.cache"), recursive=True))
            self.assertFalse(os.path.exists(os.path.join(os.path.dirname(zdtest.EXE), "ipgeo.cache")))
        finally:
            os.remove(blocker)


if __name__ == "__main__":
    unittest.main(verbosity=2)
