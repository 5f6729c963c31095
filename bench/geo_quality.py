#!/usr/bin/env python3
"""How good the geolocation table's Chinese answers are, before and after a change of the merge.

Two sets of addresses, both fixed by a seed and drawn from today's country table (the pinned
country package: every address it codes CN):
- a sample uniform over the Chinese address space;
- the blocks of the 30 Chinese networks (AS numbers, from the pinned asn package) that hold most
  Chinese addresses: one address from each of their blocks in Chinese space.
For each table it prints the share of answers with a province, the share whose ISP belongs to
the carrier family of the network holding the address today (judged by the label tables in
service/data, over the addresses whose holder is labelled there; and again with the holders
that the table does not list classed by the words of their name, "China Telecom" and the like),
how many answers of the 50 biggest networks read as an English organisation name, and the same figures exactly over all
Chinese addresses (weighted by address count). Then how many answers the change altered.

"Before" is the table that zdgeo-build of an earlier revision (--before, by default the merge as
it was before the holder rules) builds from the same cached data files; "after" is the working
tree's table (cmake --build build/service).

Usage: bench/geo_quality.py [--before REV | --before-table FILE] [--table FILE] [--cache DIR]
                            [--sample N] [--seed N]
       bench/geo_quality.py --figures --table FILE --cache DIR
  prints only the exact figures, one "name value" per line, each higher-is-better (what
  service/data/update-data.sh compares)."""
import argparse
import bisect
import csv
import json
import os
import random
import re
import struct
import subprocess
import sys
import tempfile

REPO = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
DATA = os.path.join(REPO, "service", "data")
BEFORE_REV = "386bf5a"  # the merge before the holder rules
TOP_BLOCKS = 30
TOP_ENGLISH = 50


def read_table(path):
    """The table file's rows and records (format 01 and 02 share the core layout)."""
    with open(path, "rb") as f:
        data = f.read()
    if data[:5] != b"ZDGEO" or data[7:8] != b"\n":
        sys.exit(f"{path}: not a table file")
    rows, records, _pool = struct.unpack_from("<III", data, 8)
    starts = struct.unpack_from(f"<{rows}I", data, 24)
    record_of = struct.unpack_from(f"<{rows}I", data, 24 + 4 * rows)
    bodies_at = 24 + 8 * rows
    pool_at = bodies_at + 8 * records
    replies = []
    for i in range(records):
        off, length = struct.unpack_from("<II", data, bodies_at + 8 * i)
        replies.append(json.loads(data[pool_at + off:pool_at + off + length]))
    return starts, record_of, replies


class Table:
    def __init__(self, path):
        self.starts, self.record_of, self.replies = read_table(path)

    def row(self, address):
        return bisect.bisect_right(self.starts, address) - 1

    def answer(self, address):
        return self.replies[self.record_of[self.row(address)]]

    def row_end(self, row):
        return self.starts[row + 1] - 1 if row + 1 < len(self.starts) else 0xFFFFFFFF


def read_labels(folder):
    """AS -> (label, family), and the agreeing families of every label (a suffix when it starts
    with '*')."""
    networks, finer = {}, []
    with open(os.path.join(folder, "as-labels.tsv"), encoding="utf-8") as f:
        for line in f:
            fields = [x.strip() for x in line.split("#")[0].split("\t")]
            if len(fields) >= 4 and fields[0].isdigit():
                networks[fields[0]] = (fields[1], fields[2])
    with open(os.path.join(folder, "finer-labels.tsv"), encoding="utf-8") as f:
        for line in f:
            fields = [x.strip() for x in line.split("#")[0].split("\t")]
            if len(fields) >= 2 and fields[0]:
                finer.append((fields[0], {x.strip() for x in fields[1].split(",")}))
    return networks, finer


def families_of(label, networks, finer):
    fams = {label} | {fam for lab, fam in networks.values() if lab == label}
    for name, listed in finer:
        if (label.endswith(name[1:]) if name.startswith("*") else label == name):
            fams |= listed
    return fams


# Carrier families by the words of an AS organisation name: a yardstick apart from the label
# table, for the holders it does not list.
FAMILY_WORDS = [
    (re.compile(r"chinanet|china ?telecom|chinatelecom|provincial net of ct", re.I), "电信"),
    (re.compile(r"unicom|cncgroup|china169", re.I), "联通"),
    (re.compile(r"tietong", re.I), "铁通"),
    (re.compile(r"china mobile", re.I), "移动"),
    (re.compile(r"cernet|china education and research", re.I), "教育网"),
]


def family_by_name(org):
    for pattern, family in FAMILY_WORDS:
        if pattern.search(org):
            return family
    return None


def is_english(isp):
    return bool(re.search(r"[A-Za-z]", isp)) and not re.search(r"[\u4e00-\u9fff]", isp)


def read_ranges(cache):
    cn = []
    with open(os.path.join(cache, "country-ipv4-num.csv")) as f:
        for first, last, code in csv.reader(f):
            if code == "CN":
                cn.append((int(first), int(last)))
    cn.sort()
    asn, orgs = [], {}
    with open(os.path.join(cache, "asn-ipv4-num.csv")) as f:
        for row in csv.reader(f):
            asn.append((int(row[0]), int(row[1]), row[2]))
            orgs[row[2]] = row[3]
    asn.sort()
    return cn, asn, orgs


def chinese_pieces(cn, asn):
    """(first, last, AS or "") covering the Chinese space, cut where the holder changes."""
    pieces, i = [], 0
    for first, last in cn:
        x = first
        while x <= last:
            while i < len(asn) and asn[i][1] < x:
                i += 1
            if i < len(asn) and asn[i][0] <= x:
                end, holder = min(last, asn[i][1]), asn[i][2]
            else:
                end, holder = (last if i >= len(asn) else min(last, asn[i][0] - 1)), ""
            pieces.append((x, end, holder))
            x = end + 1
    return pieces


class Judge:
    """Figures of one set of answers against the holders."""

    def __init__(self, networks, finer, top_english, named):
        self.networks, self.finer, self.top_english, self.named = networks, finer, top_english, named
        self.agree_cache = {}
        self.total = self.placed = self.labelled = self.agreeing = self.top = self.english = 0
        self.classed = self.classed_agreeing = 0

    def agrees(self, isp, family):
        key = (isp, family)
        if key not in self.agree_cache:
            self.agree_cache[key] = family in families_of(isp, self.networks, self.finer)
        return self.agree_cache[key]

    def add(self, answer, holder, weight=1):
        self.total += weight
        if answer["province"]:
            self.placed += weight
        family = self.networks[holder][1] if holder in self.networks else self.named.get(holder)
        if family:
            self.classed += weight
            self.classed_agreeing += weight * self.agrees(answer["isp"], family)
        if holder in self.networks:
            self.labelled += weight
            self.agreeing += weight * self.agrees(answer["isp"], family)
        if holder in self.top_english:
            self.top += weight
            self.english += weight * is_english(answer["isp"])

    def figures(self):
        return {
            "province_share": self.placed / self.total,
            "holder_family_share": self.agreeing / max(self.labelled, 1),
            "classed_family_share": self.classed_agreeing / max(self.classed, 1),
            "labelled_share": self.labelled / self.total,
            "top50_chinese_isp_share": 1 - self.english / max(self.top, 1),
        }


def exact(table, pieces, networks, finer, top_english, named):
    """Figures over every Chinese address, weighted by address count."""
    judge = Judge(networks, finer, top_english, named)
    for first, last, holder in pieces:
        x = first
        while x <= last:
            row = table.row(x)
            end = min(last, table.row_end(row))
            judge.add(table.replies[table.record_of[row]], holder, end - x + 1)
            x = end + 1
    return judge


def build_before(rev, cache, folder):
    """The table that zdgeo-build of `rev` makes from the cached data files."""
    src = os.path.join(folder, "src")
    os.makedirs(src)
    listed = subprocess.run(["git", "-C", REPO, "ls-tree", "--name-only", f"{rev}:service/src"],
                            check=True, capture_output=True, text=True).stdout.split()
    for name in listed:
        with open(os.path.join(src, name), "wb") as f:
            f.write(subprocess.run(["git", "-C", REPO, "show", f"{rev}:service/src/{name}"],
                                   check=True, capture_output=True).stdout)
    wanted = [n for n in ("build_db.cpp", "merge.cpp", "holders.cpp", "geodb.cpp", "country_names.cpp")
              if n in listed]
    tool = os.path.join(folder, "zdgeo-build")
    subprocess.run(["g++", "-std=c++20", "-O2", "-I", src, *[os.path.join(src, n) for n in wanted],
                    "-o", tool], check=True)
    out = os.path.join(folder, "before.db")
    subprocess.run([tool, "--region", os.path.join(cache, "region.db"),
                    "--country", os.path.join(cache, "country-ipv4-num.csv"),
                    "--asn", os.path.join(cache, "asn-ipv4-num.csv"), "--out", out],
                   check=True, stdout=subprocess.DEVNULL)
    return out


def percent(x):
    return f"{100 * x:7.3f} %"


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--table", default=os.path.join(REPO, "build", "service", "geo.db"))
    parser.add_argument("--cache", default=os.path.join(REPO, "build", "service", "npm-cache"))
    parser.add_argument("--labels", default=DATA, help="folder of as-labels.tsv and finer-labels.tsv")
    parser.add_argument("--before", default=BEFORE_REV, help="revision whose merge is 'before'")
    parser.add_argument("--before-table", help="a table file to take as 'before' instead")
    parser.add_argument("--sample", type=int, default=100_000)
    parser.add_argument("--seed", type=int, default=20261213)
    parser.add_argument("--figures", action="store_true")
    args = parser.parse_args()
    for needed in (args.table, args.cache):
        if not os.path.exists(needed):
            sys.exit(f"missing {needed}: build the service first (cmake --build build/service)")

    networks, finer = read_labels(args.labels)
    cn, asn, orgs = read_ranges(args.cache)
    pieces = chinese_pieces(cn, asn)
    named = {a: family_by_name(org) for a, org in orgs.items() if a not in networks}
    size_of = {}
    for first, last, holder in pieces:
        if holder:
            size_of[holder] = size_of.get(holder, 0) + last - first + 1
    biggest = sorted(size_of, key=lambda a: (-size_of[a], int(a)))
    top_english = set(biggest[:TOP_ENGLISH])

    if args.figures:
        judge = exact(Table(args.table), pieces, networks, finer, top_english, named)
        for name, value in judge.figures().items():
            print(f"{name} {value:.6f}")
        return

    rng = random.Random(args.seed)
    total = sum(last - first + 1 for first, last, _ in pieces)
    offsets = sorted(rng.randrange(total) for _ in range(args.sample))
    sample, base, k = [], 0, 0
    for first, last, holder in pieces:
        size = last - first + 1
        while k < len(offsets) and offsets[k] < base + size:
            sample.append((first + offsets[k] - base, holder))
            k += 1
        base += size
    top_blocks = set(biggest[:TOP_BLOCKS])
    blocks = [(rng.randint(first, last), holder) for first, last, holder in pieces if holder in top_blocks]

    with tempfile.TemporaryDirectory(prefix="zdgeo-quality-") as folder:
        before_path = args.before_table or build_before(args.before, args.cache, folder)
        tables = {"before": Table(before_path), "after": Table(args.table)}
    print(f"Chinese space: {total} addresses in today's country table; {len(sample)} sampled "
          f"(seed {args.seed}); {len(blocks)} blocks of the {TOP_BLOCKS} biggest networks")
    print(f"before: {args.before_table or 'zdgeo-build of ' + args.before}; after: {args.table}")
    labels = {"province_share": "answers with a province",
              "holder_family_share": "ISP of the holder's family (labelled holders)",
              "classed_family_share": "the same, holders also classed by their name",
              "labelled_share": "addresses whose holder is labelled",
              "top50_chinese_isp_share": f"answers of the {TOP_ENGLISH} biggest not in English"}
    for title, addresses in (("sample", sample), (f"top {TOP_BLOCKS} blocks", blocks)):
        judges = {}
        for name, table in tables.items():
            judge = Judge(networks, finer, top_english, named)
            for address, holder in addresses:
                judge.add(table.answer(address), holder)
            judges[name] = judge
        print(f"\n{title}: {len(addresses)} addresses            before       after")
        for key, text in labels.items():
            before, after = judges["before"].figures()[key], judges["after"].figures()[key]
            print(f"  {text:<48} {percent(before)} {percent(after)}")
        print(f"  {'English names among the ' + str(TOP_ENGLISH) + ' biggest (answers)':<48} "
              f"{judges['before'].english:9d} {judges['after'].english:9d}")
        filled = isp = other = 0
        for address, _ in addresses:
            b, a = tables["before"].answer(address), tables["after"].answer(address)
            filled += not b["province"] and bool(a["province"])
            isp += b["isp"] != a["isp"]
            other += any(b[k] != a[k] for k in b if k not in ("province", "isp", "city")) or \
                (b["province"] != a["province"] and bool(b["province"]))
        print(f"  changed: province filled {filled}, ISP changed {isp}, anything else {other}")
    print(f"\nall Chinese addresses, weighted by addresses   before       after")
    results = {name: exact(table, pieces, networks, finer, top_english, named).figures()
               for name, table in tables.items()}
    for key, text in labels.items():
        print(f"  {text:<48} {percent(results['before'][key])} {percent(results['after'][key])}")


if __name__ == "__main__":
    main()
