#!/usr/bin/env python3
"""The server and its table file: a damaged or outdated table is refused at start-up with a
message naming the file, and once started the server answers from its own copy, whatever then
happens to the file (truncated, overwritten in place, removed)."""
import http.client
import json
import os
import shutil
import subprocess
import sys
import tempfile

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
        try:
            run = subprocess.run([SERVER, "--db", path, "--port", "0", "--listen", "127.0.0.1"],
                                 capture_output=True, text=True, timeout=10)
            code, out, err = run.returncode, run.stdout, run.stderr
        except subprocess.TimeoutExpired:
            code, out, err = None, "still running", ""
        check(code not in (0, None) and "listening" not in out and path in err and message in err,
              f"{what}: refused at start-up (exit {code}: {err.strip()})")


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


def main():
    with tempfile.TemporaryDirectory(prefix="zdgeo-") as folder:
        good = fixture.build(folder, BUILD)
        test_refused_at_start(folder, good)
        test_file_changed_under_server(folder, good)
    return check.exit_code()


if __name__ == "__main__":
    sys.exit(main())
