#!/usr/bin/env python3
"""The geolocation server under hostile and heavy traffic on loopback: malformed and oversized
requests, thousands of idle connections, a client that never reads. After each, the server must
still be up and answer others at once, with its memory bounded; answers from a fixture table
built by the real merge tool must be right."""
import http.client
import json
import os
import random
import resource
import socket
import ssl
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import fixture  # noqa: E402

SERVER = os.environ["ZDGEO_SERVER"]
BUILD = os.environ["ZDGEO_BUILD"]
READ_TIMEOUT = 4
RSS_LIMIT_KIB = 100 * 1024
IDLE_CONNECTIONS = 5000

check = fixture.Checks()


def request(port, path, method="GET", timeout=3):
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=timeout)
    try:
        conn.request(method, path)
        r = conn.getresponse()
        return r.status, dict(r.getheaders()), r.read()
    finally:
        conn.close()


def raw_exchange(port, data, timeout=5):
    """Sends data (ignoring a reset part-way) and returns what comes back until the server closes."""
    s = socket.create_connection(("127.0.0.1", port), timeout=timeout)
    try:
        try:
            s.sendall(data)
        except (BrokenPipeError, ConnectionResetError):
            pass
        got = b""
        try:
            while True:
                chunk = s.recv(65536)
                if not chunk:
                    break
                got += chunk
        except (ConnectionResetError, socket.timeout):
            pass
        return got
    finally:
        s.close()


def healthy(proc, port, what):
    t0 = time.monotonic()
    try:
        status, _, body = request(port, "/ipdb?ip=8.8.8.8", timeout=2)
        ok = status == 200 and json.loads(body)["asn"] == "15169"
    except OSError as e:
        ok = False
        print("      ", e)
    check(ok and proc.poll() is None and time.monotonic() - t0 < 1.0,
          f"after {what}: server up and answering within 1 s")
    rss = fixture.rss_kib(proc.pid)
    check(rss < RSS_LIMIT_KIB, f"after {what}: RSS {rss // 1024} MiB below {RSS_LIMIT_KIB // 1024} MiB")


def test_answers(port):
    for address, fields in fixture.EXPECTED.items():
        status, headers, body = request(port, "/ipdb?ip=" + address)
        reply = json.loads(body)
        check(status == 200 and list(reply) == list(fixture.KEYS) and tuple(reply.values()) == fields,
              f"answer for {address}: {body.decode()}")
        check(b"\\" not in body and body.count(b'"') == 24, f"{address}: no quote or backslash inside values")
        check(headers.get("Content-Type", "").startswith("application/json"), f"{address}: JSON content type")
    status, headers, body = request(port, "/ipdb?ip=1.0.1.1", method="HEAD")
    _, _, get_body = request(port, "/ipdb?ip=1.0.1.1")
    check(status == 200 and body == b"" and int(headers["Content-Length"]) == len(get_body),
          "HEAD: GET's Content-Length, no body")
    for path, method, expected in (("/ipdb?ip=1.2.3", "GET", 400), ("/ipdb", "GET", 400),
                                   ("/ipdb?ip=2001:db8::1::2", "GET", 400),
                                   # the fixture table has no IPv6 rows
                                   ("/ipdb?ip=2001:db8::1", "GET", 503), ("/nothing", "GET", 404),
                                   ("/ipdb?ip=1.2.3.4", "POST", 405), ("/healthz", "GET", 200)):
        status, _, body = request(port, path, method)
        check(status == expected and body.startswith(b"{"), f"{method} {path} -> {status}")
    # One connection carrying answers of every kind: no header of one answer may linger into the
    # next (the server reuses its response object per connection).
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=3)
    seen = []
    for method, path in (("GET", "/ipdb?ip=1.0.1.1"), ("DELETE", "/ipdb?ip=1.0.1.1"), ("HEAD", "/ipdb?ip=8.8.8.8"),
                         ("GET", "/nothing"), ("GET", "/ipdb?ip=9.9.9.9"), ("GET", "/healthz")):
        conn.request(method, path)
        r = conn.getresponse()
        body = r.read()
        seen.append((r.status, r.getheader("Allow"), r.getheader("Cache-Control") is not None,
                     int(r.getheader("Content-Length")), len(body)))
    conn.close()
    expected_kinds = [(200, None, True), (405, "GET, HEAD", False), (200, None, True), (404, None, False),
                      (200, None, True), (200, None, False)]
    check([x[:3] for x in seen] == expected_kinds, f"headers per answer on one connection: {seen}")
    check(all(length == size for _, _, _, length, size in seen if size) and seen[2][4] == 0 and seen[2][3] > 0,
          "Content-Length matches every body; HEAD sends none")

    # Keep-alive and pipelining: three requests in one write on one connection.
    pipelined = b"".join(b"GET /ipdb?ip=%s HTTP/1.1\r\nHost: x\r\n\r\n" % a.encode()
                         for a in ("1.0.1.1", "8.8.8.8", "9.9.9.9"))
    s = socket.create_connection(("127.0.0.1", port), timeout=3)
    s.sendall(pipelined)
    got = b""
    while got.count(b"HTTP/1.1 200") < 3 or not got.endswith(b"}"):
        chunk = s.recv(65536)
        if not chunk:
            break
        got += chunk
    s.sendall(b"GET /ipdb?ip=203.198.7.66 HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
    tail = b""
    while True:
        chunk = s.recv(65536)
        if not chunk:
            break
        tail += chunk
    s.close()
    check(got.count(b"HTTP/1.1 200") == 3 and b"\xe7\xa6\x8f\xe5\xb7\x9e" in got and b"Quad9" in got,
          "three pipelined requests answered in order on one connection")
    check(tail.startswith(b"HTTP/1.1 200") and b"Connection: close" in tail and b"4760" in tail,
          "fourth request on the same connection, then closed as asked")


def test_garbage(proc, port):
    rng = random.Random(1212)
    answers = set()
    for _ in range(200):
        junk = bytes(rng.randrange(256) for _ in range(rng.randrange(1, 2000)))
        got = raw_exchange(port, junk + b"\r\n\r\n", timeout=READ_TIMEOUT + 3)
        answers.add(got.split(b"\r\n", 1)[0])
    check(answers <= {b"HTTP/1.1 400 Bad Request", b""}, f"random bytes: only 400s or silent closes {answers}")
    healthy(proc, port, "200 connections of random bytes")


def test_oversized(proc, port):
    big_header = b"GET /ipdb?ip=1.0.1.1 HTTP/1.1\r\nHost: x\r\nX-Big: " + b"a" * (1 << 20) + b"\r\n\r\n"
    got = raw_exchange(port, big_header)
    check(got.startswith(b"HTTP/1.1 431"), f"1 MB header: 431 then closed ({got[:30]!r})")
    endless_line = b"GET /ipdb?ip=" + b"1" * (1 << 20)
    got = raw_exchange(port, endless_line)
    check(got.startswith(b"HTTP/1.1 4"), f"1 MB request line without end: refused ({got[:30]!r})")
    body = b"POST /ipdb HTTP/1.1\r\nHost: x\r\nContent-Length: 10000000\r\n\r\n" + b"x" * 100000
    got = raw_exchange(port, body)
    check(got.startswith(b"HTTP/1.1 413"), f"10 MB body announced: 413 ({got[:30]!r})")
    # A request line that never ends and never grows: dropped at the read time-out.
    s = socket.create_connection(("127.0.0.1", port), timeout=READ_TIMEOUT + 5)
    s.sendall(b"GET /ipdb?ip=1.0.1.1 HTTP/1.1")
    t0 = time.monotonic()
    try:
        closed = s.recv(100) == b""
    except ConnectionResetError:
        closed = True
    s.close()
    elapsed = time.monotonic() - t0
    check(closed and elapsed < READ_TIMEOUT + 2, f"unfinished request closed after {elapsed:.1f} s")
    healthy(proc, port, "oversized and unfinished requests")


def test_idle_connections(proc, port):
    rss_before = fixture.rss_kib(proc.pid)
    idle = []
    t0 = time.monotonic()
    for i in range(IDLE_CONNECTIONS):
        s = socket.socket()
        s.settimeout(5)
        s.connect(("127.0.0.1", port))
        if i % 2:
            # Half of them stuck inside a request with a long header: the worst a connection can hold.
            s.sendall(b"GET /ipdb?ip=1.0.1.1 HTTP/1.1\r\nX-Pad: " + b"p" * 3500)
        idle.append(s)
    opened = time.monotonic() - t0
    check(opened < READ_TIMEOUT - 1, f"{IDLE_CONNECTIONS} connections opened in {opened:.1f} s")
    healthy(proc, port, f"{IDLE_CONNECTIONS} idle connections held open")
    grown = fixture.rss_kib(proc.pid) - rss_before
    check(grown < 40 * 1024, f"{IDLE_CONNECTIONS} idle connections cost {grown // 1024} MiB")
    # The server lets them go by itself once the read time-out has passed.
    time.sleep(READ_TIMEOUT + 1)
    closed = 0
    for s in idle[:200]:
        try:
            s.settimeout(2)
            closed += s.recv(10) == b""
        except (ConnectionResetError, socket.timeout):
            closed += 1
    for s in idle:
        s.close()
    check(closed == 200, f"idle connections closed by the server after its time-out ({closed}/200)")
    healthy(proc, port, "idle connections released")


def test_slow_reader(proc, port):
    # Thousands of pipelined requests from a client that never reads: the server must stop at
    # a full socket buffer instead of queueing answers in memory.
    slow = socket.create_connection(("127.0.0.1", port), timeout=5)
    slow.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    one = b"GET /ipdb?ip=1.0.1.1 HTTP/1.1\r\nHost: x\r\n\r\n"
    sent = 0
    slow.setblocking(False)
    deadline = time.monotonic() + 3
    while time.monotonic() < deadline and sent < 20000:
        try:
            slow.send(one * 100)
            sent += 100
        except BlockingIOError:
            time.sleep(0.01)
    check(sent >= 1000, f"slow reader pushed {sent} requests before the server stopped reading")
    healthy(proc, port, "a client that never reads")
    slow.close()


def is_closed(s, wait=0.5):
    """True when the server has closed the connection (nothing more to read)."""
    s.settimeout(wait)
    try:
        return s.recv(100) == b""
    except (ConnectionResetError, BrokenPipeError):
        return True
    except (socket.timeout, TimeoutError):
        return False


def ask(s, path="/ipdb?ip=8.8.8.8"):
    """One keep-alive request on an open socket; its status, or None when the connection failed."""
    try:
        s.settimeout(3)
        s.sendall(f"GET {path} HTTP/1.1\r\nHost: x\r\n\r\n".encode())
        got = b""
        while b"\r\n\r\n" not in got:
            chunk = s.recv(4096)
            if not chunk:
                return None
            got += chunk
        head, _, body = got.partition(b"\r\n\r\n")
        length = int(next(l.split(b":")[1] for l in head.split(b"\r\n") if l.lower().startswith(b"content-length")))
        while len(body) < length:
            body += s.recv(4096)
        return int(head.split()[1])
    except OSError:
        return None


def test_connection_cap(server_db):
    """At --max-connections a newcomer is taken by evicting a connection that does nothing: first
    one that never sent a byte (oldest first), then the longest idle between requests. One in the
    middle of a request is never evicted; when every connection is, the newcomer is closed."""
    cap = 20
    proc, port = fixture.start_server(SERVER, server_db, "--max-connections", str(cap), "--threads", "1")
    try:
        connect = lambda: socket.create_connection(("127.0.0.1", port), timeout=3)  # noqa: E731
        halfway = [connect() for _ in range(cap // 2)]
        for s in halfway:
            s.sendall(b"GET /ipdb?ip=8.8.8.8 HTTP/1.1\r\nHost: x\r\n")
        silent = [connect() for _ in range(cap // 2)]
        time.sleep(0.3)
        # Each newcomer asks and then stays open, idle: the first ones take the silent ones'
        # places, the later ones those of the first newcomers.
        newcomers = []
        for _ in range(cap):
            s = connect()
            newcomers.append((s, ask(s)))
            time.sleep(0.02)
        answered = sum(status == 200 for _, status in newcomers)
        check(answered == cap, f"at the cap of {cap}: {answered}/{cap} newcomers answered")
        check(all(is_closed(s) for s in silent), "the connections that never sent a byte were evicted first")
        first, later = newcomers[:cap // 2], newcomers[cap // 2:]
        check(all(is_closed(s) for s, _ in first) and not any(is_closed(s, 0.1) for s, _ in later),
              "then the longest idle kept-alive ones, the most recent kept")
        finished = 0
        for s in halfway:
            try:
                s.sendall(b"\r\n")
                got = s.recv(100)
            except OSError:
                got = b""
            finished += got.startswith(b"HTTP/1.1 200")
        check(finished == len(halfway), f"requests under way were never evicted ({finished}/{len(halfway)} answered)")
        for s in silent + halfway + [s for s, _ in newcomers]:
            s.close()
        time.sleep(0.3)
        # Every connection in the middle of a request: nothing may be evicted, the newcomer waits
        # nowhere and is closed.
        busy = [connect() for _ in range(cap)]
        for s in busy:
            s.sendall(b"GET /ipdb?ip=8.8.8.8 HTTP/1.1\r\n")
        time.sleep(0.3)
        extra = connect()
        check(ask(extra) is None, f"with {cap} requests under way a newcomer is closed")
        extra.close()
        check(all(not is_closed(s, 0.05) for s in busy), "and those requests are still under way")
        for s in busy[:5]:
            s.close()
        time.sleep(0.2)
        status, _, _ = request(port, "/ipdb?ip=8.8.8.8")
        check(status == 200, "served again once some connections have gone")
        for s in busy[5:]:
            s.close()
    finally:
        fixture.stop_server(proc)


def test_connection_cap_tls(server_db, folder):
    """The TLS port at the cap: connections that never sent a byte and ones idle after their
    handshake make room for newcomers, which complete their handshakes and are answered."""
    cap = 20
    cert, key = fixture.self_signed(folder)
    proc, _ = fixture.start_server(SERVER, server_db, "--max-connections", str(cap), "--threads", "1",
                                   "--tls-port", "0", "--cert", cert, "--key", key)
    context = ssl.create_default_context(cafile=cert)

    def handshake():
        raw = socket.create_connection(("127.0.0.1", proc.tls_port), timeout=3)
        return context.wrap_socket(raw, server_hostname="ipdb.ziduruvoz.com")

    try:
        held = [socket.create_connection(("127.0.0.1", proc.tls_port), timeout=3) for _ in range(cap // 2)]
        held += [handshake() for _ in range(cap // 2)]
        time.sleep(0.3)
        answered = 0
        for _ in range(cap):
            try:
                s = handshake()
                answered += ask(s) == 200
                s.close()
                # Another takes its place and stays, so that the next newcomer finds the server full.
                s = handshake()
                held.append(s)
            except OSError:
                pass
        check(answered == cap, f"TLS at the cap of {cap}: {answered}/{cap} newcomers handshaken and answered")
        for s in held:
            s.close()
    finally:
        fixture.stop_server(proc)


def main():
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    want = IDLE_CONNECTIONS + 200
    if hard < want:
        resource.setrlimit(resource.RLIMIT_NOFILE, (want, want))
    elif soft < want:
        resource.setrlimit(resource.RLIMIT_NOFILE, (want, hard))
    with tempfile.TemporaryDirectory(prefix="zdgeo-") as folder:
        db = fixture.build(folder, BUILD)
        # The server inherits the raised limit and lifts its own soft limit to the hard one.
        proc, port = fixture.start_server(SERVER, db, "--read-timeout", str(READ_TIMEOUT),
                                          "--max-connections", str(IDLE_CONNECTIONS + 100))
        try:
            test_answers(port)
            test_garbage(proc, port)
            test_oversized(proc, port)
            test_idle_connections(proc, port)
            test_slow_reader(proc, port)
        finally:
            code = fixture.stop_server(proc)
        check(code == 0, f"server left cleanly on SIGTERM (exit code {code})")
        test_connection_cap(db)
        test_connection_cap_tls(db, folder)
    return check.exit_code()


if __name__ == "__main__":
    sys.exit(main())
