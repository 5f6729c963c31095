"""Small made-up sources for the geolocation service, in the same layouts as the published data
packages, with the answers a table built from them must give. Used by the script tests."""
import ipaddress
import os
import struct
import subprocess


class Checks:
    """The scripts' checks: one line printed per check, failures remembered. check(ok, what) for
    each, check.exit_code() at the end (prints the summary)."""

    def __init__(self):
        self.failures = []

    def __call__(self, ok, what):
        print(("ok    " if ok else "FAIL  ") + what, flush=True)
        if not ok:
            self.failures.append(what)

    def exit_code(self):
        print(f"{len(self.failures)} failed" if self.failures else "all checks passed")
        return 1 if self.failures else 0


def ip(text):
    a, b, c, d = (int(x) for x in text.split("."))
    return a << 24 | b << 16 | c << 8 | d


# first, last, "country|area|province|city|isp"; "0" is unknown.
REGIONS = [
    ("0.0.0.0", "0.255.255.255", "0|0|0|内网IP|内网IP"),
    ("1.0.1.0", "1.0.1.255", "中国|0|福建省|福州市|电信"),
    ("1.0.2.0", "1.0.2.255", "中国|0|广东省|深圳市|0"),
    ("8.8.8.0", "8.8.8.255", "美国|0|0|0|Level3"),
    ("10.0.0.0", "10.255.255.255", "0|0|0|内网IP|内网IP"),
    ("203.198.7.0", "203.198.7.255", "中国|0|香港|0|电讯盈科"),
]
COUNTRIES = [
    ("1.0.0.0", "1.0.0.255", "AU"),
    ("1.0.1.0", "1.0.2.255", "CN"),
    ("8.8.8.0", "8.8.8.255", "US"),
    ("9.9.9.0", "9.9.9.255", "CH"),
    ("203.198.0.0", "203.198.255.255", "HK"),
]
ASNS = [
    ("1.0.0.0", "1.0.0.255", "13335", "Cloudflare, Inc."),
    ("1.0.2.0", "1.0.2.255", "4134", 'CHINANET "backbone" \\ network'),
    ("8.8.8.0", "8.8.8.255", "15169", "Google LLC"),
    ("9.9.9.0", "9.9.9.255", "19281", "Quad9"),
    ("203.198.7.0", "203.198.7.255", "4760", "PCCW"),
]

# address -> expected reply fields (countryCode, country, province, city, isp, asn)
EXPECTED = {
    "1.0.0.1": ("AU", "澳大利亚", "", "", "Cloudflare, Inc.", "13335"),
    "1.0.1.1": ("CN", "中国", "福建省", "福州市", "电信", ""),
    "1.0.2.200": ("CN", "中国", "广东省", "深圳市", "CHINANET backbone  network", "4134"),
    "8.8.8.8": ("US", "美国", "", "", "Level3", "15169"),
    "9.9.9.9": ("CH", "瑞士", "", "", "Quad9", "19281"),
    "203.198.7.66": ("HK", "中国", "香港", "", "电讯盈科", "4760"),
    "10.1.2.3": ("", "", "", "", "", ""),
    "127.0.0.1": ("", "", "", "", "", ""),
    "198.18.0.1": ("", "", "", "", "", ""),
    "5.5.5.5": ("", "", "", "", "", ""),
}
KEYS = ("countryCode", "country", "province", "city", "isp", "asn")

# IPv6: the country and AS sources only, in the packages' numeric layout.
COUNTRIES6 = [
    ("240e::", "240e:fff:ffff:ffff:ffff:ffff:ffff:ffff", "CN"),
    ("2a00:1450::", "2a00:1450:ffff:ffff:ffff:ffff:ffff:ffff", "IE"),
]
ASNS6 = [
    ("240e::", "240e:fff:ffff:ffff:ffff:ffff:ffff:ffff", "4134", "Chinanet"),
    ("2a00:1450::", "2a00:1450:ffff:ffff:ffff:ffff:ffff:ffff", "15169", "Google LLC"),
]
EXPECTED6 = {
    "240e:e9::1": ("CN", "中国", "", "", "Chinanet", "4134"),
    "2a00:1450:4001::200e": ("IE", "爱尔兰", "", "", "Google LLC", "15169"),
    "2a00:1451::1": ("", "", "", "", "", ""),
    "fe80::1": ("", "", "", "", "", ""),
}


def region_db(entries):
    data, index = b"", b""
    for first, last, text in entries:
        raw = text.encode()
        at = 8 + len(data)
        data += struct.pack("<I", 1) + raw
        index += struct.pack("<III", ip(first), ip(last), (len(raw) + 4) << 24 | at)
    first_index = 8 + len(data)
    return struct.pack("<II", first_index, first_index + len(index) - 12) + data + index


def csv_field(text):
    return '"' + text.replace('"', '""') + '"' if ("," in text or '"' in text) else text


def ip6(text):
    return int(ipaddress.IPv6Address(text))


def build(folder, build_tool, regions=REGIONS, name="fixture.db", ipv6=False):
    """Writes the sources into folder and merges them with build_tool; returns the table path.
    With ipv6, the table also holds the IPv6 sources' rows."""
    os.makedirs(folder, exist_ok=True)
    region = os.path.join(folder, "region.db")
    country = os.path.join(folder, "country.csv")
    asn = os.path.join(folder, "asn.csv")
    out = os.path.join(folder, name)
    with open(region, "wb") as f:
        f.write(region_db(regions))
    with open(country, "w") as f:
        f.writelines(f"{ip(a)},{ip(b)},{c}\n" for a, b, c in COUNTRIES)
    with open(asn, "w") as f:
        f.writelines(f"{ip(a)},{ip(b)},{n},{csv_field(o)}\n" for a, b, n, o in ASNS)
    more = []
    if ipv6:
        country6, asn6 = os.path.join(folder, "country6.csv"), os.path.join(folder, "asn6.csv")
        with open(country6, "w") as f:
            f.writelines(f"{ip6(a)},{ip6(b)},{c}\n" for a, b, c in COUNTRIES6)
        with open(asn6, "w") as f:
            f.writelines(f"{ip6(a)},{ip6(b)},{n},{csv_field(o)}\n" for a, b, n, o in ASNS6)
        more = ["--country6", country6, "--asn6", asn6]
    subprocess.run([build_tool, "--region", region, "--country", country, "--asn", asn,
                    "--out", out, *more], check=True, stdout=subprocess.DEVNULL)
    return out


def start_server(server, db, *args, stderr=None):
    """Starts zdgeo-server on a free loopback port; returns (process, port). With --tls-port 0
    among args, process.tls_port is the TLS port it got."""
    proc = subprocess.Popen([server, "--db", db, "--port", "0", "--listen", "127.0.0.1", *args],
                            stdout=subprocess.PIPE, stderr=stderr, text=True)
    for _ in range(3):
        line = proc.stdout.readline()
        if line.startswith("listening on"):
            if " tls port " in line:
                proc.tls_port = int(line.split(" tls port ")[1].split(",")[0])
            return proc, int(line.split(" port ")[1].split(",")[0])
        if not line:
            break
    proc.kill()
    raise RuntimeError("server did not start")


def stop_server(proc):
    """SIGTERM, then the exit code (the server must leave by itself within a few seconds)."""
    proc.terminate()
    try:
        return proc.wait(timeout=5)
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()


def rss_kib(pid, field="VmRSS"):
    """Resident memory of a process; field="RssAnon" counts only what it allocated, not the pages
    of files and libraries it maps."""
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    return 0


DEPLOY_CONF = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "deploy", "nginx-zdgeo.conf")


def self_signed(folder, host="ipdb.ziduruvoz.com", name=""):
    """A self-signed certificate for host; returns (certificate, key) paths, named name + cert.pem
    and name + key.pem."""
    cert, key = os.path.join(folder, name + "cert.pem"), os.path.join(folder, name + "key.pem")
    subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2",
                    "-subj", "/CN=" + host, "-addext", "subjectAltName=DNS:" + host,
                    "-keyout", key, "-out", cert], check=True, stdout=subprocess.DEVNULL,
                   stderr=subprocess.DEVNULL)
    return cert, key


def nginx_conf(folder, plain_port, tls_port, service_port, cert, key, listen="127.0.0.1",
               extra_http="", workers=1, access_log="off"):
    """The deployment's nginx site, moved onto the given ports and files, inside a main config
    that keeps everything of this nginx in folder. Returns the main config's path."""
    with open(DEPLOY_CONF) as f:
        site = f.read()
    replacements = [
        ("listen 80 reuseport;", f"listen {listen}:{plain_port};"),
        ("listen [::]:80 reuseport;", ""),
        ("listen 443 ssl reuseport;", f"listen {listen}:{tls_port} ssl;"),
        ("listen [::]:443 ssl reuseport;", ""),
        ("server 127.0.0.1:8080;", f"server 127.0.0.1:{service_port};"),
        ("/etc/ssl/zdgeo/fullchain.pem", cert),
        ("/etc/ssl/zdgeo/privkey.pem", key),
    ]
    for old, new in replacements:
        if old not in site:
            raise RuntimeError("deployment config lacks: " + old)
        site = site.replace(old, new)
    site_path = os.path.join(folder, "site.conf")
    with open(site_path, "w") as f:
        f.write(site)
    main = os.path.join(folder, "nginx.conf")
    with open(main, "w") as f:
        f.write(f"""daemon off;
master_process on;
worker_processes {workers};
pid {folder}/nginx.pid;
error_log {folder}/error.log warn;
events {{ worker_connections 4096; }}
http {{
    {extra_http}
    access_log {access_log};
    client_body_temp_path {folder}/body;
    proxy_temp_path {folder}/proxy;
    fastcgi_temp_path {folder}/fastcgi;
    uwsgi_temp_path {folder}/uwsgi;
    scgi_temp_path {folder}/scgi;
    default_type application/octet-stream;
    include {site_path};
}}
""")
    return main
