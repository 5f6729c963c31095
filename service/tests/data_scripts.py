#!/usr/bin/env python3
"""The data scripts on a small made-up registry (no network): update-data.sh moves the pins to the
newest versions with their integrity and date when the quality figures hold, refuses when one
drops, leaves a version it cannot use; check-age.sh warns about old pins without failing."""
import hashlib
import base64
import io
import json
import os
import subprocess
import sys
import tarfile
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import fixture  # noqa: E402

BUILD = os.environ["ZDGEO_BUILD"]
DATA = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "data")
UPDATE = os.path.join(DATA, "update-data.sh")
CHECK_AGE = os.path.join(DATA, "check-age.sh")

check = fixture.Checks()

# Answers `npm view` and `npm pack` from REGISTRY, a JSON file:
# {name: {"latest": version, "versions": {version: {"tarball", "integrity", "time"}}}}
FAKE_NPM = r'''#!/usr/bin/env python3
import json, os, shutil, sys
registry = json.load(open(os.environ["REGISTRY"]))
args = [a for a in sys.argv[1:] if a != "--silent"]
def split(wanted):
    if wanted.count("@") > (1 if wanted.startswith("@") else 0):
        name, _, version = wanted.rpartition("@")
        return name, version
    return wanted, ""
if args[0] == "view":
    name, version = split(args[1])
    package = registry[name]
    if args[2] == "version":
        print(package["latest"])
    elif args[2] == "dist.integrity":
        print(package["versions"][version]["integrity"])
    elif args[2] == "time":
        print(json.dumps({v: e["time"] for v, e in package["versions"].items()}))
elif args[0] == "pack":
    name, version = split(args[1])
    shutil.copy(registry[name]["versions"][version]["tarball"], os.getcwd())
else:
    sys.exit("fake npm: " + " ".join(sys.argv[1:]))
'''

# The Chinese block of AS4134 handed to an unlabelled network; a foreign network renamed.
ASN_TO_UNLABELLED = [r if r[2] != "4134" else (r[0], r[1], "64500", "Example Net") for r in fixture.ASNS]
ASN_ABROAD_CHANGED = [r if r[2] != "19281" else (r[0], r[1], r[2], "Quad9 Foundation") for r in fixture.ASNS]


def tarball(folder, name, version, files):
    """files: (member, content) pairs."""
    path = os.path.join(folder, f"{name}-{version}.tgz")
    with tarfile.open(path, "w:gz") as tar:
        for member, content in files:
            info = tarfile.TarInfo(member)
            info.size = len(content)
            tar.addfile(info, io.BytesIO(content))
    with open(path, "rb") as f:
        integrity = "sha512-" + base64.b64encode(hashlib.sha512(f.read()).digest()).decode()
    return {"tarball": path, "integrity": integrity}


def asn_csv(rows):
    lines = (f"{fixture.ip(a)},{fixture.ip(b)},{n},{fixture.csv_field(o)}\n" for a, b, n, o in rows)
    return "".join(lines).encode()


def registry_files(folder):
    """Every version of the three made-up packages: (name, version, date) -> entry. The country
    and AS packages carry an IPv6 file beside the IPv4 one, as the real ones do."""
    country = "".join(f"{fixture.ip(a)},{fixture.ip(b)},{c}\n" for a, b, c in fixture.COUNTRIES).encode()
    country6 = "".join(f"{fixture.ip6(a)},{fixture.ip6(b)},{c}\n"
                       for a, b, c in fixture.COUNTRIES6).encode()
    asn6 = "".join(f"{fixture.ip6(a)},{fixture.ip6(b)},{n},{fixture.csv_field(o)}\n"
                   for a, b, n, o in fixture.ASNS6).encode()
    region = fixture.region_db(fixture.REGIONS)
    versions = {
        ("fix-region", "1.0.0", "2022-05-25"): [("package/data/region.db", region)],
        ("fix-region", "1.1.0", "2024-03-02"): [("package/data/region.db", region)],
        ("fix-region", "3.0.0", "2025-01-01"): [("package/data/other.xdb", b"another layout")],
        ("fix-country", "2.3.2026061719", "2026-06-17"): [("package/country.csv", country),
                                                          ("package/country6.csv", country6)],
        ("fix-asn", "2.3.2026061719", "2026-06-17"): [("package/asn.csv", asn_csv(fixture.ASNS)),
                                                      ("package/asn6.csv", asn6)],
        ("fix-asn", "2.3.2026121019", "2026-12-10"): [
            ("package/asn.csv", asn_csv(ASN_ABROAD_CHANGED)), ("package/asn6.csv", asn6)],
        ("fix-asn", "2.3.2026121119", "2026-12-11"): [
            ("package/asn.csv", asn_csv(ASN_TO_UNLABELLED)), ("package/asn6.csv", asn6)],
    }
    entries = {}
    for (name, version, date), files in versions.items():
        entries[(name, version)] = dict(tarball(folder, name, version, files),
                                        time=date + "T08:00:00.000Z",
                                        members=[m for m, _ in files], date=date)
    return entries


UNPACKED = {"fix-region": ["region.db"],
            "fix-country": ["country-ipv4-num.csv", "country-ipv6-num.csv"],
            "fix-asn": ["asn-ipv4-num.csv", "asn-ipv6-num.csv"]}


def pins_text(entries, chosen):
    lines = ["# made-up pins"]
    for name, version in chosen:
        e = entries[(name, version)]
        files = " ".join(f"{m} {u}" for m, u in zip(e["members"], UNPACKED[name]))
        lines.append(f"{name} {version} {e['date']} {e['integrity']} {files}")
    return "\n".join(lines) + "\n"


def run_update(folder, entries, pinned, latest, *extra):
    """Writes the pins and a registry whose newest versions are `latest`; runs update-data.sh.
    Returns (exit code, output, pins file text afterwards)."""
    registry = {}
    for (name, version), e in entries.items():
        registry.setdefault(name, {"versions": {}})["versions"][version] = e
    for name, version in latest.items():
        registry[name]["latest"] = version
    with open(os.path.join(folder, "registry.json"), "w") as f:
        json.dump(registry, f)
    pins = os.path.join(folder, "packages.txt")
    with open(pins, "w") as f:
        f.write(pins_text(entries, pinned))
    env = dict(os.environ, ZDGEO_NPM=os.path.join(folder, "npm"),
               REGISTRY=os.path.join(folder, "registry.json"))
    run = subprocess.run([UPDATE, "--packages", pins, "--cache", os.path.join(folder, "cache"),
                          "--build-tool", BUILD, *extra],
                         capture_output=True, text=True, env=env, timeout=120)
    with open(pins) as f:
        return run.returncode, run.stdout + run.stderr, f.read()


def test_update(folder):
    with open(os.path.join(folder, "npm"), "w") as f:
        f.write(FAKE_NPM)
    os.chmod(os.path.join(folder, "npm"), 0o755)
    entries = registry_files(folder)
    pinned = [("fix-region", "1.0.0"), ("fix-country", "2.3.2026061719"), ("fix-asn", "2.3.2026061719")]
    before = pins_text(entries, pinned)
    newest = {"fix-region": "1.0.0", "fix-country": "2.3.2026061719", "fix-asn": "2.3.2026061719"}

    code, out, pins = run_update(folder, entries, pinned, newest)
    check(code == 0 and "nothing to do" in out and pins == before,
          f"already newest: nothing moves (exit {code})")

    moved = dict(newest, **{"fix-region": "1.1.0", "fix-asn": "2.3.2026121019"})
    code, out, pins = run_update(folder, entries, pinned, moved, "--dry-run")
    check(code == 0 and "--dry-run" in out and pins == before, f"--dry-run writes nothing (exit {code})")
    code, out, pins = run_update(folder, entries, pinned, moved)
    want = pins_text(entries, [("fix-region", "1.1.0"), ("fix-country", "2.3.2026061719"),
                               ("fix-asn", "2.3.2026121019")])
    check(code == 0 and pins == want,
          f"figures hold: moved with the new integrity, the registry's date for 1.1.0 and the "
          f"version's date for the asn package (exit {code})"
          + ("" if code == 0 and pins == want else "\n" + out))
    check("2024-03-02" in pins and "2026-12-10" in pins, "dates as published")

    dropping = dict(newest, **{"fix-asn": "2.3.2026121119"})
    code, out, pins = run_update(folder, entries, pinned, dropping)
    check(code == 1 and pins == before and "refused" in out and "DROPPED" in out,
          f"a block moved to an unlabelled network: refused, pins kept (exit {code})"
          + ("" if code == 1 else "\n" + out))
    dropped = sorted(line.split(":")[0].strip() for line in out.splitlines() if "DROPPED" in line)
    check("labelled_share" in dropped, f"the figures that dropped are named: {dropped}")

    unusable = dict(newest, **{"fix-region": "3.0.0", "fix-asn": "2.3.2026121019"})
    code, out, pins = run_update(folder, entries, pinned, unusable)
    check(code == 0 and "fix-region 3.0.0 cannot be used" in out and "fix-region 1.0.0 " in pins
          and "fix-asn 2.3.2026121019 " in pins,
          f"a newest version without the data file stays at its pin, the others move (exit {code})")

    # The figures come from the command it is pointed at: one that says a figure fell refuses.
    falling = os.path.join(folder, "falling-figures")
    with open(falling, "w") as f:
        f.write('#!/bin/sh\ncase "$2" in *pinned.db) echo "share 0.9" ;; *) echo "share 0.8" ;; esac\n')
    os.chmod(falling, 0o755)
    code, out, pins = run_update(folder, entries, pinned, moved, "--figures", falling)
    check(code == 1 and pins == before and "share: 0.900000 -> 0.800000  DROPPED" in out,
          f"a figures command of its own: its drop refuses (exit {code})")
    code, out, pins = run_update(folder, entries, pinned, moved, "--figures", falling, "--tolerance", "0.2")
    check(code == 0 and pins != before, f"... unless within the tolerance (exit {code})")


def test_age(folder):
    pins = os.path.join(folder, "ages.txt")
    with open(pins, "w") as f:
        f.write("# comment\nold-one 1.0 2026-06-17 x y z\nrecent 2.0 2026-10-01 x y z\n"
                "edge 3.0 2026-07-16 x y z\nundated 4.0 someday x y z\n")
    run = subprocess.run([CHECK_AGE, "--today", "2026-12-13", pins], capture_output=True, text=True)
    lines = run.stdout.splitlines()
    check(run.returncode == 0, f"the age check never fails (exit {run.returncode})")
    check(any("old-one 1.0 is 179 days old" in line for line in lines), f"179 days: warned {lines}")
    check(not any("recent" in line or "edge" in line for line in lines), "73 and 150 days: no warning")
    check(any("undated 4.0 has no readable date" in line for line in lines), "an unreadable date is said")
    real = subprocess.run([CHECK_AGE, "--today", "2026-12-13"], capture_output=True, text=True)
    check(real.returncode == 0 and real.stdout.count("warning: data package") >= 2,
          f"the real pins of June 2026 warn in December: {real.stdout.strip()}")


def main():
    with tempfile.TemporaryDirectory(prefix="zdgeo-data-") as folder:
        test_update(folder)
        test_age(folder)
    return check.exit_code()


if __name__ == "__main__":
    sys.exit(main())
