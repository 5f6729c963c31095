#!/usr/bin/env python3
"""The geolocation tab end to end: the real program in the client namespace of a test network,
its service host name mapped to the test geolocation service (tests/net/geoservice.py), which
answers over TLS with a certificate of a test CA that only this test's Wine prefix trusts."""
import contextlib
import hashlib
import json
import os
import shutil
import struct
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
from zdtest import GEO, STARTUP_STATUS, Program, cache_file, template_prefix  # noqa: E402

SERVICE_SCRIPT = os.path.join(REPO, "tests", "net", "geoservice.py")

FIXTURE = {
    "198.18.50.1": {"countryCode": "CN", "country": "中国", "province": "广东", "city": "深圳",
                    "isp": "电信", "asn": "4134"},
    "198.18.50.2": {"countryCode": "US", "country": "美国", "province": "加利福尼亚",
                    "city": "洛杉矶", "isp": "谷歌", "asn": "AS15169"},
    "198.19.60.7": {"countryCode": "SG", "country": "新加坡", "province": "新加坡", "city": "新加坡",
                    "isp": "新电信", "asn": "7473"},
    "198.18.50.3": {"country": "日本\t", "city": "东\r\n京", "isp": "a\x1fb", "asn": ""},
}
# Far longer than one 8192-byte read: the pieces split some of its three-byte characters.
LONG_ISP = "电" * 5000
FIXTURE["198.18.93.1"] = {"countryCode": "CN", "country": "中国", "isp": LONG_ISP, "asn": "4134"}
ODD_NAME = "测试&主机"   # a token that is not an address goes to the service as typed

MIXED = "10.1.2.3, 198.18.50.1；198.18.50.2 198.18.50.1,172.20.0.5，198.19.60.7 198.18.50.3 " + ODD_NAME
MIXED_ROWS = [
    ["10.1.2.3", "内网", "", ""],
    ["198.18.50.1", "中国 广东 深圳", "电信", "AS4134"],
    ["198.18.50.2", "美国 洛杉矶", "谷歌", "AS15169"],
    ["198.18.50.1", "中国 广东 深圳", "电信", "AS4134"],
    ["172.20.0.5", "内网", "", ""],
    ["198.19.60.7", "新加坡", "新电信", "AS7473"],
    ["198.18.50.3", "日本 东京", "ab", ""],
    [ODD_NAME, "测试国 测试市" + ODD_NAME, "测试网络", "AS64500"],
]
PUBLIC = ["198.18.50.1", "198.18.50.2", "198.19.60.7", "198.18.50.3", ODD_NAME]

# IPv6: any spelling is one address, shown and cached in its canonical text; non-global space is
# 内网 without a query; a mapped IPv4 address is answered as that address; a name with only an
# IPv6 address (in the hosts file only: nothing is ever sent to it) is looked up by the address.
FIXTURE["2408:8000::1"] = {"countryCode": "CN", "country": "中国", "province": "北京",
                           "city": "北京", "isp": "联通", "asn": "4837"}
FIXTURE["240e:1::5"] = {"countryCode": "CN", "country": "中国", "province": "广东",
                        "city": "广州", "isp": "电信", "asn": "4134"}
V6_NAME = "v6geo.zd.test"
IPV6_LIST = ("2408:8000:0:0:0:0:0:1, [2408:8000::1] FD00:18:3::2,::1；fe80::1%2 2001:DB8::7 "
             "::ffff:198.18.50.1 ::FFFF:10.1.2.3 " + V6_NAME + " 2400:3200:0::9")
IPV6_ROWS = [
    ["2408:8000::1", "中国 北京", "联通", "AS4837"],
    ["2408:8000::1", "中国 北京", "联通", "AS4837"],
    ["fd00:18:3::2", "内网", "", ""],
    ["::1", "内网", "", ""],
    ["fe80::1%2", "内网", "", ""],
    ["2001:db8::7", "内网", "", ""],
    ["::ffff:198.18.50.1", "中国 广东 深圳", "电信", "AS4134"],
    ["::ffff:10.1.2.3", "内网", "", ""],
    [V6_NAME, "中国 广东 广州", "电信", "AS4134"],
    ["2400:3200::9", "测试国 测试市9", "测试网络", "AS64500"],
]
IPV6_ASKED = ["2408:8000::1", "::ffff:198.18.50.1", "240e:1::5", "2400:3200::9"]


def trust_ca(net, prefix, der_path):
    """Puts the test CA into the Root store of this Wine prefix's registry (where crypt32 looks
    for trusted roots besides the host's store), in the serialized form of a store element:
    property 32 (the encoded certificate), encoding 1, length, bytes."""
    with open(der_path, "rb") as f:
        der = f.read()
    key = ("HKLM\\Software\\Microsoft\\SystemCertificates\\Root\\Certificates\\"
           + hashlib.sha1(der).hexdigest().upper())
    blob = struct.pack("<III", 32, 1, len(der)) + der
    result = net.wine(prefix, ["reg", "add", key, "/v", "Blob", "/t", "REG_BINARY", "/d", blob.hex(), "/f"])
    if result.returncode != 0:
        raise RuntimeError("reg add failed: %s %s" % (result.stdout, result.stderr))


@unittest.skipUnless(os.geteuid() == 0, "network namespaces need root")
class GeoTab(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        # Class clean-ups also run when the set-up itself fails half-way.
        cls.work = tempfile.mkdtemp(prefix="zd-geo-e2e-")
        cls.addClassCleanup(shutil.rmtree, cls.work, True)
        cls.net = TestNet("geotab", hosts={geoservice.SERVICE_HOST: TestNet.SERVICE,
                                           V6_NAME: "240e:1::5"})
        cls.addClassCleanup(cls.net.down)
        cls.net.up()
        cls.certs = geoservice.make_certificates(os.path.join(cls.work, "certs"))
        cls.fixture = os.path.join(cls.work, "fixture.json")
        with open(cls.fixture, "w", encoding="utf-8") as f:
            json.dump(FIXTURE, f, ensure_ascii=False)
        cls.log = os.path.join(cls.work, "requests.jsonl")
        cls.service = None
        cls.prefix = cls.net.wine_prefix(template_prefix())
        trust_ca(cls.net, cls.prefix, cls.certs["ca_der"])

    # ----- helpers -----

    def serve(self, mode="normal", untrusted=False, delay=None, status=None):
        """(Re)starts the service in a mode, with an empty request log."""
        if self.service is not None:
            self.service.terminate()
            self.service.wait(timeout=10)
        open(self.log, "w").close()
        cert, key = ((self.certs["untrusted_cert"], self.certs["untrusted_key"]) if untrusted
                     else (self.certs["cert"], self.certs["key"]))
        argv = [sys.executable, SERVICE_SCRIPT, "--mode", mode, "--log", self.log,
                "--fixture", self.fixture, "--cert", cert, "--key", key]
        if delay is not None:
            argv += ["--delay", str(delay)]
        if status is not None:
            argv += ["--status", str(status)]
        type(self).service = self.net.start_in("svc", argv, ready_line="ready")

    def requests(self):
        return geoservice.read_log(self.log)

    @contextlib.contextmanager
    def program(self):
        with Program("geo", prefix=self.prefix, net=self.net) as app:
            self.assertEqual(app.driver.status(), STARTUP_STATUS)
            yield app

    def cache_file(self):
        return cache_file(self.prefix)

    def run_list(self, app, text, count, timeout_s=60, shot=None):
        """Starts the tool on a list, waits for its last progress line, returns the rows and
        stops it again (which saves the cache)."""
        d = app.driver
        d.set("target", text)
        d.click(GEO)
        d.wait_status(r"^归属地查询 %d/%d$" % (count, count), timeout_s)
        rows = d.rows(GEO)
        if shot:
            app.screenshot(shot)
        d.click(GEO)
        d.wait_status(r"^归属地 已停止$")
        return rows

    # ----- tests -----

    def test_1_mixed_list_then_restart_answers_from_cache(self):
        self.serve()
        with self.program() as app:
            rows = self.run_list(app, MIXED, len(MIXED_ROWS), shot="geo_mixed")
            self.assertEqual(rows, MIXED_ROWS)
            log = self.requests()
            # One query per distinct public address, all over TLS: the CA is trusted.
            self.assertEqual(sorted(r["ip"] for r in log), sorted(PUBLIC))
            self.assertEqual({r["port"] for r in log}, {443})
            odd = [r["path"] for r in log if r["ip"] == ODD_NAME]
            self.assertEqual(odd, ["/ipdb?ip=%E6%B5%8B%E8%AF%95%26%E4%B8%BB%E6%9C%BA"])
            expected_cache = {r[0]: "\t".join(r[1:]) for r in MIXED_ROWS if r[1] != "内网"}
            self.assertEqual(self.cache_file(), expected_cache)

        open(self.log, "w").close()
        with self.program() as app:
            rows = self.run_list(app, MIXED, len(MIXED_ROWS))
            self.assertEqual(rows, MIXED_ROWS)
            self.assertEqual(self.requests(), [], "a restart must answer from the cache file")

    def test_2_long_reply_failures_and_tls_fallback(self):
        with self.program() as app:
            self.serve()
            rows = self.run_list(app, "198.18.93.1", 1)
            self.assertEqual([rows[0][i] for i in (0, 1, 3)], ["198.18.93.1", "中国", "AS4134"])
            self.assertEqual(self.cache_file().get("198.18.93.1"), "中国\t%s\tAS4134" % LONG_ISP)
            before = self.cache_file()

            self.serve("down")
            rows = self.run_list(app, "198.18.70.1,198.18.70.1", 2)
            self.assertEqual(rows, [["198.18.70.1", "查询失败", "", ""]] * 2)
            self.assertEqual(self.cache_file(), before, "a failure must not be cached")

            # A certificate nobody trusts fails on 443; the plain retry on 80 answers.
            self.serve(untrusted=True)
            rows = self.run_list(app, "198.18.80.1", 1)
            self.assertEqual(rows, [["198.18.80.1", "测试国 测试市1", "测试网络", "AS64500"]])
            self.assertEqual([(r["port"], r["ip"]) for r in self.requests()], [(80, "198.18.80.1")])

            # A page that is not the service's JSON is an answer without fields; an oversized body
            # is no answer at all, on either port.
            self.serve("garbage")
            self.assertEqual(self.run_list(app, "198.18.90.1", 1), [["198.18.90.1", "未知", "", ""]])
            self.serve("oversized")
            self.assertEqual(self.run_list(app, "198.18.91.1", 1), [["198.18.91.1", "查询失败", "", ""]])
            self.assertEqual(sorted(r["port"] for r in self.requests()), [80, 443])
            cache = self.cache_file()
            self.assertEqual(cache.get("198.18.90.1"), "未知\t\t")
            self.assertNotIn("198.18.91.1", cache)

            # A reply of another status than 200 is no answer, whatever its body: a gateway whose
            # service is away, a proxy that wants credentials, a refusal. Both ports are asked,
            # nothing is cached, and the address is asked again the next time.
            for status in (502, 407, 403):
                with self.subTest(status=status):
                    self.serve("status", status=status)
                    rows = self.run_list(app, "198.18.94.%d" % (status % 256), 1)
                    self.assertEqual(rows, [["198.18.94.%d" % (status % 256), "查询失败", "", ""]])
                    self.assertEqual(sorted(r["port"] for r in self.requests()), [80, 443])
            self.assertFalse([k for k in self.cache_file() if k.startswith("198.18.94.")])
            self.serve()
            rows = self.run_list(app, "198.18.94.246", 1)
            self.assertEqual(rows, [["198.18.94.246", "测试国 测试市246", "测试网络", "AS64500"]])
            self.assertEqual([(r["port"], r["ip"]) for r in self.requests()],
                             [(443, "198.18.94.246")])

            # A slow service is waited for: an answer after six seconds gives the real row.
            self.serve("slow", delay=6)
            rows = self.run_list(app, "198.18.92.1", 1, timeout_s=40)
            self.assertEqual(rows, [["198.18.92.1", "测试国 测试市1", "测试网络", "AS64500"]])
            self.assertEqual([(r["port"], r["ip"]) for r in self.requests()], [(443, "198.18.92.1")])
            self.assertEqual(self.cache_file().get("198.18.92.1"), "测试国 测试市1\t测试网络\tAS64500")

    def test_3_stop_during_a_long_run_and_a_5000_entry_list(self):
        with self.program() as app:
            d = app.driver
            delay = 0.8
            self.serve("slow", delay=delay)
            d.set("target", "198.18.100.1-40")
            d.click(GEO)
            d.wait_rows(GEO, 3, timeout_s=30)
            press_ms, stopped_s = d.stop(GEO)
            self.assertLess(press_ms, 250, "the press held the window")
            self.assertLess(stopped_s, 2.0, "the lookup in progress is cut short")
            rows = d.rows(GEO)
            time.sleep(delay + 0.5)
            asked = [r["ip"] for r in self.requests()]
            # Every lookup that finished produced its row, the one cut short (if the stop fell
            # into one) has none, and none began after the stop.
            self.assertEqual(asked[:len(rows)], [row[0] for row in rows])
            self.assertLessEqual(len(asked) - len(rows), 1, asked)
            self.assertTrue(3 <= len(rows) < 40, len(rows))
            self.assertEqual(d.count(GEO), len(rows))
            cache = self.cache_file()
            for row in rows:
                self.assertEqual(cache.get(row[0]), "\t".join(row[1:]))
            for cut in asked[len(rows):]:
                self.assertNotIn(cut, cache)

            self.serve()
            d.set("target", "198.18.0.0/20,198.18.16.0-198.18.19.135")
            d.click(GEO)
            d.wait_status(r"^归属地查询 (\d{2,})/5000$", timeout_s=60)
            d.stop(GEO)
            rows = d.rows(GEO)
            self.assertGreaterEqual(len(rows), 10)
            self.assertEqual(rows[0][0], "198.18.0.0")
            asked = [r["ip"] for r in self.requests()]
            self.assertEqual(asked[:len(rows)], [row[0] for row in rows])
            self.assertLessEqual(len(asked) - len(rows), 1, asked)
            self.assertEqual(rows[-1], ["198.18.%d.%d" % divmod(len(rows) - 1, 256),
                                        "测试国 测试市%d" % ((len(rows) - 1) % 256), "测试网络", "AS64500"])

    def test_4_ipv6_addresses_and_a_name_with_only_an_ipv6_address(self):
        self.serve()
        with self.program() as app:
            rows = self.run_list(app, IPV6_LIST, len(IPV6_ROWS), shot="geo_ipv6")
            self.assertEqual(rows, IPV6_ROWS)
            log = self.requests()
            self.assertEqual([r["ip"] for r in log], IPV6_ASKED)
            # The canonical text goes into the query; its colons need no encoding.
            self.assertEqual(log[0]["path"], "/ipdb?ip=2408:8000::1")
            self.assertEqual({r["port"] for r in log}, {443})
            cache = self.cache_file()
            for key, row in (("2408:8000::1", IPV6_ROWS[0]), ("::ffff:198.18.50.1", IPV6_ROWS[6]),
                             ("240e:1::5", IPV6_ROWS[8]), ("2400:3200::9", IPV6_ROWS[9])):
                self.assertEqual(cache.get(key), "\t".join(row[1:]), key)
            for key in ("2408:8000:0:0:0:0:0:1", V6_NAME, "fd00:18:3::2", "::1"):
                self.assertNotIn(key, cache)

        open(self.log, "w").close()
        with self.program() as app:
            self.assertEqual(self.run_list(app, IPV6_LIST, len(IPV6_ROWS)), IPV6_ROWS)
            self.assertEqual(self.requests(), [], "a restart must answer from the cache file")


if __name__ == "__main__":
    unittest.main(verbosity=2)
