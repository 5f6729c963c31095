#!/usr/bin/env python3
"""The real program asks the real geolocation service: zdgeo-server with the table built from
the real data on the test network's service host, over TLS with a certificate of a test CA that only
this test's Wine prefix trusts; once serving TLS itself, as deployed, and once behind nginx with the
optional nginx site."""
import os
import shutil
import sys
import tempfile
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.environ.get("ZD_REPO") or os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, os.path.join(REPO, "tests", "net"))
sys.path.insert(0, os.path.join(REPO, "service", "tests"))
sys.path.insert(0, HERE)
import fixture  # noqa: E402
import geoservice  # noqa: E402
from test_geo import trust_ca  # noqa: E402
from testnet import TestNet  # noqa: E402
from zdtest import GEO, Program, template_prefix  # noqa: E402

SERVICE_BUILD = os.path.join(REPO, "build", "service")
SERVER = os.path.join(SERVICE_BUILD, "zdgeo-server")
DB = os.path.join(SERVICE_BUILD, "geo.db")

# From the pinned data packages. 198.18.0.1 is no private address to the program, so it asks;
# the service knows it as a benchmarking block and answers with empty fields.
TARGETS = "120.24.78.68 8.8.8.8 77.88.8.8 203.198.7.66 198.18.0.1"
ROWS = [
    ["120.24.78.68", "中国 广东省 深圳市", "阿里云", "AS37963"],
    ["8.8.8.8", "美国", "Level3", "AS15169"],
    ["77.88.8.8", "俄罗斯 圣彼得堡", "YANDEX LLC", "AS13238"],
    ["203.198.7.66", "中国 香港", "电讯盈科", "AS4760"],
    ["198.18.0.1", "未知", "", ""],
]


def wait_for_port(net, port):
    for _ in range(100):
        if net.run_in("client", [sys.executable, "-c", "import socket; socket.create_connection(('%s', %d), timeout=1)"
                                 % (TestNet.SERVICE, port)]).returncode == 0:
            return True
        time.sleep(0.1)
    return False


@unittest.skipUnless(os.geteuid() == 0, "network namespaces need root")
class ServiceEndToEnd(unittest.TestCase):
    def setUp(self):
        for need in (SERVER, DB):
            self.assertTrue(os.path.exists(need), need + " missing: the service is built by ./test first")
        self.work = tempfile.mkdtemp(prefix="zd-svc-e2e-")
        os.chmod(self.work, 0o755)
        self.net = TestNet("svce2e", hosts={geoservice.SERVICE_HOST: TestNet.SERVICE})
        self.addCleanup(shutil.rmtree, self.work, ignore_errors=True)
        self.net.up()
        self.addCleanup(self.net.down)
        self.certs = geoservice.make_certificates(os.path.join(self.work, "certs"))

    def query(self, name):
        """Runs the program's geolocation tool on TARGETS; returns the rows it shows."""
        prefix = self.net.wine_prefix(template_prefix())
        trust_ca(self.net, prefix, self.certs["ca_der"])
        with Program(name, prefix=prefix, cmd_prefix=["ip", "netns", "exec", self.net.client_ns]) as app:
            d = app.driver
            d.set("target", TARGETS)
            d.click(GEO)
            d.wait_status(r"^归属地查询 %d/%d$" % (len(ROWS), len(ROWS)), 90)
            rows = d.rows(GEO)
            app.screenshot(name)
            d.click(GEO)
            d.wait_status(r"^归属地 已停止$")
        return rows

    def test_program_reads_the_service_over_its_own_tls(self):
        # Plain HTTP on 8080 only: nothing answers on port 80, so rows can only come over TLS.
        self.net.start_in("svc", [SERVER, "--db", DB, "--listen", TestNet.SERVICE, "--port", "8080", "--tls-port",
                                  "443", "--cert", self.certs["cert"], "--key", self.certs["key"]],
                          ready_line="listening")
        self.assertTrue(wait_for_port(self.net, 443), "the service did not come up")
        self.assertEqual(self.query("service_e2e_tls"), ROWS)

    def test_program_reads_the_service_through_nginx_over_tls(self):
        net = self.net
        net.start_in("svc", [SERVER, "--db", DB, "--listen", "127.0.0.1", "--port", "8080"], ready_line="listening")
        site = os.path.join(self.work, "nginx")
        os.makedirs(site)
        access = os.path.join(site, "access.log")
        conf = fixture.nginx_conf(site, 80, 443, 8080, self.certs["cert"], self.certs["key"], listen=TestNet.SERVICE,
                                  extra_http="log_format zd '$server_port $request_uri';",
                                  access_log=access + " zd")
        net.start_in("svc", ["nginx", "-p", site, "-c", conf])
        self.assertTrue(wait_for_port(net, 443), "nginx on the service host did not come up")
        self.assertEqual(self.query("service_e2e"), ROWS)
        with open(access) as f:
            log = [line.split() for line in f if "/ipdb" in line]
        # One request per address, every one over TLS: the plain-HTTP fallback never ran.
        self.assertEqual(sorted(uri for _, uri in log), sorted("/ipdb?ip=" + a for a in TARGETS.split()))
        self.assertEqual({port for port, _ in log}, {"443"})


if __name__ == "__main__":
    unittest.main()
