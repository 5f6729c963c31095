#!/usr/bin/env python3
"""Checks the built executable: PE32+ GUI image that imports only system DLLs."""
import re
import subprocess
import sys

SYSTEM_DLLS = {
    "kernel32.dll", "user32.dll", "gdi32.dll", "comctl32.dll", "ws2_32.dll", "iphlpapi.dll",
    "winhttp.dll", "msvcrt.dll", "advapi32.dll", "shell32.dll", "ole32.dll", "comdlg32.dll",
    "ucrtbase.dll", "ntdll.dll", "bcrypt.dll", "uxtheme.dll",
}


def objdump(exe):
    return subprocess.run(["x86_64-w64-mingw32-objdump", "-p", exe], check=True,
                          capture_output=True, text=True).stdout


def main():
    exe = sys.argv[1]
    dump = objdump(exe)
    failures = []
    imports = sorted({m.lower() for m in re.findall(r"DLL Name: (\S+)", dump)})
    print("imports:", ", ".join(imports))
    for dll in imports:
        if dll not in SYSTEM_DLLS and not dll.startswith("api-ms-win-"):
            failures.append(f"non-system DLL imported: {dll}")
    if "pei-x86-64" not in dump or "(PE32+)" not in dump:
        failures.append("not a PE32+ x86-64 image")
    if not re.search(r"Subsystem\s+00000002", dump):
        failures.append("not a GUI subsystem executable")
    for f in failures:
        print("FAIL:", f)
    print("exe checks:", "failed" if failures else "passed")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
