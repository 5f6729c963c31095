#!/usr/bin/env python3
"""The server and its table file: a damaged or outdated table is refused at start-up with a
message naming the file, and once started the server answers from its own copy, whatever then
happens to the file (truncated, overwritten in place, removed). A table without IPv6 rows loads
and answers IPv6 503 until one with them replaces it."""
import http.client
import json
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import fixture  # noqa: E402

SERVER = os.environ["ZDGEO_SERVER"]
BUILD = os.environ["ZDGEO_BUILD"]
CHECKSUM_AT = 20

check = fixture.Checks()


def answers(port):
    """The reply fields for every fixture address, over one keep-alive connection (or the error
    that broke it off)."""
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=3)
    got = {}
    try:
        for address in fixture.EXPECTED:
            conn.request("GET", "/ipdb?ip=" + address)
            r = conn.getresponse()
            got[address] = (r.status, tuple(json.loads(r.read()).values()))
    except OSError as e:
        got["error"] = repr(e)
    finally:
        conn.close()
    return got


def start_on(path):
    """The server started on a table that it should refuse: (exit code, stdout, stderr); a
    server still running after 10 s gives (None, "still running", "")."""
    try:
        run = subprocess.run([SERVER, "--db", path, "--port", "0", "--listen", "127.0.0.1"],
                             capture_output=True, text=True, timeout=10)
        return run.returncode, run.stdout, run.stderr
    except subprocess.TimeoutExpired:
        return None, "still running", ""


def test_refused_at_start(folder, good):
    data = open(good, "rb").read()
    flipped = bytearray(data)
    flipped[len(data) // 2] ^= 0x10
    unsealed = bytearray(data)
    unsealed[CHECKSUM_AT:CHECKSUM_AT + 4] = bytes(4)
    cases = [
        ("a bit flipped in the middle", bytes(flipped), "damaged table"),
        ("the format before this one", b"ZDGEO01\n" + data[8:], "another format (ZDGEO01"),
        ("cut short", data[:-100], "size does not match"),
        ("no checksum (older build)", bytes(unsealed), "build it again"),
        ("empty", b"", "too short"),
    ]
    path = os.path.join(folder, "bad.db")
    for what, content, message in cases:
        with open(path, "wb") as f:
            f.write(content)
        code, out, err = start_on(path)
        check(code not in (0, None) and "listening" not in out and path in err and message in err,
              f"{what}: refused at start-up (exit {code}: {err.strip()})")


def make_sparse(path, size, head):
    """A file of size bytes that starts with head and takes no disk space."""
    with open(path, "wb") as f:
        f.write(head)
        f.truncate(size)


def put_in_place(path, kind, good):
    """Puts something that is no table at path: a FIFO, a directory, a huge file with a bad magic,
    one over the size limit; returns the text the refusal must hold."""
    if os.path.isdir(path):
        os.rmdir(path)
    elif os.path.lexists(path):
        os.remove(path)
    if kind == "a FIFO":
        os.mkfifo(path)
        return "not a regular file (a FIFO)"
    if kind == "a directory":
        os.mkdir(path)
        return "not a regular file (a directory)"
    if kind == "a device":
        os.symlink("/dev/zero", path)
        return "not a regular file (a device)"
    if kind == "300 MiB with a bad magic":
        make_sparse(path, 300 << 20, b"NOTATABL" + bytes(16))
        return "bad magic"
    if kind == "300 MiB whose header claims more":
        data = open(good, "rb").read(24)
        make_sparse(path, 300 << 20, data[:8] + (1 << 30).to_bytes(4, "little") + data[12:])
        return "size does not match its header"
    make_sparse(path, 1 << 30, open(good, "rb").read(24))
    return "too large"


NOT_TABLES = ["a FIFO", "a directory", "a device", "300 MiB with a bad magic", "300 MiB whose header claims more",
              "1 GiB"]


def test_not_a_table_at_start(folder, good):
    """Whatever stands in the table's place, the server says so and leaves at once, before it
    accepts a client; nothing is read past a header that does not check out."""
    path = os.path.join(folder, "odd.db")
    for kind in NOT_TABLES:
        message = put_in_place(path, kind, good)
        t0 = time.monotonic()
        code, out, err = start_on(path)
        elapsed = time.monotonic() - t0
        check(code not in (0, None) and "listening" not in out and message in err and elapsed < 2,
              f"{kind} at start-up: refused in {elapsed:.2f} s (exit {code}: {err.strip()})")
    os.remove(path)


def test_not_a_table_on_reload(folder, good):
    """The same on SIGHUP: refused with a log line at once, no memory taken, the old table serving,
    and SIGTERM still ends the server promptly."""
    path = os.path.join(folder, "reloaded.db")
    shutil.copy(good, path)
    log = os.path.join(folder, "reload.log")
    with open(log, "w") as err:
        proc, port = fixture.start_server(SERVER, path, stderr=err)
    expected = {a: (200, fields) for a, fields in fixture.EXPECTED.items()}
    try:
        anon = fixture.rss_kib(proc.pid, "RssAnon")
        for kind in NOT_TABLES:
            message = put_in_place(path, kind, good)
            seen = len(open(log).read().splitlines())
            t0 = time.monotonic()
            proc.send_signal(signal.SIGHUP)
            line, peak = None, 0
            while line is None and time.monotonic() - t0 < 5:
                peak = max(peak, fixture.rss_kib(proc.pid, "RssAnon"))
                line = next((l for l in open(log).read().splitlines()[seen:] if "refused" in l), None)
                time.sleep(0.002)
            elapsed = time.monotonic() - t0
            check(line is not None and message in line and elapsed < 1 and peak - anon < 8 * 1024,
                  f"{kind} on reload: refused in {elapsed:.2f} s, anonymous memory +{max(0, peak - anon)} KiB "
                  f"({line})")
            check(answers(port) == expected, f"{kind} on reload: the old table still answers")
        put_in_place(path, "a FIFO", good)
        proc.send_signal(signal.SIGHUP)
        time.sleep(0.2)
        t0 = time.monotonic()
        code = fixture.stop_server(proc)
        elapsed = time.monotonic() - t0
        check(code == 0 and elapsed < 1, f"SIGTERM with a FIFO in the table's place: exit {code} in {elapsed:.2f} s")
    finally:
        if proc.poll() is None:
            proc.kill()


def overwrite(path, data):
    """Rewrites the file's first bytes in place, as a careless copy onto the live file would."""
    with open(path, "r+b") as f:
        f.write(data)


def test_file_changed_under_server(folder, good):
    path = os.path.join(folder, "live.db")
    shutil.copy(good, path)
    proc, port = fixture.start_server(SERVER, path)
    try:
        expected = {a: (200, fields) for a, fields in fixture.EXPECTED.items()}
        check(answers(port) == expected, "answers from the table as loaded")
        changes = [
            ("truncated to nothing", lambda: os.truncate(path, 0)),
            ("overwritten in place with other bytes", lambda: overwrite(path, os.urandom(1 << 16))),
            ("truncated to half of the new bytes", lambda: os.truncate(path, 1 << 15)),
            ("removed", lambda: os.remove(path)),
        ]
        for what, change in changes:
            change()
            got = answers(port)
            check(got == expected and proc.poll() is None,
                  f"file {what}: same answers, server up" + ("" if got == expected else f" (got {got})"))
    finally:
        code = fixture.stop_server(proc)
    check(code == 0, f"server left cleanly (exit code {code})")


def get(port, address):
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=3)
    try:
        conn.request("GET", "/ipdb?ip=" + address)
        r = conn.getresponse()
        return r.status, json.loads(r.read())
    finally:
        conn.close()


def test_ipv6_section(folder, good):
    """A table built before the IPv6 rows still loads: IPv4 (mapped addresses included) answers
    as before, IPv6 503. Renamed over by one with them and signalled, the server answers IPv6."""
    with_v6 = fixture.build(os.path.join(folder, "v6"), BUILD, ipv6=True)
    data = open(with_v6, "rb").read()
    check(len(data) > os.path.getsize(good) and b"IPV6" in data[os.path.getsize(good) - 64:],
          "the IPv6 rows are a section after the IPv4 table")
    flipped = bytearray(data)
    flipped[-30] ^= 0x01  # inside the IPv6 section, the file's last
    path = os.path.join(folder, "flipped6.db")
    with open(path, "wb") as f:
        f.write(flipped)
    code, _, err = start_on(path)
    check(code not in (0, None) and "damaged table" in err,
          f"a bit flipped in the IPv6 rows: refused ({err.strip()})")

    path = os.path.join(folder, "live6.db")
    shutil.copy(good, path)
    proc, port = fixture.start_server(SERVER, path, stderr=subprocess.PIPE)
    try:
        for address in fixture.EXPECTED6:
            status, body = get(port, address)
            check(status == 503 and body == {"error": "no IPv6 ranges in this table"},
                  f"table without IPv6 rows: {address} -> {status} {body}")
        for address, fields in fixture.EXPECTED.items():
            check(get(port, "::ffff:" + address) == (200, dict(zip(fixture.KEYS, fields))),
                  f"table without IPv6 rows: ::ffff:{address} answers as IPv4")
        shutil.copy(with_v6, path + ".new")
        os.rename(path + ".new", path)
        proc.send_signal(signal.SIGHUP)
        line = proc.stderr.readline()  # the start-up's "loaded" line first, then the reload's
        while line and "new table" not in line:
            line = proc.stderr.readline()
        counts = re.search(r", (\d+) IPv6 ranges \(before: \d+, 0\)", line)
        check("loaded new table" in line and counts and int(counts[1]) > 1,
              f"reloaded: {line.strip()}")
        for address, fields in list(fixture.EXPECTED6.items()) + list(fixture.EXPECTED.items()):
            got = get(port, address)
            check(got == (200, dict(zip(fixture.KEYS, fields))),
                  f"after the reload: {address} -> {got}")
    finally:
        code = fixture.stop_server(proc)
    check(code == 0, f"server left cleanly (exit code {code})")


def main():
    with tempfile.TemporaryDirectory(prefix="zdgeo-") as folder:
        good = fixture.build(folder, BUILD)
        test_refused_at_start(folder, good)
        test_file_changed_under_server(folder, good)
        test_ipv6_section(folder, good)
        test_not_a_table_at_start(folder, good)
        test_not_a_table_on_reload(folder, good)
    return check.exit_code()


if __name__ == "__main__":
    sys.exit(main())
