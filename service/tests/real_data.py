#!/usr/bin/env python3
"""The table built from the real data packages: every record is a well-formed reply whose country
code has a Chinese country name, well-known addresses answer as published (Chinese ones as the
network holding them today says), /healthz names the pinned sources, and the server starts on it
quickly and small. IPv6 queries answer from the packages' IPv6 tables; mapped IPv4 addresses
answer as IPv4."""
import http.client
import json
import os
import re
import struct
import sys
import time
import urllib.request

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import fixture  # noqa: E402

DB = os.environ["ZDGEO_DB"]
SERVER = os.environ["ZDGEO_SERVER"]

# Address, then the fields that must match (others may change with data updates).
KNOWN = [
    ("120.24.78.68", {"countryCode": "CN", "country": "中国", "province": "广东省", "city": "深圳市", "isp": "阿里云"}),
    ("114.114.114.114", {"countryCode": "CN", "country": "中国", "province": "江苏省"}),
    ("202.96.128.86", {"countryCode": "CN", "country": "中国", "province": "广东省", "isp": "电信", "asn": "4134"}),
    ("8.8.8.8", {"countryCode": "US", "country": "美国", "asn": "15169"}),
    ("1.1.1.1", {"asn": "13335"}),
    ("77.88.8.8", {"countryCode": "RU", "country": "俄罗斯", "asn": "13238"}),
    ("10.1.2.3", {k: "" for k in fixture.KEYS}),
    ("192.168.1.1", {k: "" for k in fixture.KEYS}),
    ("198.18.0.1", {k: "" for k in fixture.KEYS}),
    # Chinese answers that the network holding the address today corrects: its label where the
    # 2022 region data named another carrier (方正宽带, 电信, 鹏博士, 联通, «威瑞森») or an English
    # AS name; the province of a provincial network where there was none.
    ("1.12.0.17", {"province": "北京", "isp": "腾讯云", "asn": "45090"}),
    ("42.187.128.17", {"province": "天津", "city": "天津市", "isp": "腾讯云", "asn": "45090"}),
    ("1.92.0.17", {"isp": "华为云", "asn": "55990"}),
    ("14.103.2.17", {"province": "广东省", "isp": "火山引擎", "asn": "137718"}),
    ("27.54.192.17", {"isp": "火山引擎", "asn": "137718"}),
    ("42.128.0.17", {"isp": "铁通", "asn": "9394"}),
    ("59.192.0.17", {"isp": "电子政务外网", "asn": "37937"}),
    ("40.162.0.17", {"isp": "世纪互联", "asn": "58593"}),
    ("36.134.82.17", {"province": "河北省", "city": "", "isp": "移动", "asn": "24547"}),
    ("43.192.0.17", {"province": "宁夏", "isp": "西云数据", "asn": "135629"}),
    # ... while a reseller inside its carrier's space keeps its own label.
    ("60.194.0.17", {"province": "北京", "isp": "鹏博士", "asn": "4808"}),
]

# IPv6: country and network from the packages' IPv6 tables, the Chinese networks' labels; no
# province or city. Written in several text forms, percent-encoded or not.
NO_PLACE = {"province": "", "city": ""}
KNOWN6 = [
    ("240e:e9::1", dict(NO_PLACE, countryCode="CN", country="中国", isp="电信", asn="4134")),
    ("2408:8000:0:0:0:0:0:1", dict(NO_PLACE, countryCode="CN", country="中国", isp="联通", asn="4837")),
    ("2400%3A3200%3A%3A1", dict(NO_PLACE, countryCode="CN", country="中国", isp="阿里云", asn="37963")),
    ("2402:18A0::1", dict(NO_PLACE, countryCode="CN", isp="联通", asn="4837")),
    ("2401:1320::1", dict(NO_PLACE, countryCode="CN", isp="移动", asn="9808")),
    ("2001:4860:4860::8888", dict(NO_PLACE, countryCode="US", country="美国", asn="15169")),
    ("2606:4700:4700::1111", {"countryCode": "US", "asn": "13335"}),
    # Space without a place of its own: loopback, link-local, unique-local, documentation, 6to4.
    ("::1", {k: "" for k in fixture.KEYS}),
    ("fe80::1", {k: "" for k in fixture.KEYS}),
    ("fd00::1", {k: "" for k in fixture.KEYS}),
    ("2001:db8::1", {k: "" for k in fixture.KEYS}),
    ("2002:7818:4e44::1", {k: "" for k in fixture.KEYS}),
]
BAD6 = [":::", "2408::1::1", "2408:8000:0:0:0:0:0:0:1", "12345::1", "fe80::1%25eth0",
        "%5B2408::1%5D", "::ffff:1.2.3.04"]


def main():
    check = fixture.Checks()

    with open(DB, "rb") as f:
        data = f.read()
    rows, records, pool_size = struct.unpack_from("<III", data, 8)
    check(data[:8] == b"ZDGEO02\n", f"table format {data[:7]}")
    bodies_at = 24 + 8 * rows
    pool_at = bodies_at + 8 * records
    bad, nameless = [], set()
    for i in range(records):
        off, length = struct.unpack_from("<II", data, bodies_at + 8 * i)
        text = data[pool_at + off:pool_at + off + length].decode("utf-8")
        reply = json.loads(text)
        if list(reply) != list(fixture.KEYS) or "\\" in text or text.count('"') != 24 \
                or not re.fullmatch(r"\d*", reply["asn"]) or not re.fullmatch(r"([A-Z]{2})?", reply["countryCode"]):
            bad.append(text)
        if reply["countryCode"] and not reply["country"]:
            nameless.add(reply["countryCode"])
    check(rows > 100000 and records > 10000, f"table of {rows} rows and {records} records")
    check(not bad, f"every record a well-formed reply {bad[:3]}")
    check(not nameless, f"every country code has a Chinese name (missing: {sorted(nameless)})")

    t0 = time.monotonic()
    proc, port = fixture.start_server(SERVER, DB)
    started = time.monotonic() - t0
    try:
        check(started < 1.0, f"listening {started * 1000:.0f} ms after start")
        with urllib.request.urlopen(f"http://127.0.0.1:{port}/healthz", timeout=3) as r:
            health = json.loads(r.read())
        named = {s["name"]: (s["version"], s["date"]) for s in health["sources"]}
        pinned = {}
        here = os.path.dirname(os.path.abspath(__file__))
        with open(os.path.join(here, "..", "data", "packages.txt")) as f:
            for line in f:
                if line.strip() and not line.startswith("#"):
                    name, version, date = line.split()[:3]
                    pinned[name] = (version, date)
        check(health["ranges"] == rows and named == pinned and len(pinned) == 3,
              f"/healthz names every pinned source with its version and date: {health}")
        for address, want in KNOWN:
            with urllib.request.urlopen(f"http://127.0.0.1:{port}/ipdb?ip={address}", timeout=3) as r:
                reply = json.loads(r.read())
            check(all(reply[k] == v for k, v in want.items()), f"{address}: {json.dumps(reply, ensure_ascii=False)}")
        conn = http.client.HTTPConnection("127.0.0.1", port, timeout=3)

        def get(address):
            conn.request("GET", "/ipdb?ip=" + address)
            r = conn.getresponse()
            return r.status, r.read()

        for address, want in KNOWN6:
            status, body = get(address)
            reply = json.loads(body)
            check(status == 200 and list(reply) == list(fixture.KEYS)
                  and all(reply[k] == v for k, v in want.items()),
                  f"{address}: {status} {json.dumps(reply, ensure_ascii=False)}")
        for address in BAD6:
            status, body = get(address)
            check(status == 400 and b"error" in body, f"{address}: {status} {body!r}")
        # An IPv4-mapped address, in whatever form, answers byte for byte as its IPv4 address.
        for address, _ in KNOWN[:6]:
            a, b, c, d = (int(x) for x in address.split("."))
            forms = [f"::ffff:{address}", f"::FFFF:{a << 8 | b:x}:{c << 8 | d:x}",
                     f"0:0:0:0:0:ffff:{address}"]
            plain = get(address)
            mapped = [get(form) for form in forms]
            check(plain[0] == 200 and all(m == plain for m in mapped),
                  f"{address} mapped as {', '.join(forms)}: {plain[1].decode()}")
        conn.close()
        rss = fixture.rss_kib(proc.pid)
        check(rss < 100 * 1024, f"RSS {rss // 1024} MiB with the whole table mapped")
    finally:
        check(fixture.stop_server(proc) == 0, "server left cleanly")
    return check.exit_code()


if __name__ == "__main__":
    sys.exit(main())
