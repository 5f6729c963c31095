#!/usr/bin/env python3
"""Request framing on the wire, plain and over TLS: where a request ends is never in doubt. A
request the server cannot frame for certain (Transfer-Encoding of any kind, a body, no Host or two)
gets one 4xx answer and the connection closes, so that bytes hidden after it are never taken for
another request."""
import os
import re
import socket
import ssl
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import fixture  # noqa: E402

HOST = "ipdb.ziduruvoz.com"
GOOD = b"GET /ipdb?ip=8.8.8.8 HTTP/1.1\r\nHost: x\r\n\r\n"
# A request hidden behind a refused one: answering it would be the smuggling the refusal prevents.
SMUGGLED = b"GET /ipdb?ip=9.9.9.9 HTTP/1.1\r\nHost: x\r\n\r\n"
GET = b"GET /ipdb?ip=8.8.8.8 HTTP/1.1\r\n"

# name, bytes sent, statuses expected in order, whether the server then closes
CASES = [
    ("two pipelined requests", GOOD + GOOD, [200, 200], False),
    ("Content-Length 0 is no body", GET + b"Host: x\r\nContent-Length: 0\r\n\r\n" + GOOD, [200, 200], False),
    ("HTTP/1.0 without Host, closed after", b"GET /ipdb?ip=8.8.8.8 HTTP/1.0\r\n\r\n" + GOOD, [200], True),
    ("Connection: close", GET + b"Host: x\r\nConnection: close\r\n\r\n" + GOOD, [200], True),
    ("no Host", GET + b"\r\n" + SMUGGLED, [400], True),
    ("two Host fields", GET + b"Host: x\r\nHost: y\r\n\r\n" + SMUGGLED, [400], True),
    ("Host with a blank", GET + b"Host: x y\r\n\r\n" + SMUGGLED, [400], True),
    ("Transfer-Encoding chunked", GET + b"Host: x\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n" + SMUGGLED,
     [400], True),
    ("Transfer-Encoding gzip", GET + b"Host: x\r\nTransfer-Encoding: gzip\r\n\r\n" + SMUGGLED,
     [501], True),
    ("Transfer-Encoding chunked, gzip", GET + b"Host: x\r\nTransfer-Encoding: chunked, gzip\r\n\r\n" + SMUGGLED,
     [501], True),
    ("Transfer-Encoding xchunked",
     GET + b"Host: x\r\nTransfer-Encoding: xchunked\r\n\r\n" + SMUGGLED,
     [501], True),
    ("Transfer-Encoding beside Content-Length 0",
     GET + b"Host: x\r\nContent-Length: 0\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n" + SMUGGLED, [400], True),
    ("body announced and sent", b"POST /ipdb HTTP/1.1\r\nHost: x\r\nContent-Length: %d\r\n\r\n%s" %
     (len(SMUGGLED), SMUGGLED), [413], True),
    ("body announced, never sent", GET + b"Host: x\r\nContent-Length: 1000\r\n\r\n", [413], True),
    ("Content-Length not a number", GET + b"Host: x\r\nContent-Length: 4x\r\n\r\n" + SMUGGLED, [400], True),
    ("bare LF inside the head", GET + b"Host: x\nX-A: b\r\n\r\n" + SMUGGLED, [400], True),
    ("bare CR inside the head", GET + b"Host: x\rX-A: b\r\n\r\n" + SMUGGLED, [400], True),
    ("folded header line", GET + b"Host: x\r\nX-A: a\r\n b\r\n\r\n" + SMUGGLED, [400], True),
    ("blank before a colon", GET + b"Host: x\r\nTransfer-Encoding : chunked\r\n\r\n" + SMUGGLED, [400], True),
    ("4 KiB of tiny fields", GET + b"Host: x\r\n" + b"a:b\r\n" * 1000 + b"\r\n" + SMUGGLED, [431], True),
    # HTTP's edges.
    ("every line ending in a bare LF", b"GET /ipdb?ip=8.8.8.8 HTTP/1.1\nHost: x\n\n" + SMUGGLED,
     [400], True),
    ("absolute target", b"GET http://x/ipdb?ip=8.8.8.8 HTTP/1.1\r\nHost: x\r\n\r\n" + GOOD,
     [200, 200], False),
    ("target over 4 KiB",
     b"GET /ipdb?ip=8.8.8.8&p=" + b"a" * 5000 + b" HTTP/1.1\r\nHost: x\r\n\r\n",
     [414], True),
    ("HTTP/2.0", b"GET /ipdb?ip=8.8.8.8 HTTP/2.0\r\nHost: x\r\n\r\n" + SMUGGLED, [505], True),
    ("HTTP/1.2 served as 1.1", b"GET /ipdb?ip=8.8.8.8 HTTP/1.2\r\nHost: x\r\n\r\n" + GOOD,
     [200, 200], False),
    ("a method HTTP does not define",
     b"FOO /ipdb?ip=8.8.8.8 HTTP/1.1\r\nHost: x\r\n\r\n" + SMUGGLED,
     [501], True),
    ("fragment in the target", b"GET /ipdb?ip=8.8.8.8#a HTTP/1.1\r\nHost: x\r\n\r\n" + SMUGGLED,
     [400], True),
    ("target without a leading slash",
     b"GET ipdb?ip=8.8.8.8 HTTP/1.1\r\nHost: x\r\n\r\n" + SMUGGLED,
     [400], True),
    ("Host [::1", GET + b"Host: [::1\r\n\r\n" + SMUGGLED, [400], True),
    ("Host a:b:c", GET + b"Host: a:b:c\r\n\r\n" + SMUGGLED, [400], True),
    ("Content-Length 0, 0", GET + b"Host: x\r\nContent-Length: 0, 0\r\n\r\n" + GOOD,
     [200, 200], False),
    ("Content-Length 0 twice",
     GET + b"Host: x\r\nContent-Length: 0\r\nContent-Length: 0\r\n\r\n" + GOOD,
     [200, 200], False),
    ("Content-Length 0 and 5",
     GET + b"Host: x\r\nContent-Length: 0\r\nContent-Length: 5\r\n\r\nGET /" + SMUGGLED,
     [400], True),
]


# The client's end of input comes with its requests (a shutdown right after sending, as
# `printf ... | nc -N` does): every request answered, then the connection closed at once, not at
# the read time-out. name, bytes sent, statuses expected.
FIN_CASES = [
    ("one request", GOOD, [200]),
    ("two pipelined requests", GOOD + GOOD, [200, 200]),
    ("HTTP/1.0 request", b"GET /ipdb?ip=8.8.8.8 HTTP/1.0\r\n\r\n", [200]),
    ("half a request", GET + b"Host: x\r\n", []),
    ("a refused request", GET + b"\r\n", [400]),
]


def responses(data):
    """Splits what came back into (status, body) pairs by Content-Length. An answer without a
    Date header counts as status -2."""
    out = []
    while data:
        head, sep, rest = data.partition(b"\r\n\r\n")
        if not sep:
            out.append((-1, data))
            break
        lines = head.split(b"\r\n")
        status = int(lines[0].split()[1])
        date = rb"date: \w{3}, \d\d \w{3} \d{4} \d\d:\d\d:\d\d gmt"
        if not any(re.fullmatch(date, l.lower(), re.ASCII) for l in lines):
            status = -2
        length = next(int(l.split(b":")[1]) for l in lines if l.lower().startswith(b"content-length:"))
        out.append((status, rest[:length]))
        data = rest[length:]
    return out


def exchange(port, data, tls_context, expect_close):
    s = socket.create_connection(("127.0.0.1", port), timeout=3)
    if tls_context:
        s = tls_context.wrap_socket(s, server_hostname=HOST)
    s.sendall(data)
    # A connection that stays open is read until it has been quiet for a moment.
    s.settimeout(3 if expect_close else 0.5)
    got, closed = b"", False
    try:
        while True:
            chunk = s.recv(65536)
            if not chunk:
                closed = True
                break
            got += chunk
    except (socket.timeout, TimeoutError):
        pass
    except (ConnectionResetError, ssl.SSLError):
        closed = True
    s.close()
    return got, closed


def main():
    check = fixture.Checks()

    with tempfile.TemporaryDirectory(prefix="zdgeo-framing-") as folder:
        db = fixture.build(folder, os.environ["ZDGEO_BUILD"])
        cert, key = fixture.self_signed(folder)
        proc, port = fixture.start_server(os.environ["ZDGEO_SERVER"], db, "--tls-port", "0", "--cert", cert,
                                          "--key", key)
        context = ssl.create_default_context(cafile=cert)
        try:
            for transport, tls_port, tls_context in (("plain", port, None), ("TLS", proc.tls_port, context)):
                for name, data, statuses, closes in CASES:
                    t0 = time.monotonic()
                    got, closed = exchange(tls_port, data, tls_context, closes)
                    elapsed = time.monotonic() - t0
                    seen = [status for status, _ in responses(got)]
                    check(seen == statuses and closed == closes and (not closes or elapsed < 2.5),
                          f"{transport}, {name}: {seen}, {'closed' if closed else 'open'} after {elapsed:.1f} s")
            for name, data, statuses in FIN_CASES:
                s = socket.create_connection(("127.0.0.1", port), timeout=3)
                # Corked, the bytes and the FIN leave in one segment: the server finds both at once.
                s.setsockopt(socket.IPPROTO_TCP, socket.TCP_CORK, 1)
                t0 = time.monotonic()
                s.sendall(data)
                s.shutdown(socket.SHUT_WR)
                got, closed = b"", False
                try:
                    while chunk := s.recv(65536):
                        got += chunk
                    closed = True
                except (socket.timeout, TimeoutError):
                    pass
                except ConnectionResetError:
                    closed = True
                elapsed = time.monotonic() - t0
                s.close()
                seen = [status for status, _ in responses(got)]
                check(seen == statuses and closed and elapsed < 0.5,
                      f"plain, {name} and end of input: {seen}, "
                      f"{'closed' if closed else 'open'} after {elapsed * 1000:.0f} ms")
        finally:
            check(fixture.stop_server(proc) == 0, "server left cleanly")
    return check.exit_code()


if __name__ == "__main__":
    sys.exit(main())
