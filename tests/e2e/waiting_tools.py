"""Every tool started on the test network so that its probe is waiting when it is stopped: the
scenes of the stop tests (test_stops.py) and of bench/stop_bench.py.

  Ping      a silent address: each echo waits out its 3 s time-out
  TCPing    a filtered port: each connection attempt waits out its 3 s time-out
  MTR       a router that stays silent: discovery waits 3 x 1.5 s on TTL 2
  批量Ping  48 silent addresses: two 1.5 s echoes each, all in flight at once
  归属地    a geolocation service that holds every reply for GEO_HOLD_S seconds
"""
import os
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "net"))
sys.path.insert(0, HERE)
import geoservice  # noqa: E402
from testnet import TestNet  # noqa: E402
from zdtest import BATCH, GEO, MTR, PING, TCPING, TOOL_NAMES  # noqa: E402

GEO_HOLD_S = 8
GEO_ADDRESS = "198.18.77.1"
SILENT_SWEEP = "198.19.10.100-147"

# tool: (target text, port text or None)
TARGETS = {
    PING: (TestNet.SILENT, None),
    TCPING: (TestNet.TARGET, TestNet.FILTERED_PORT),
    MTR: (TestNet.TARGET, None),
    BATCH: (SILENT_SWEEP, None),
    GEO: (GEO_ADDRESS, None),
}


def network(tag):
    """The test network for these scenes (not yet up): TTL 2 silent, the LAN for the sweep, the
    service host name mapped to the svc host."""
    return TestNet(tag, drop_ttl_expired=True, lan=True, hosts={geoservice.SERVICE_HOST: TestNet.SERVICE})


def start_service(net, log):
    """The holding geolocation service, plain HTTP only (the TLS query is refused at once)."""
    return net.start_in("svc", [sys.executable, os.path.join(os.path.dirname(HERE), "net", "geoservice.py"),
                                "--mode", "slow", "--delay", str(GEO_HOLD_S), "--log", log], ready_line="ready")


def start_waiting(driver, tool):
    """Starts the tool and returns once its probe is waiting."""
    target, port = TARGETS[tool]
    driver.set("target", target)
    if port is not None:
        driver.set("port", str(port))
    driver.click(tool)
    if driver.buttons()[tool] != "⏹ " + TOOL_NAMES[tool]:
        raise AssertionError("%s did not start: %r" % (TOOL_NAMES[tool], driver.box(0)))
    if tool == MTR:
        # TTL 1 answers at once; TTL 2 is the silent router.
        driver.wait_status(r"^MTR 路径发现中… TTL 2/30$", 10)
    time.sleep(0.5)

