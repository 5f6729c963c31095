#!/usr/bin/env python3
"""A small test network of Linux network namespaces for the end-to-end tests (needs root).

    client ──── r1 ──── r2 ──┬── target   (three hops away from the client)
                             ├── svc      (a host for test servers, e.g. a geolocation service)
                             └── lan      (optional: 198.19.10.0/24, a few hosts answer;
                                           with sweep: also 198.18.8.0/22, 7 hosts answer)

Addresses come only from 198.18.0.0/15 and, for IPv6, the unique-local fd00:18::/32 (the same
links and hops), and nothing is connected to the machine's own namespace, so no packet can
leave. Namespaces are named zd<tag>-<role>, where the tag is $ZD_NET_TAG followed by the
caller's tag, so that parallel users and parallel tests do not collide.

    from testnet import TestNet
    with TestNet("ping", delay_ms=30) as net:
        net.run_in_client(["ping", "-c1", net.TARGET])
        prefix = net.wine_prefix()
        net.wine(prefix, [exe, "args"])

Command line (the network stays up until "down"):
    testnet.py up [--tag T] [--delay-ms MS] [--lan] [--drop-ttl-expired] [--host NAME=ADDR ...]
    testnet.py exec [--tag T] ROLE -- COMMAND ...
    testnet.py down [--tag T]
"""
import argparse
import atexit
import json
import os
import re
import select
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(os.path.dirname(HERE))

ROLES = ("client", "r1", "r2", "target", "svc", "lan")

# Forwarding uses the whole test range; every namespace reaches every other through r1/r2.
TEST_RANGE = "198.18.0.0/15"
# The IPv6 twin: link N of 198.18.N.0/24 is fd00:18:N::/64, host .H is ::H.
TEST_RANGE6 = "fd00:18::/32"


def _run(argv, check=True, **kw):
    kw.setdefault("stdout", subprocess.PIPE)
    kw.setdefault("stderr", subprocess.PIPE)
    kw.setdefault("text", True)
    result = subprocess.run(argv, **kw)
    if check and result.returncode != 0:
        raise RuntimeError("%s failed (%d): %s" % (" ".join(argv), result.returncode,
                                                    (result.stderr or "").strip()))
    return result


def unmanaged_windows(prefix):
    """Makes Wine leave the windows of a prefix copy unmanaged. The test display runs no window
    manager, and Wine waits 2 s for one to acknowledge every hide of a managed window (closing a
    program's window took 2 s of its thread that way); unmanaged windows hide at once, as on
    Windows. Written into the prefix's registry file while no Wine process uses the copy."""
    with open(os.path.join(prefix, "user.reg"), "a", encoding="utf-8") as f:
        f.write('\n[Software\\\\Wine\\\\X11 Driver] 1797105103\n"Managed"="N"\n')


def full_tag(tag=None):
    """The tag in namespace names: $ZD_NET_TAG followed by the caller's tag. Without
    ZD_NET_TAG, a build directory named build-NAME ($ZD_BUILD, set by CTest) gives NAME, so that
    test runs from different build directories never share namespace names."""
    prefix = os.environ.get("ZD_NET_TAG")
    if prefix is None:
        build = os.path.basename(os.path.normpath(os.environ.get("ZD_BUILD", "")))
        prefix = re.sub(r"[^a-z0-9]", "", build.lower().replace("build", "", 1))[:8]
    text = prefix + (tag or "")
    text = text or "net"
    if not re.fullmatch(r"[a-z0-9]{1,32}", text):
        raise ValueError("test network tag must be 1-32 of [a-z0-9]: %r" % text)
    return text


def namespaces_with_tag(tag):
    """Names of existing namespaces (also stale entries) that belong to this tag."""
    prefix = "zd%s-" % tag
    names = set()
    if os.path.isdir("/run/netns"):
        names.update(n for n in os.listdir("/run/netns") if n.startswith(prefix))
    return sorted(names)


def _tagged_pids(tag):
    """Helper processes (responder, listener) of an earlier run with this tag, found by the
    marker argument they carry: their namespace may already be gone from /run/netns."""
    marker = "--zd-net-tag=zd%s" % tag
    pids = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open("/proc/%s/cmdline" % entry, "rb") as f:
                args = f.read().split(b"\0")
        except OSError:
            continue
        if marker.encode() in args:
            pids.append(int(entry))
    return pids


def _kill_pids(pids):
    for pid in pids:
        try:
            os.kill(pid, signal.SIGKILL)
        except OSError:
            pass


def remove_network(tag):
    """Removes everything a network with this tag may have left: its processes, namespaces and
    /etc/netns entries. Safe to call when nothing is there."""
    for name in namespaces_with_tag(tag):
        pids = _run(["ip", "netns", "pids", name], check=False).stdout.split()
        _kill_pids(int(p) for p in pids if p.isdigit())
    _kill_pids(_tagged_pids(tag))
    for name in namespaces_with_tag(tag):
        _run(["ip", "netns", "del", name], check=False)
        if os.path.exists("/run/netns/" + name):  # a stale entry from another mount namespace
            try:
                os.unlink("/run/netns/" + name)
            except OSError:
                pass
    if os.path.isdir("/etc/netns"):
        for name in os.listdir("/etc/netns"):
            if name.startswith("zd%s-" % tag):
                shutil.rmtree(os.path.join("/etc/netns", name), ignore_errors=True)


class TestNet:
    """The test network. Use as a context manager, or call up() and down() (down() also runs at
    exit and on SIGTERM/SIGHUP). Address attributes are plain dotted strings."""

    CLIENT = "198.18.1.2"
    R1 = "198.18.1.1"           # answers TTL 1 (time exceeded) towards the client
    R2 = "198.18.2.2"           # answers TTL 2
    TARGET = "198.18.3.2"       # TTL 3; echoes answered by the responder after delay_ms
    LOSSY = "198.18.3.3"        # second address of the target: only every 2nd echo is answered
    SILENT = "198.18.9.9"       # routed to a black hole in the target: nothing ever comes back
    SERVICE = "198.18.4.2"      # the svc host, for servers started with start_in("svc", ...)
    LAN_NET = "198.19.10.0/24"
    LAN_UNREACHABLE = "198.19.10.250"   # r2 answers with ICMP host unreachable
    SWEEP_NET = "198.18.8.0/22"         # with sweep=True: SWEEP_HOSTS answer, the rest is silent
    SWEEP_HOSTS = ("198.18.8.1", "198.18.8.47", "198.18.8.48", "198.18.8.200", "198.18.10.5",
                   "198.18.11.130", "198.18.11.254")

    # IPv6 (unique local): the same hosts, links and hops.
    CLIENT6 = "fd00:18:1::2"
    R1_6 = "fd00:18:1::1"       # hop limit 1 runs out here
    R2_6 = "fd00:18:2::2"
    TARGET6 = "fd00:18:3::2"    # hop 3; TCP ports as on TARGET; echoes answered by the kernel
    SILENT6 = "fd00:18:9::9"    # a black hole in the target, as SILENT
    UNREACHABLE6 = "fd00:18:8::8"   # r2 answers with ICMPv6 destination unreachable
    SERVICE6 = "fd00:18:4::2"

    OPEN_PORT = 3389            # first of open_ports: accepted and closed by a listener
    CLOSED_PORT = 3390          # nobody listens: the kernel answers RST
    FILTERED_PORT = 3391        # first of filtered_ports: SYNs dropped by nft

    def __init__(self, tag=None, *, delay_ms=20, open_ports=(3389, 80), filtered_ports=(3391,),
                 drop_ttl_expired=False, lan=False, lan_hosts=(1, 7, 42, 200), lan_delay_ms=None,
                 sweep=False, hosts=None, keep=False):
        """tag: a short [a-z0-9] name, e.g. the test's; $ZD_NET_TAG is put in front of it.
        delay_ms: how long the target waits before answering an echo.
        open_ports / filtered_ports: TCP ports of the target that accept / drop SYNs; every other
            port is closed (RST).
        drop_ttl_expired: r2 sends no ICMP time exceeded (the hop stays silent).
        lan: add the lan host: in 198.19.10.0/24 exactly lan_hosts (last octets) answer echoes
            (kernel replies, or the responder after lan_delay_ms), every other address is silent,
            and LAN_UNREACHABLE gets ICMP host unreachable from r2.
        sweep: the lan host (lan is implied) also holds SWEEP_HOSTS of SWEEP_NET, a /22 to sweep:
            the kernel answers their echoes, every other address of it is silent (198.18.9.0/24,
            SILENT's block, goes to the target's black hole as before).
        hosts: extra {name: address} entries for the client's /etc/hosts.
        keep: do not tear down at exit (for the command line's "up")."""
        self.tag = full_tag(tag)
        self.delay_ms = delay_ms
        self.open_ports = tuple(open_ports)
        self.filtered_ports = tuple(filtered_ports)
        self.drop_ttl_expired = drop_ttl_expired
        self.lan = lan or sweep
        self.sweep = sweep
        self.lan_hosts = tuple(lan_hosts)
        self.lan_delay_ms = lan_delay_ms
        self.keep = keep
        self.hosts = {"target.zd.test": self.TARGET, "lossy.zd.test": self.LOSSY,
                      "silent.zd.test": self.SILENT, "service.zd.test": self.SERVICE}
        if self.lan:
            self.hosts["lan.zd.test"] = self.lan_addresses()[0]
        self.hosts.update(hosts or {})
        self._procs = []
        self._prefixes = []
        self._temp_dirs = []
        self._is_up = False
        self._lock = threading.Lock()

    # ----- names and addresses -----

    def ns(self, role):
        """Namespace name of a role ("client", "r1", "r2", "target", "svc", "lan")."""
        if role not in ROLES:
            if role.startswith("zd%s-" % self.tag):
                return role
            raise ValueError("unknown role %r" % role)
        return "zd%s-%s" % (self.tag, role)

    @property
    def client_ns(self):
        return self.ns("client")

    def lan_addresses(self):
        """The LAN addresses that answer echoes."""
        return ["198.19.10.%d" % h for h in self.lan_hosts]

    def roles(self):
        return [r for r in ROLES if r != "lan" or self.lan]

    # ----- life cycle -----

    def __enter__(self):
        self.up()
        return self

    def __exit__(self, *exc):
        self.down()
        return False

    def up(self):
        remove_network(self.tag)
        if not self.keep:
            atexit.register(self.down)
            _install_signal_handlers()
        try:
            self._build()
        except BaseException:
            self.down()
            raise
        self._is_up = True
        return self

    def down(self):
        """Stops every process started here, ends the wineservers, removes the namespaces, the
        /etc/netns entries and the copied Wine prefixes. Idempotent."""
        with self._lock:
            for prefix in self._prefixes:
                if os.path.exists("/run/netns/" + self.client_ns):
                    _run(["ip", "netns", "exec", self.client_ns, "wineserver", "-k"],
                         check=False, env=self.wine_env(prefix), timeout=30)
            self._prefixes = []
            for proc in self._procs:
                _stop(proc)
            self._procs = []
            remove_network(self.tag)
            for d in self._temp_dirs:
                shutil.rmtree(d, ignore_errors=True)
            self._temp_dirs = []
            self._is_up = False

    def _build(self):
        for role in self.roles():
            _run(["ip", "netns", "add", self.ns(role)])
            self._write_etc(role)
            # Before any link exists, so that every link gets IPv6; no duplicate address
            # detection, which would keep a new address unusable for a second or two.
            self._sysctl(role, ["net.ipv6.conf.all.disable_ipv6=0",
                                "net.ipv6.conf.default.disable_ipv6=0",
                                "net.ipv6.conf.default.accept_dad=0"])
            _run(["ip", "-n", self.ns(role), "link", "set", "lo", "up"])

        self._link("client", "eth0", "198.18.1.2/24", "r1", "c0", "198.18.1.1/24")
        self._link("r1", "r2", "198.18.2.1/24", "r2", "r1", "198.18.2.2/24")
        self._link("r2", "t0", "198.18.3.1/24", "target", "eth0", "198.18.3.2/24")
        self._link("r2", "s0", "198.18.4.1/24", "svc", "eth0", "198.18.4.2/24")
        self._addr("target", self.LOSSY + "/24", "eth0")

        self._route("client", TEST_RANGE, "via", "198.18.1.1")
        self._route("r1", TEST_RANGE, "via", "198.18.2.2")
        self._route("r2", "198.18.1.0/24", "via", "198.18.2.1")
        self._route("r2", "198.18.9.0/24", "via", "198.18.3.2")
        self._route("target", TEST_RANGE, "via", "198.18.3.1")
        self._route("target", "blackhole", "198.18.9.0/24")
        self._route("svc", TEST_RANGE, "via", "198.18.4.1")

        for role, dev, address in (("client", "eth0", self.CLIENT6), ("r1", "c0", self.R1_6),
                                   ("r1", "r2", "fd00:18:2::1"), ("r2", "r1", self.R2_6),
                                   ("r2", "t0", "fd00:18:3::1"), ("target", "eth0", self.TARGET6),
                                   ("r2", "s0", "fd00:18:4::1"), ("svc", "eth0", self.SERVICE6)):
            self._addr(role, address + "/64", dev, "nodad")
        self._route("client", TEST_RANGE6, "via", self.R1_6)
        self._route("r1", TEST_RANGE6, "via", self.R2_6)
        self._route("r2", "fd00:18:1::/64", "via", "fd00:18:2::1")
        self._route("r2", "fd00:18:9::/64", "via", self.TARGET6)
        self._route("r2", "unreachable", "fd00:18:8::/64")
        self._route("target", TEST_RANGE6, "via", "fd00:18:3::1")
        self._route("target", "blackhole", "fd00:18:9::/64")
        self._route("svc", TEST_RANGE6, "via", "fd00:18:4::1")
        if self.lan:
            self._link("r2", "l0", "198.18.5.1/24", "lan", "eth0", "198.18.5.2/24")
            self._route("r2", self.LAN_NET, "via", "198.18.5.2")
            self._route("r2", "unreachable", self.LAN_UNREACHABLE + "/32")
            self._route("lan", TEST_RANGE, "via", "198.18.5.1")
            # Addresses of the LAN that nobody holds are dropped without a word; a connected
            # /24 would make r2 or lan fail neighbour resolution and send host unreachable.
            self._route("lan", "blackhole", self.LAN_NET)
            for a in self.lan_addresses():
                self._addr("lan", a + "/32", "lo")
        if self.sweep:
            self._route("r2", self.SWEEP_NET, "via", "198.18.5.2")
            self._route("lan", "blackhole", self.SWEEP_NET)
            for a in self.SWEEP_HOSTS:
                self._addr("lan", a + "/32", "lo")

        # No ICMP rate limits: probes of the tests come faster than the kernel's defaults allow.
        common = ["net.ipv4.icmp_ratelimit=0", "net.ipv4.icmp_msgs_per_sec=100000",
                  "net.ipv4.icmp_msgs_burst=100000", "net.ipv6.icmp.ratelimit=0"]
        for role in self.roles():
            extra = []
            if role in ("r1", "r2", "target", "lan"):
                extra += ["net.ipv4.ip_forward=1", "net.ipv6.conf.all.forwarding=1"]
            if role == "target" or (role == "lan" and self.lan_delay_ms is not None):
                extra.append("net.ipv4.icmp_echo_ignore_all=1")
            self._sysctl(role, common + extra)

        if self.filtered_ports:
            ports = ", ".join(str(p) for p in self.filtered_ports)
            self._nft("target", "table inet zdnet {\n chain input {\n"
                      "  type filter hook input priority 0; policy accept;\n"
                      "  tcp dport { %s } drop\n }\n}\n" % ports)
        if self.drop_ttl_expired:
            self._nft("r2", "table inet zdnet {\n chain output {\n"
                      "  type filter hook output priority 0; policy accept;\n"
                      "  icmp type time-exceeded drop\n"
                      "  icmpv6 type time-exceeded drop\n }\n}\n")

        self._start_helper("target", [os.path.join(HERE, "echo_responder.py"),
                                      "--delay-ms", str(self.delay_ms),
                                      "--every", self.LOSSY + "=2"])
        if self.open_ports:
            self._start_helper("target", [os.path.join(HERE, "tcp_listener.py")]
                               + [str(p) for p in self.open_ports])
        if self.lan and self.lan_delay_ms is not None:
            self._start_helper("lan", [os.path.join(HERE, "echo_responder.py"),
                                       "--delay-ms", str(self.lan_delay_ms)])

    def _link(self, role_a, if_a, addr_a, role_b, if_b, addr_b):
        # Both ends are made inside the namespaces: nothing appears in the caller's namespace.
        _run(["ip", "-n", self.ns(role_a), "link", "add", if_a, "type", "veth",
              "peer", "name", if_b, "netns", self.ns(role_b)])
        self._addr(role_a, addr_a, if_a)
        self._addr(role_b, addr_b, if_b)
        _run(["ip", "-n", self.ns(role_a), "link", "set", if_a, "up"])
        _run(["ip", "-n", self.ns(role_b), "link", "set", if_b, "up"])

    def _addr(self, role, cidr, dev, *flags):
        _run(["ip", "-n", self.ns(role), "addr", "add", cidr, "dev", dev] + list(flags))

    def _route(self, role, *route_args):
        _run(["ip", "-n", self.ns(role), "route", "add"] + list(route_args))

    def _sysctl(self, role, settings):
        _run(["ip", "netns", "exec", self.ns(role), "sysctl", "-q", "-w"] + settings)

    def _nft(self, role, ruleset):
        _run(["ip", "netns", "exec", self.ns(role), "nft", "-f", "-"], input=ruleset)

    def _write_etc(self, role):
        d = os.path.join("/etc/netns", self.ns(role))
        os.makedirs(d, exist_ok=True)
        # Name look-ups that the hosts file does not answer fail at once on the namespace's own
        # loopback instead of reaching for the machine's resolver.
        with open(os.path.join(d, "resolv.conf"), "w") as f:
            f.write("nameserver 127.0.0.1\noptions timeout:1 attempts:1\n")
        self._write_hosts(role)

    def _write_hosts(self, role):
        lines = ["127.0.0.1\tlocalhost", "127.0.1.1\t%s" % socket.gethostname()]
        if role == "client":
            lines += ["%s\t%s" % (addr, name) for name, addr in self.hosts.items()]
        # Rewritten in place: running processes see the bind-mounted file's new content.
        with open(os.path.join("/etc/netns", self.ns(role), "hosts"), "w") as f:
            f.write("\n".join(lines) + "\n")

    def start_name_server(self, role, late=None, delay_s=4.0, dead=(), timeout_s=8):
        """Starts tests/net/dns_server.py in a namespace (e.g. "svc") and makes it the client's
        only name server, waited for up to timeout_s per query: names of late ({name: address})
        are answered after delay_s, names in dead never; any other name not in the hosts file
        fails at once. Programs started in the client afterwards use it."""
        argv = [os.path.join(HERE, "dns_server.py"), "--delay", str(delay_s)]
        argv += ["--late=%s=%s" % pair for pair in (late or {}).items()]
        argv += ["--dead=%s" % name for name in dead]
        self._start_helper(role, argv)
        server = {"svc": self.SERVICE, "target": self.TARGET}[role]
        with open(os.path.join("/etc/netns", self.client_ns, "resolv.conf"), "w") as f:
            f.write("nameserver %s\noptions timeout:%d attempts:1\n" % (server, timeout_s))

    def add_host(self, name, address):
        """Maps a host name to an address in the client's /etc/hosts (also while running)."""
        self.hosts[name] = address
        self._write_hosts("client")

    # ----- processes -----

    def _argv(self, role, argv):
        return ["ip", "netns", "exec", self.ns(role)] + [str(a) for a in argv]

    def run_in(self, role, argv, timeout=60, check=False, **kw):
        """Runs a command in a namespace and waits; returns subprocess.CompletedProcess with
        text stdout/stderr captured (pass stdout=None etc. to change that)."""
        return _run(self._argv(role, argv), check=check, timeout=timeout, **kw)

    def run_in_client(self, argv, **kw):
        return self.run_in("client", argv, **kw)

    def start_in(self, role, argv, ready_line=None, ready_timeout=10, **kw):
        """Starts a command in a namespace and returns its subprocess.Popen; it is stopped at
        teardown (SIGTERM to its process group, then SIGKILL). With ready_line, stdout is a pipe
        and the call waits until the process prints a line containing that text."""
        if ready_line is not None:
            kw["stdout"] = subprocess.PIPE
            kw.setdefault("text", True)
        proc = subprocess.Popen(self._argv(role, argv), start_new_session=True, **kw)
        with self._lock:
            self._procs.append(proc)
        if ready_line is not None:
            _wait_line(proc, ready_line, ready_timeout)
        return proc

    def _start_helper(self, role, argv):
        # A network kept up by the command line must not hold its caller's output pipes open.
        err = subprocess.DEVNULL if self.keep else None
        return self.start_in(role, [sys.executable] + argv + ["--zd-net-tag=zd%s" % self.tag],
                             ready_line="ready", stdin=subprocess.DEVNULL, stderr=err)

    # ----- Wine -----

    def wine_prefix(self, source=None):
        """A private copy of the prepared Wine prefix (default $ZD_BUILD/wine, else the repo's
        build/wine), removed at teardown, its wineserver ended inside the client namespace.
        A prefix of its own keeps the wineserver (which does the ICMP and socket work) in the
        client namespace: a server already running for another prefix sits elsewhere."""
        if source is None:
            source = os.path.join(os.environ.get("ZD_BUILD") or os.path.join(REPO, "build"),
                                  "wine")
        if not os.path.isdir(source):
            raise RuntimeError("no prepared Wine prefix at %s (scripts/wine-prefix.sh)" % source)
        base = tempfile.mkdtemp(prefix="zd%s-wine-" % self.tag)
        prefix = os.path.join(base, "prefix")
        _run(["cp", "-a", source, prefix])
        unmanaged_windows(prefix)
        with self._lock:
            self._temp_dirs.append(base)
            self._prefixes.append(prefix)
        return prefix

    def wine_env(self, prefix, extra=None):
        """Environment for Wine with this prefix; DISPLAY etc. are kept from the caller."""
        env = dict(os.environ)
        env.update(WINEPREFIX=prefix, WINEDEBUG="-all", WINEDLLOVERRIDES="mscoree,mshtml=")
        env.update(extra or {})
        return env

    def wine(self, prefix, argv, timeout=120, **kw):
        """Runs `wine argv...` in the client namespace and waits (CompletedProcess)."""
        return self.run_in("client", ["wine"] + list(argv), timeout=timeout,
                           env=self.wine_env(prefix, kw.pop("env", None)), **kw)

    def start_wine(self, prefix, argv, **kw):
        """Starts `wine argv...` in the client namespace (Popen, stopped at teardown)."""
        return self.start_in("client", ["wine"] + list(argv),
                             env=self.wine_env(prefix, kw.pop("env", None)), **kw)

    def describe(self):
        return {"tag": self.tag, "namespaces": {r: self.ns(r) for r in self.roles()},
                "client": self.CLIENT, "r1": self.R1, "r2": self.R2, "target": self.TARGET,
                "lossy": self.LOSSY, "silent": self.SILENT, "service": self.SERVICE,
                "client6": self.CLIENT6, "target6": self.TARGET6, "silent6": self.SILENT6,
                "service6": self.SERVICE6,
                "open_ports": list(self.open_ports), "closed_port": self.CLOSED_PORT,
                "filtered_ports": list(self.filtered_ports), "delay_ms": self.delay_ms,
                "lan_answering": self.lan_addresses() if self.lan else [],
                "lan_unreachable": self.LAN_UNREACHABLE if self.lan else None,
                "sweep_answering": list(self.SWEEP_HOSTS) if self.sweep else [],
                "hosts": self.hosts}


def _wait_line(proc, text, timeout):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        ready, _, _ = select.select([proc.stdout], [], [], deadline - time.monotonic())
        if not ready:
            break
        line = proc.stdout.readline()
        if not line:
            break
        if text in line:
            return
    raise RuntimeError("%s did not report %r (exit %s)" % (proc.args, text, proc.poll()))


def _stop(proc):
    for pipe in (proc.stdin, proc.stdout, proc.stderr):
        if pipe is not None:
            pipe.close()
    if proc.poll() is not None:
        return
    try:
        os.killpg(proc.pid, signal.SIGTERM)
    except OSError:
        pass
    try:
        proc.wait(timeout=3)
    except subprocess.TimeoutExpired:
        try:
            os.killpg(proc.pid, signal.SIGKILL)
        except OSError:
            pass
        proc.wait(timeout=3)


_handlers_installed = False


def _install_signal_handlers():
    """SIGTERM and SIGHUP end the program through SystemExit, so that context managers and
    atexit tear the network down (SIGINT already raises KeyboardInterrupt)."""
    global _handlers_installed
    if _handlers_installed or threading.current_thread() is not threading.main_thread():
        return
    for sig in (signal.SIGTERM, signal.SIGHUP):
        if signal.getsignal(sig) in (signal.SIG_DFL, None):
            signal.signal(sig, lambda s, _f: sys.exit(128 + s))
    _handlers_installed = True


def main():
    parser = argparse.ArgumentParser(description="Test network of namespaces.")
    sub = parser.add_subparsers(dest="command", required=True)
    up = sub.add_parser("up", help="build the network and leave it running")
    up.add_argument("--tag")
    up.add_argument("--delay-ms", type=float, default=20)
    up.add_argument("--lan", action="store_true")
    up.add_argument("--sweep", action="store_true")
    up.add_argument("--lan-delay-ms", type=float)
    up.add_argument("--drop-ttl-expired", action="store_true")
    up.add_argument("--host", action="append", default=[], metavar="NAME=ADDR")
    down = sub.add_parser("down", help="remove the network")
    down.add_argument("--tag")
    ex = sub.add_parser("exec", help="run a command in a namespace of the network")
    ex.add_argument("--tag")
    ex.add_argument("role", choices=ROLES)
    ex.add_argument("argv", nargs=argparse.REMAINDER)
    args = parser.parse_args()

    if args.command == "up":
        hosts = dict(h.split("=", 1) for h in args.host)
        net = TestNet(args.tag, delay_ms=args.delay_ms, lan=args.lan, sweep=args.sweep,
                      lan_delay_ms=args.lan_delay_ms, drop_ttl_expired=args.drop_ttl_expired,
                      hosts=hosts, keep=True)
        net.up()
        print(json.dumps(net.describe(), indent=2))
    elif args.command == "down":
        remove_network(full_tag(args.tag))
    else:
        argv = args.argv[1:] if args.argv[:1] == ["--"] else args.argv
        name = "zd%s-%s" % (full_tag(args.tag), args.role)
        os.execvp("ip", ["ip", "netns", "exec", name] + (argv or ["bash"]))


if __name__ == "__main__":
    main()
