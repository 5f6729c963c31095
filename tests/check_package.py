#!/usr/bin/env python3
"""Checks the download as its user gets it.

  check_package.py ZIP SHA256SUMS EXE

SHA256SUMS holds the zip's digest in the form sha256sum -c reads. The zip holds exactly the
program (the very file that the tests ran), README.txt and THIRD-PARTY-NOTICES.txt, sorted, with one
fixed time and plain attributes, so that its bytes depend on nothing but the files. The text files
open in Notepad as UTF-8 with Windows line ends. The notices cover the three libraries that a
statically linked C++ program with threads cannot do without, and carry the licence texts those
libraries require to travel with a binary.
"""
import hashlib
import os
import sys
import zipfile

ENTRIES = ["README.txt", "THIRD-PARTY-NOTICES.txt", "ziduruvoz.exe"]
FIXED_TIME = (1980, 1, 1, 0, 0, 0)
BOM = b"\xef\xbb\xbf"
# A heading of each library section and a phrase of the licence text it must bring along.
NOTICES = [
    ("GCC runtime libraries (libstdc++, libgcc)", "GCC RUNTIME LIBRARY EXCEPTION"),
    ("GCC runtime libraries (libstdc++, libgcc)", "GNU GENERAL PUBLIC LICENSE"),
    ("mingw-w64 runtime", "License: ZPL-2.1"),
    ("winpthreads (mingw-w64)", "License: expat"),
]


def check_sums(zip_path, sums_path):
    with open(zip_path, "rb") as f:
        digest = hashlib.sha256(f.read()).hexdigest()
    with open(sums_path, "rb") as f:
        sums = f.read()
    want = f"{digest}  {os.path.basename(zip_path)}\n".encode("ascii")
    return [] if sums == want else [f"SHA256SUMS is {sums!r}, expected {want!r}"]


def check_entries(z, exe_path):
    failures = []
    names = [i.filename for i in z.infolist()]
    if names != ENTRIES:
        failures.append(f"zip entries are {names}, expected {ENTRIES}")
    for info in z.infolist():
        fixed = (info.date_time, info.create_system, info.external_attr, info.extra)
        if fixed != (FIXED_TIME, 0, 0x20, b""):
            failures.append(f"{info.filename}: time, system, attributes, extra are {fixed}")
        if info.compress_type != zipfile.ZIP_DEFLATED:
            failures.append(f"{info.filename}: stored with method {info.compress_type}")
    with open(exe_path, "rb") as f:
        if "ziduruvoz.exe" in names and z.read("ziduruvoz.exe") != f.read():
            failures.append(f"ziduruvoz.exe in the zip is not {exe_path}")
    for name in (n for n in names if n.endswith(".txt")):
        data = z.read(name)
        if not data.startswith(BOM):
            failures.append(f"{name} lacks the UTF-8 byte order mark")
        if data.count(b"\n") != data.count(b"\r\n") or b"\r\r" in data:
            failures.append(f"{name} has line ends other than CRLF")
        try:
            data.decode("utf-8")
        except UnicodeDecodeError as e:
            failures.append(f"{name} is not UTF-8: {e}")
    return failures


def check_notices(z):
    if "THIRD-PARTY-NOTICES.txt" not in z.namelist():
        return []
    text = z.read("THIRD-PARTY-NOTICES.txt").decode("utf-8", "replace").replace("\r\n", "\n")
    # Each library: a rule, its name and where it came from, a rule, its notices.
    parts = text.split("=" * 78 + "\n")
    sections = {head.split("\n", 1)[0]: body for head, body in zip(parts[1::2], parts[2::2])}
    failures = []
    for heading, phrase in NOTICES:
        if heading not in sections:
            failures.append(f"notices have no section {heading!r} (have {sorted(sections)})")
        elif phrase not in sections[heading]:
            failures.append(f"notices for {heading!r} lack {phrase!r}")
    return failures


def main():
    zip_path, sums_path, exe_path = sys.argv[1:4]
    failures = check_sums(zip_path, sums_path)
    with zipfile.ZipFile(zip_path) as z:
        failures += check_entries(z, exe_path)
        failures += check_notices(z)
    for f in failures:
        print("FAIL:", f)
    print(f"package checks of {os.path.basename(zip_path)} ({os.path.getsize(zip_path)} bytes):",
          "failed" if failures else "passed")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
