#!/usr/bin/env python3
"""New table files under load: clients ask without pause, over kept-alive plain and TLS connections
and over a new connection per request, while the table file is replaced (written aside, renamed
over) and the server signalled, several times. Every answer must be whole and come from one table
or the other, never an error; a damaged file is refused with a log line while the old table goes
on serving; a signal without a new file loads nothing; a replaced table's memory is given back."""
import os
import signal
import socket
import ssl
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import fixture  # noqa: E402

SERVER = os.environ["ZDGEO_SERVER"]
BUILD = os.environ["ZDGEO_BUILD"]
REAL_DB = os.environ.get("ZDGEO_DB", "")
HOST = "ipdb.ziduruvoz.com"
ADDRESSES = list(fixture.EXPECTED)
# A second table for when the real one is not built: other names for the same ranges.
REGIONS_B = [(a, b, text.replace("电信", "联通").replace("Level3", "Level 3")) for a, b, text in fixture.REGIONS]


def request(f, sock, path, close=False):
    sock.sendall(f"GET {path} HTTP/1.1\r\nHost: {HOST}\r\n{'Connection: close' + chr(13) + chr(10) if close else ''}"
                 f"\r\n".encode())
    status = f.readline()
    length = 0
    while (line := f.readline()) not in (b"\r\n", b""):
        if line.lower().startswith(b"content-length:"):
            length = int(line.split(b":")[1])
    return status, f.read(length)


def answers_of(db):
    """What a server on this table answers for every address, and its range count."""
    proc, port = fixture.start_server(SERVER, db)
    try:
        s = socket.create_connection(("127.0.0.1", port), timeout=5)
        f = s.makefile("rb")
        got = {a: request(f, s, "/ipdb?ip=" + a)[1] for a in ADDRESSES}
        ranges = request(f, s, "/healthz")[1]
        s.close()
        return got, ranges
    finally:
        fixture.stop_server(proc)


def replace(path, source=None, data=None):
    if data is None:
        with open(source, "rb") as f:
            data = f.read()
    with open(path + ".new", "wb") as f:
        f.write(data)
    os.rename(path + ".new", path)


class Clients:
    """Threads asking in a loop until stopped; every answer is checked against both tables."""

    def __init__(self, port, tls_port, cafile, tables):
        self.tables = tables
        self.stop = threading.Event()
        self.lock = threading.Lock()
        self.total, self.bad, self.seen = 0, [], set()
        context = ssl.create_default_context(cafile=cafile)
        kinds = [("plain", port, None, False), ("plain", port, None, False), ("TLS", tls_port, context, False),
                 ("new connection each", port, None, True)]
        self.threads = [threading.Thread(target=self.run, args=k, daemon=True) for k in kinds]
        for t in self.threads:
            t.start()

    def connect(self, port, context):
        s = socket.create_connection(("127.0.0.1", port), timeout=5)
        if context:
            s = context.wrap_socket(s, server_hostname=HOST)
        return s, s.makefile("rb")

    def run(self, kind, port, context, close_each):
        i = 0
        s = f = None
        while not self.stop.is_set():
            address = ADDRESSES[i % len(ADDRESSES)]
            i += 1
            try:
                if s is None:
                    s, f = self.connect(port, context)
                status, body = request(f, s, "/ipdb?ip=" + address, close=close_each)
                if close_each:
                    s.close()
                    s = None
                which = [name for name, (answers, _) in self.tables.items() if answers[address] == body]
                with self.lock:
                    self.total += 1
                    self.seen.update(which)
                    if not status.startswith(b"HTTP/1.1 200") or not which:
                        self.bad.append(f"{kind} {address}: {status!r} {body!r}")
            except OSError as e:
                with self.lock:
                    self.bad.append(f"{kind} {address}: {e!r}")
                s = None

    def finish(self):
        self.stop.set()
        for t in self.threads:
            t.join(timeout=10)


def main():
    check = fixture.Checks()

    with tempfile.TemporaryDirectory(prefix="zdgeo-swap-") as folder:
        db_a = fixture.build(folder, BUILD)
        real = bool(REAL_DB) and os.path.exists(REAL_DB)
        db_b = REAL_DB if real else fixture.build(os.path.join(folder, "b"), BUILD, REGIONS_B, "b.db")
        tables = {"A": answers_of(db_a), "B": answers_of(db_b)}
        differ = [a for a in ADDRESSES if tables["A"][0][a] != tables["B"][0][a]]
        check(len(differ) >= 2, f"the two tables answer {len(differ)} of the addresses differently"
                                f" (B: {'the real table' if real else 'a second fixture'})")
        live = os.path.join(folder, "live.db")
        replace(live, db_a)
        cert, key = fixture.self_signed(folder)
        log = os.path.join(folder, "stderr.log")
        with open(log, "w") as err:
            proc, port = fixture.start_server(SERVER, live, "--tls-port", "0", "--cert", cert, "--key", key,
                                              stderr=err)
        lines_seen = [len(open(log).read().splitlines())]

        def next_log(texts, limit=5.0):
            t0 = time.monotonic()
            while time.monotonic() - t0 < limit:
                lines = open(log).read().splitlines()
                for line in lines[lines_seen[0]:]:
                    lines_seen[0] += 1
                    if any(t in line for t in texts):
                        return line
                time.sleep(0.02)
            return None

        def serving(name, limit=3.0):
            """Waits until the health answer shows this table's range count."""
            t0 = time.monotonic()
            while time.monotonic() - t0 < limit:
                s = socket.create_connection(("127.0.0.1", port), timeout=3)
                _, ranges = request(s.makefile("rb"), s, "/healthz", close=True)
                s.close()
                if ranges == tables[name][1]:
                    return True
                time.sleep(0.02)
            return False

        try:
            rss_on_a = fixture.rss_kib(proc.pid)
            clients = Clients(port, proc.tls_port, cert, tables)
            time.sleep(0.3)
            peak = 0
            current = "A"
            with open(db_a, "rb") as f:
                whole = f.read()
            damaged = {"cut short": whole[:-7],
                       "one bit flipped": whole[:-40] + bytes([whole[-40] ^ 0x10]) + whole[-39:]}
            for step in ("B", "A", "B", "cut short", "A", "B", "one bit flipped", "unchanged", "A"):
                if step == "unchanged":
                    proc.send_signal(signal.SIGHUP)
                    line = next_log(["loaded new table", "refused"], limit=0.7)
                    check(line is None, f"SIGHUP with the file unchanged loads nothing ({line})")
                    continue
                if step in damaged:
                    replace(live, data=damaged[step])
                else:
                    replace(live, {"A": db_a, "B": db_b}[step])
                proc.send_signal(signal.SIGHUP)
                line = next_log(["loaded new table", "refused"])
                if step in damaged:
                    check(line is not None and "refused" in line, f"{step}: {line}")
                    time.sleep(0.3)
                    check(serving(current, limit=0.1), f"{step}: still serving table {current}")
                else:
                    check(line is not None and "loaded new table" in line and serving(step),
                          f"table {step} serving after SIGHUP: {line}")
                    current = step
                time.sleep(0.2)
                peak = max(peak, fixture.rss_kib(proc.pid))
            time.sleep(0.3)
            clients.finish()
            check(clients.total >= 300 and not clients.bad,
                  f"{clients.total} answers during the swaps, {len(clients.bad)} wrong or failed {clients.bad[:3]}")
            check(clients.seen == {"A", "B"}, f"clients saw answers of tables {sorted(clients.seen)}")
            if real:
                # Back on the small table, the big one's memory goes once no loop holds it.
                time.sleep(2.5)
                rss = fixture.rss_kib(proc.pid)
                check(peak - rss_on_a > 20 * 1024 and rss - rss_on_a < 10 * 1024,
                      f"RSS {rss_on_a // 1024} MiB on A, {peak // 1024} MiB at most with B, {rss // 1024} MiB "
                      f"back on A")
            if real:
                storm(check, proc, port, live, db_b)
        finally:
            check(fixture.stop_server(proc) == 0, "server left cleanly")
    return check.exit_code()


def storm(check, proc, port, live, big):
    """100 SIGHUP a second for three seconds, a new copy of the big table renamed into place before
    each tenth: the server never holds more than the table it serves and one being loaded, and
    still answers."""
    with open(big, "rb") as f:
        data = f.read()
    replace(live, data=data)
    proc.send_signal(signal.SIGHUP)
    time.sleep(2.5)  # loaded, the table before freed
    steady = fixture.rss_kib(proc.pid, "RssAnon")
    peak, signals = steady, 0
    t0 = time.monotonic()
    while time.monotonic() - t0 < 3:
        if signals % 10 == 0:
            replace(live, data=data)
        proc.send_signal(signal.SIGHUP)
        signals += 1
        peak = max(peak, fixture.rss_kib(proc.pid, "RssAnon"))
        time.sleep(0.01)
    time.sleep(0.5)
    table = len(data) // 1024
    check(peak - steady < table + 8 * 1024,
          f"reload storm, {signals} signals: anonymous memory {steady // 1024} MiB serving, {peak // 1024} MiB "
          f"at most (one table: {table // 1024} MiB)")
    s = socket.create_connection(("127.0.0.1", port), timeout=5)
    status, _ = request(s.makefile("rb"), s, "/healthz", close=True)
    s.close()
    check(status.startswith(b"HTTP/1.1 200") and proc.poll() is None, "answering after the storm")


if __name__ == "__main__":
    sys.exit(main())
