#!/usr/bin/env python3
"""The test network comes up as built, answers as the end-to-end tests expect, and leaves
nothing behind, also after a failure or a crashed earlier run."""
import os
import re
import subprocess
import sys
import threading
import unittest

REPO = os.environ.get("ZD_REPO") or os.path.dirname(os.path.dirname(os.path.dirname(
    os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(REPO, "tests", "net"))
import testnet  # noqa: E402
from testnet import TestNet  # noqa: E402

# Connects from the client and prints one word per port: open, refused or timeout.
CONNECT = r"""
import errno, socket, sys
for port in sys.argv[2:]:
    s = socket.socket(socket.AF_INET6 if ":" in sys.argv[1] else socket.AF_INET)
    s.settimeout(1.5)
    try:
        s.connect((sys.argv[1], int(port))); print("open")
    except socket.timeout:
        print("timeout")
    except OSError as e:
        print("refused" if e.errno == errno.ECONNREFUSED else "error %d" % e.errno)
    s.close()
"""


def ping(net, addr, *opts):
    return net.run_in_client(["ping", "-n", "-c1", "-W1"] + list(opts) + [addr]).stdout


def ping_many(net, addrs):
    """One ping per address, all at once; returns {address: output}."""
    out = {}
    threads = [threading.Thread(target=lambda a=a: out.__setitem__(a, ping(net, a)))
               for a in addrs]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    return out


def answered(output, addr):
    return ("bytes from %s:" % addr) in output


def leftovers(tag):
    etc = os.listdir("/etc/netns") if os.path.isdir("/etc/netns") else []
    return testnet.namespaces_with_tag(tag) + [e for e in etc if e.startswith("zd%s-" % tag)]


def alive(pid):
    try:
        with open("/proc/%s/stat" % pid) as f:
            return f.read().rsplit(")", 1)[1].split()[0] != "Z"
    except OSError:
        return False


def links_here():
    out = subprocess.run(["ip", "-o", "link"], capture_output=True, text=True).stdout
    return sorted(re.findall(r"^\d+: ([^:@]+)", out, re.M))


@unittest.skipUnless(os.geteuid() == 0, "network namespaces need root")
class TestNetwork(unittest.TestCase):
    def test_default_network(self):
        links_before = links_here()
        with TestNet("smoke", delay_ms=30) as net:
            self.assertEqual(links_here(), links_before, "a link appeared outside the network")
            self.assertEqual(net.run_in_client(["ip", "route", "show", "default"]).stdout, "")

            out = net.run_in_client(["ping", "-n", "-c3", "-i0.2", "-W2", net.TARGET]).stdout
            self.assertIn("3 received", out)
            avg = float(re.search(r"= [\d.]+/([\d.]+)/", out).group(1))
            self.assertTrue(30 <= avg < 45, "round trip %.1f ms for a 30 ms delay" % avg)

            for ttl, router in ((1, net.R1), (2, net.R2)):
                out = ping(net, net.TARGET, "-t%d" % ttl)
                self.assertRegex(out, "From %s .*Time to live exceeded" % re.escape(router))
            self.assertTrue(answered(ping(net, net.TARGET, "-t3"), net.TARGET))

            out = ping(net, net.SILENT)
            self.assertNotIn("From", out)
            self.assertIn("0 received", out)

            out = net.run_in_client(["ping", "-n", "-c4", "-i0.2", "-W1", net.LOSSY]).stdout
            self.assertIn("2 received", out)

            out = net.run_in_client([sys.executable, "-c", CONNECT, net.TARGET, net.OPEN_PORT,
                                     net.CLOSED_PORT, net.FILTERED_PORT]).stdout
            self.assertEqual(out.split(), ["open", "refused", "timeout"])

            # IPv6 over the same hops: hop limits 1 and 2 run out at the routers, the target
            # answers, the black hole stays silent, and TCP ports behave as over IPv4.
            for hops, router in ((1, net.R1_6), (2, net.R2_6)):
                out = ping(net, net.TARGET6, "-6", "-t%d" % hops)
                self.assertRegex(out, "From %s .*Time exceeded" % re.escape(router))
            self.assertTrue(answered(ping(net, net.TARGET6, "-6", "-t3"), net.TARGET6))
            out = ping(net, net.SILENT6, "-6")
            self.assertNotIn("From", out)
            self.assertIn("0 received", out)
            self.assertRegex(ping(net, net.UNREACHABLE6, "-6"),
                             "From %s .*[Uu]nreachable" % re.escape(net.R2_6))
            out = net.run_in_client([sys.executable, "-c", CONNECT, net.TARGET6, net.OPEN_PORT,
                                     net.CLOSED_PORT, net.FILTERED_PORT]).stdout
            self.assertEqual(out.split(), ["open", "refused", "timeout"])
            net.add_host("v6only.zd.test", net.TARGET6)
            self.assertEqual(net.run_in_client(["getent", "ahosts", "v6only.zd.test"]).stdout
                             .split()[0], net.TARGET6)

            self.assertIn(net.TARGET, net.run_in_client(["getent", "hosts",
                                                         "target.zd.test"]).stdout)
            net.add_host("ipdb.ziduruvoz.com", net.SERVICE)
            self.assertIn(net.SERVICE, net.run_in_client(["getent", "hosts",
                                                          "ipdb.ziduruvoz.com"]).stdout)

            server = net.start_in("svc", [sys.executable,
                                          os.path.join(REPO, "tests", "net", "tcp_listener.py"),
                                          "--bind", net.SERVICE, "8443"], ready_line="ready")
            out = net.run_in_client([sys.executable, "-c", CONNECT, net.SERVICE, "8443"]).stdout
            self.assertEqual(out.split(), ["open"])

            if os.environ.get("DISPLAY"):
                # Wine in the client namespace needs the display through its file socket.
                self.assertEqual(net.run_in_client(["xdpyinfo"]).returncode, 0)
        self.assertIsNotNone(server.poll(), "server still running after teardown")
        self.assertEqual(leftovers(net.tag), [])
        self.assertEqual(links_here(), links_before)

    def test_silent_router_and_lan(self):
        with TestNet("smokeopt", drop_ttl_expired=True, lan=True) as net:
            self.assertRegex(ping(net, net.TARGET, "-t1"), "From %s " % re.escape(net.R1))
            self.assertNotIn("From", ping(net, net.TARGET, "-t2"))
            self.assertTrue(answered(ping(net, net.TARGET, "-t3"), net.TARGET))
            self.assertRegex(ping(net, net.TARGET6, "-6", "-t1"), "From %s " % re.escape(net.R1_6))
            self.assertNotIn("From", ping(net, net.TARGET6, "-6", "-t2"))

            silent = ["198.19.10.%d" % h for h in (0, 2, 99, 201, 254, 255)]
            out = ping_many(net, net.lan_addresses() + silent + [net.LAN_UNREACHABLE])
            for addr in net.lan_addresses():
                self.assertTrue(answered(out[addr], addr), out[addr])
            for addr in silent:
                self.assertIn("0 received", out[addr])
                self.assertNotIn("From", out[addr], "%s must stay silent" % addr)
            self.assertRegex(out[net.LAN_UNREACHABLE],
                             "From %s .*Destination Host Unreachable" % re.escape(net.R2))
        self.assertEqual(leftovers(net.tag), [])

    def test_leftovers_removed_and_teardown_on_failure(self):
        tag = testnet.full_tag("smokecli")
        script = os.path.join(REPO, "tests", "net", "testnet.py")
        # A network left running, as after a crashed run: the command line keeps it up.
        subprocess.run([sys.executable, script, "up", "--tag", "smokecli"], check=True,
                       capture_output=True)
        old = subprocess.run(["ip", "netns", "pids", "zd%s-target" % tag],
                             capture_output=True, text=True).stdout.split()
        self.assertTrue(old, "the left-over network has no responder")

        with self.assertRaises(ZeroDivisionError):
            with TestNet("smokecli") as net:
                for pid in old:
                    self.assertFalse(alive(pid), "old process %s still runs" % pid)
                self.assertTrue(answered(ping(net, net.TARGET), net.TARGET))
                1 / 0
        self.assertEqual(leftovers(tag), [])


if __name__ == "__main__":
    unittest.main(verbosity=2)
