#!/usr/bin/env python3
"""Packs the download and writes its checksum file.

  pack.py ZIP SHA256SUMS FILE...

The zip holds FILE... under their base names, in sorted order, each stamped with one fixed time
and plain attributes, so that the same files always give the same zip whatever their time stamps,
permissions or the order given. Text files (.txt) are stored with CRLF line ends and a UTF-8 byte
order mark: Notepad on older Windows guesses the code page of a file without one. SHA256SUMS gets
one line in the form sha256sum -c reads.
"""
import hashlib
import os
import sys
import zipfile

# The earliest time a zip entry can hold (MS-DOS dates start in 1980).
FIXED_TIME = (1980, 1, 1, 0, 0, 0)
MSDOS = 0
FILE_ATTRIBUTE_ARCHIVE = 0x20
BOM = "\ufeff"


def entry_bytes(path):
    with open(path, "rb") as f:
        data = f.read()
    if not path.endswith(".txt"):
        return data
    text = data.decode("utf-8").removeprefix(BOM).replace("\r\n", "\n")
    return (BOM + text.replace("\n", "\r\n")).encode("utf-8")


def pack(zip_path, files):
    names = {}
    for path in files:
        name = os.path.basename(path)
        if name in names:
            sys.exit(f"pack: {path} and {names[name]} have the same name")
        names[name] = path
    tmp = zip_path + ".tmp"
    with zipfile.ZipFile(tmp, "w") as z:
        for name in sorted(names):
            info = zipfile.ZipInfo(name, date_time=FIXED_TIME)
            info.create_system = MSDOS
            info.external_attr = FILE_ATTRIBUTE_ARCHIVE
            info.compress_type = zipfile.ZIP_DEFLATED
            z.writestr(info, entry_bytes(names[name]), compresslevel=9)
    os.replace(tmp, zip_path)


def write_sums(sums_path, zip_path):
    with open(zip_path, "rb") as f:
        digest = hashlib.sha256(f.read()).hexdigest()
    with open(sums_path, "w", encoding="ascii", newline="\n") as f:
        f.write(f"{digest}  {os.path.basename(zip_path)}\n")


def main():
    if len(sys.argv) < 4:
        sys.exit("usage: pack.py ZIP SHA256SUMS FILE...")
    zip_path, sums_path, files = sys.argv[1], sys.argv[2], sys.argv[3:]
    pack(zip_path, files)
    write_sums(sums_path, zip_path)


if __name__ == "__main__":
    main()
