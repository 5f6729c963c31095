#!/usr/bin/env python3
"""The server's own TLS port: TLS 1.2 and 1.3 give byte for byte the plain port's answers on
kept-alive connections; older versions and ciphers without forward secrecy or without
authenticated encryption are refused by the server in the handshake."""
import os
import re
import socket
import ssl
import sys
import tempfile
import warnings

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import fixture  # noqa: E402

HOST = "ipdb.ziduruvoz.com"
REQUESTS = [("GET", "/ipdb?ip=" + a) for a in fixture.EXPECTED] + [
    ("HEAD", "/ipdb?ip=1.0.1.1"), ("POST", "/ipdb?ip=1.0.1.1"), ("GET", "/nothing"), ("GET", "/ipdb?ip=1.2.3"),
    ("GET", "/healthz")]


def read_response(f, method):
    """One response from a file over the socket: (status line and headers, body)."""
    head = b""
    while not head.endswith(b"\r\n\r\n"):
        line = f.readline()
        if not line:
            raise ConnectionError("closed mid-response")
        head += line
    length = next(int(l.split(b":")[1]) for l in head.split(b"\r\n") if l.lower().startswith(b"content-length:"))
    # The Date header changes by the second: compared as present, not by value.
    date = rb"\r\nDate: [A-Z][a-z]{2}, \d\d [A-Z][a-z]{2} \d{4} \d\d:\d\d:\d\d GMT\r\n"
    head = re.sub(date, b"\r\nDate: -\r\n", head)
    return head, (b"" if method == "HEAD" else f.read(length))


def all_answers(sock):
    """Every request of REQUESTS on this one connection, pipelined in two halves."""
    f = sock.makefile("rb")
    got = []
    for part in (REQUESTS[:len(REQUESTS) // 2], REQUESTS[len(REQUESTS) // 2:]):
        sock.sendall(b"".join(f"{m} {p} HTTP/1.1\r\nHost: {HOST}\r\n\r\n".encode() for m, p in part))
        got += [read_response(f, m) for m, _ in part]
    return got


def main():
    check = fixture.Checks()

    with tempfile.TemporaryDirectory(prefix="zdgeo-tls-") as folder:
        db = fixture.build(folder, os.environ["ZDGEO_BUILD"])
        cert, key = fixture.self_signed(folder)
        proc, port = fixture.start_server(os.environ["ZDGEO_SERVER"], db, "--tls-port", "0", "--cert", cert,
                                          "--key", key)
        try:
            plain = all_answers(socket.create_connection(("127.0.0.1", port), timeout=3))
            check([h.split(b"\r\n")[0] for h, _ in plain[-5:]] ==
                  [b"HTTP/1.1 200 OK", b"HTTP/1.1 405 Method Not Allowed", b"HTTP/1.1 404 Not Found",
                   b"HTTP/1.1 400 Bad Request", b"HTTP/1.1 200 OK"], "plain port: the usual statuses")
            check(all(b"\r\nDate: -\r\n" in h for h, _ in plain), "plain port: a Date header on every answer")
            for version in (ssl.TLSVersion.TLSv1_2, ssl.TLSVersion.TLSv1_3):
                context = ssl.create_default_context(cafile=cert)
                context.minimum_version = context.maximum_version = version
                with context.wrap_socket(socket.create_connection(("127.0.0.1", proc.tls_port), timeout=3),
                                         server_hostname=HOST) as s:
                    negotiated, cipher = s.version(), s.cipher()[0]
                    secure = all_answers(s)
                forward_aead = version == ssl.TLSVersion.TLSv1_3 or (cipher.startswith("ECDHE-") and
                                                                    ("GCM" in cipher or "CHACHA20" in cipher))
                check(negotiated == version.name.replace("v1_", "v1.") and forward_aead,
                      f"{version.name}: negotiated {negotiated} {cipher}")
                check(secure == plain, f"{version.name}: {len(secure)} answers on one connection, same bytes as plain")

            # Each refusal must come from the server: an alert, not the client giving up by itself.
            warnings.filterwarnings("ignore", "ssl.TLSVersion.TLSv1_1", DeprecationWarning)
            refusals = [("TLS 1.1", ssl.TLSVersion.TLSv1_1, "DEFAULT:@SECLEVEL=0"),
                        ("TLS 1.2 with RSA key exchange", ssl.TLSVersion.TLSv1_2,
                         "AES128-GCM-SHA256:AES256-GCM-SHA384"),
                        ("TLS 1.2 with CBC ciphers", ssl.TLSVersion.TLSv1_2,
                         "ECDHE-RSA-AES128-SHA:ECDHE-RSA-AES256-SHA384")]
            for name, version, ciphers in refusals:
                context = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
                context.check_hostname = False
                context.verify_mode = ssl.CERT_NONE
                context.set_ciphers(ciphers)
                context.minimum_version = context.maximum_version = version
                reason = "handshake completed"
                try:
                    with context.wrap_socket(socket.create_connection(("127.0.0.1", proc.tls_port), timeout=3),
                                             server_hostname=HOST):
                        pass
                except ssl.SSLError as e:
                    reason = e.reason or str(e)
                check("ALERT" in reason, f"{name} refused by the server: {reason}")
        finally:
            check(fixture.stop_server(proc) == 0, "server left cleanly")
    return check.exit_code()


if __name__ == "__main__":
    sys.exit(main())
