#!/usr/bin/env python3
"""Memory per connection stays bounded in every shape a client can hold a connection in: idle,
kept alive after an answer (plain and TLS), a TLS handshake left half-way, a header sent in part,
a thousand tiny fields, a body announced and withheld, pipelined requests from a client that never
reads. The server's memory grows by a few KiB per plain connection at most (tens for TLS), its
kernel socket buffers stay small, and the memory goes back once the connections have closed."""
import os
import resource
import socket
import ssl
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import fixture  # noqa: E402

HOST = "ipdb.ziduruvoz.com"
PER_SHAPE = 800
TLS_CONNECTIONS = 400
NEVER_READING = 100
REQUEST = f"GET /ipdb?ip=8.8.8.8 HTTP/1.1\r\nHost: {HOST}\r\n\r\n".encode()
PLAIN_KIB_PER_CONNECTION = 6  # a kept part of a head is at most 4 KiB
TLS_KIB_PER_CONNECTION = 32
TLS_HANDSHAKE_KIB_PER_CONNECTION = 64  # OpenSSL's state for a handshake under way
SOCKET_BUFFER_LIMIT = 64 * 1024  # kernel default for a socket that is never read: megabytes


def answered(s):
    s.sendall(REQUEST)
    return s.recv(4096).startswith(b"HTTP/1.1 200")


def never_reading(port):
    s = socket.create_connection(("127.0.0.1", port), timeout=3)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    s.setblocking(False)
    sent = 0
    # Pipelined requests until the server stops taking them: its answers have filled the buffers.
    for _ in range(400):
        try:
            sent += s.send(REQUEST * 50)
        except BlockingIOError:
            time.sleep(0.002)
            try:
                sent += s.send(REQUEST * 50)
            except BlockingIOError:
                break
    return s


def anon(pid):
    return fixture.rss_kib(pid, "RssAnon")


def client_hello():
    """The first flight of a real TLS client, made in memory."""
    context = ssl.create_default_context()
    context.check_hostname = False
    context.verify_mode = ssl.CERT_NONE
    incoming, outgoing = ssl.MemoryBIO(), ssl.MemoryBIO()
    try:
        context.wrap_bio(incoming, outgoing, server_hostname=HOST).do_handshake()
    except ssl.SSLWantReadError:
        pass
    return outgoing.read()


def server_socket_memory(port):
    """skmem of the server's established sockets: [(send buffer size, bytes queued to send)]."""
    out = subprocess.run(["ss", "-tmnH", "state", "established", f"( sport = :{port} )"], capture_output=True,
                         text=True).stdout
    found = []
    for part in out.split("skmem:(")[1:]:
        fields = dict((f.rstrip("0123456789"), int(f[len(f.rstrip("0123456789")):]))
                      for f in part.split(")")[0].split(","))
        found.append((fields["tb"], fields["w"]))
    return found


def main():
    check = fixture.Checks()

    want = 2 * (5 * PER_SHAPE + 2 * TLS_CONNECTIONS + NEVER_READING) + 200
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if soft < want:
        resource.setrlimit(resource.RLIMIT_NOFILE, (min(want, hard) if hard != resource.RLIM_INFINITY else want, hard))
    with tempfile.TemporaryDirectory(prefix="zdgeo-memory-") as folder:
        db = fixture.build(folder, os.environ["ZDGEO_BUILD"])
        cert, key = fixture.self_signed(folder)
        proc, port = fixture.start_server(os.environ["ZDGEO_SERVER"], db, "--tls-port", "0", "--cert", cert,
                                          "--key", key)
        context = ssl.create_default_context(cafile=cert)

        def plain():
            return socket.create_connection(("127.0.0.1", port), timeout=3)

        def tls():
            return context.wrap_socket(socket.create_connection(("127.0.0.1", proc.tls_port), timeout=3),
                                       server_hostname=HOST)

        def sent(data, port=port):
            s = socket.create_connection(("127.0.0.1", port), timeout=3)
            s.sendall(data)
            return s

        def kept_alive(make):
            s = make()
            if not answered(s):
                raise RuntimeError("no answer")
            return s

        shapes = [
            ("idle, nothing sent", PER_SHAPE, plain, PLAIN_KIB_PER_CONNECTION),
            ("idle after an answer", PER_SHAPE, lambda: kept_alive(plain), PLAIN_KIB_PER_CONNECTION),
            ("TLS, idle after an answer", TLS_CONNECTIONS, lambda: kept_alive(tls), TLS_KIB_PER_CONNECTION),
            ("TLS, handshake left half-way", TLS_CONNECTIONS, lambda: sent(client_hello(), proc.tls_port),
             TLS_HANDSHAKE_KIB_PER_CONNECTION),
            ("half a header", PER_SHAPE, lambda: sent(b"GET /ipdb?ip=1.0.1.1 HTTP/1.1\r\nX-Pad: " + b"p" * 3500),
             PLAIN_KIB_PER_CONNECTION),
            ("4000 bytes of tiny fields, unfinished", PER_SHAPE,
             lambda: sent(b"GET /ipdb?ip=1.0.1.1 HTTP/1.1\r\n" + b"a:b\r\n" * 800), PLAIN_KIB_PER_CONNECTION),
            ("tiny fields and a withheld body", PER_SHAPE,
             lambda: sent(b"GET /ipdb?ip=1.0.1.1 HTTP/1.1\r\nHost: x\r\n" + b"a:b\r\n" * 600 +
                          b"Content-Length: 100000\r\n\r\n"), PLAIN_KIB_PER_CONNECTION),
            ("never reading, pipelined requests", NEVER_READING, lambda: never_reading(port), PLAIN_KIB_PER_CONNECTION),
        ]
        held = []
        try:
            # One exchange on each port first, so that what the first ones allocate once is not
            # counted against the connections.
            for make in (plain, tls):
                with kept_alive(make):
                    pass
            time.sleep(0.3)
            start = anon(proc.pid)
            for name, count, make, limit in shapes:
                before = anon(proc.pid)
                held += [make() for _ in range(count)]
                time.sleep(0.3)
                grown = anon(proc.pid) - before
                check(grown / count <= limit, f"{name}: {count} connections, {grown / count:.2f} KiB each "
                                              f"(at most {limit})")
            total = anon(proc.pid)
            check(total - start < 60 * 1024, f"all {len(held)} connections: allocated memory {start // 1024} -> "
                                             f"{total // 1024} MiB")
            buffers = server_socket_memory(port)
            biggest = max(tb for tb, _ in buffers)
            queued = max(w for _, w in buffers)
            check(len(buffers) >= NEVER_READING and biggest <= SOCKET_BUFFER_LIMIT and queued <= SOCKET_BUFFER_LIMIT,
                  f"kernel send buffers of {len(buffers)} server sockets: at most {biggest} bytes, "
                  f"{queued} queued")
            fresh = plain()
            t0 = time.monotonic()
            check(answered(fresh) and time.monotonic() - t0 < 1, "a new client is answered at once meanwhile")
            fresh.close()
        finally:
            for s in held:
                s.close()
        # The server notices the closes at once; free heap goes back at its once-a-second sweep.
        t0 = time.monotonic()
        while (after := anon(proc.pid)) - start >= 4 * 1024 and time.monotonic() - t0 < 6:
            time.sleep(0.2)
        check(after - start < 4 * 1024, f"all closed: allocated memory {after // 1024} MiB after "
                                        f"{time.monotonic() - t0:.1f} s (at the start {start // 1024} MiB)")
        check(fixture.stop_server(proc) == 0, "server left cleanly")
    return check.exit_code()


if __name__ == "__main__":
    sys.exit(main())
