#!/usr/bin/env python3
"""Test geolocation service: GET /ipdb?ip=ADDRESS over plain HTTP and TLS, answered from a table.
IPv6 addresses are answered like any other text; IPv4-mapped ones (::ffff:a.b.c.d) as their IPv4
address.

Run it inside the service host's network namespace. Every request is appended to --log as one JSON
line {"port", "ip", "path"} before it is answered, so tests can count queries and tell which port
got them. It prints "ready" once its sockets listen and runs until it is terminated.

Modes:
  normal     the fixture's flat JSON object for the address (a made-up answer for any other)
  garbage    an HTML page instead of JSON, as 200 OK (a captive portal's page)
  status     the normal answer's body, but under the HTTP status --status (502, 407, ...)
  oversized  a JSON answer padded past 64 KiB
  slow       the normal answer after --delay seconds
  truncated  the normal answer's headers, then only the first half of its body and a closed
             connection
  nonutf8    the normal answer encoded in GBK instead of UTF-8
  trickle    the normal answer's headers at once, then its body one byte every --delay seconds
  down       no socket at all (nothing listens, every connection is refused)
For an untrusted certificate run it in any mode with a certificate that the client does not
trust (see make_certificates). Importable: tests use make_certificates, read_log and the default
answer from here.
"""
import argparse
import json
import os
import re
import signal
import socket
import ssl
import subprocess
import sys
import threading
import time
import urllib.parse
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

SERVICE_HOST = "ipdb.ziduruvoz.com"
OVERSIZED_BYTES = 70 * 1024


def default_answer(ip):
    """Answer for an address that the fixture does not list: a made-up foreign place, its city
    named after the address's last number (IPv4) or group (IPv6)."""
    return {"countryCode": "ZZ", "country": "测试国", "province": "测试省",
            "city": "测试市" + re.split(r"[.:]", ip)[-1], "isp": "测试网络", "asn": "64500"}


def fixture_answer(fixture, ip):
    """The fixture's answer for the address; an IPv4-mapped IPv6 address (::ffff:a.b.c.d)
    answers as its IPv4 address, as the real service does."""
    if ip in fixture:
        return fixture[ip]
    mapped = re.fullmatch(r"::ffff:(\d+\.\d+\.\d+\.\d+)", ip, re.IGNORECASE)
    return fixture.get(mapped.group(1)) if mapped else None


def make_certificates(folder):
    """Creates with openssl a test CA, a server certificate for the service host signed by it, and
    a self-signed certificate for the same host that nobody trusts. Returns a dict of file paths:
    ca, ca_der, cert, key, untrusted_cert, untrusted_key."""
    os.makedirs(folder, exist_ok=True)
    p = {name: os.path.join(folder, name) for name in
         ("ca.pem", "ca.key", "ca.der", "server.pem", "server.key", "server.csr", "server.ext",
          "untrusted.pem", "untrusted.key")}

    def run(*args):
        subprocess.run(["openssl", *args], check=True, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)

    run("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-sha256", "-days", "30",
        "-subj", "/CN=ZIDuruvoz Test Root", "-keyout", p["ca.key"], "-out", p["ca.pem"],
        "-addext", "basicConstraints=critical,CA:TRUE",
        "-addext", "keyUsage=critical,keyCertSign,cRLSign")
    run("x509", "-in", p["ca.pem"], "-outform", "DER", "-out", p["ca.der"])
    run("req", "-newkey", "rsa:2048", "-nodes", "-sha256", "-subj", "/CN=" + SERVICE_HOST,
        "-keyout", p["server.key"], "-out", p["server.csr"])
    with open(p["server.ext"], "w") as f:
        f.write("subjectAltName=DNS:%s\nbasicConstraints=CA:FALSE\n"
                "keyUsage=critical,digitalSignature,keyEncipherment\nextendedKeyUsage=serverAuth\n"
                % SERVICE_HOST)
    run("x509", "-req", "-in", p["server.csr"], "-CA", p["ca.pem"], "-CAkey", p["ca.key"],
        "-CAcreateserial", "-days", "30", "-sha256", "-extfile", p["server.ext"], "-out", p["server.pem"])
    run("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-sha256", "-days", "30",
        "-subj", "/CN=" + SERVICE_HOST, "-addext", "subjectAltName=DNS:" + SERVICE_HOST,
        "-keyout", p["untrusted.key"], "-out", p["untrusted.pem"])
    return {"ca": p["ca.pem"], "ca_der": p["ca.der"], "cert": p["server.pem"], "key": p["server.key"],
            "untrusted_cert": p["untrusted.pem"], "untrusted_key": p["untrusted.key"]}


def flat_json(answer):
    """The reply body: a flat object of string values written literally, as the real service
    does (control characters in a fixture value reach the client raw, not escaped)."""
    pairs = ",".join('"%s":"%s"' % (k, v) for k, v in answer.items())
    return ("{" + pairs + "}").encode("utf-8")


def read_log(path):
    """The requests logged so far, oldest first."""
    try:
        with open(path, encoding="utf-8") as f:
            return [json.loads(line) for line in f if line.strip()]
    except FileNotFoundError:
        return []


def load_fixture(path):
    if not path:
        return {}
    with open(path, encoding="utf-8") as f:
        return json.load(f)


def make_handler(port, args, fixture, log_lock):
    class Handler(BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def log_message(self, fmt, *a):
            pass

        def do_GET(self):
            url = urllib.parse.urlsplit(self.path)
            ip = urllib.parse.parse_qs(url.query).get("ip", [""])[0]
            with log_lock, open(args.log, "a", encoding="utf-8") as f:
                f.write(json.dumps({"port": port, "ip": ip, "path": self.path}, ensure_ascii=False) + "\n")
            if url.path != "/ipdb":
                self.reply(404, b"not found", "text/plain")
                return
            if args.mode == "slow":
                time.sleep(args.delay)
            if args.mode == "garbage":
                self.reply(200, "<html><body>请先登录网络</body></html>".encode("utf-8"), "text/html")
                return
            body = flat_json(fixture_answer(fixture, ip) or default_answer(ip))
            if args.mode == "status":
                self.reply(args.status, body, "application/json; charset=utf-8")
                return
            if args.mode == "nonutf8":
                body = body.decode("utf-8").encode("gbk")
            if args.mode in ("truncated", "trickle"):
                self.reply_piecemeal(body, args.mode, args.delay)
                return
            if args.mode == "oversized":
                body = body[:-1] + b',"pad":"' + b"x" * OVERSIZED_BYTES + b'"}'
            self.reply(200, body, "application/json; charset=utf-8")

        def reply_piecemeal(self, body, mode, delay):
            """Headers that promise the whole body, then half of it (truncated) or all of it a
            byte at a time (trickle); the connection is closed either way."""
            try:
                self.send_response(200)
                self.send_header("Content-Type", "application/json; charset=utf-8")
                self.send_header("Content-Length", str(len(body)))
                self.send_header("Connection", "close")
                self.end_headers()
                self.wfile.flush()
                if mode == "truncated":
                    self.wfile.write(body[:len(body) // 2])
                    return
                for i in range(len(body)):
                    self.wfile.write(body[i:i + 1])
                    self.wfile.flush()
                    time.sleep(delay)
            except OSError:
                pass  # the client gave up

        def reply(self, status, body, kind):
            try:
                self.send_response(status)
                self.send_header("Content-Type", kind)
                self.send_header("Content-Length", str(len(body)))
                self.send_header("Connection", "close")
                self.end_headers()
                self.wfile.write(body)
            except OSError:
                pass  # the client gave up (a time-out on its side)

    return Handler


class Server(ThreadingHTTPServer):
    daemon_threads = True
    allow_reuse_address = True

    def handle_error(self, request, client_address):
        pass  # failed handshakes of a client that does not trust the certificate


class TlsServer(Server):
    context = None

    def get_request(self):
        sock, addr = self.socket.accept()
        # The handshake runs on the handler's thread, so a stalled client never blocks accept.
        return self.context.wrap_socket(sock, server_side=True, do_handshake_on_connect=False), addr


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--mode", default="normal",
                        choices=["normal", "garbage", "status", "oversized", "slow", "truncated",
                                 "nonutf8", "trickle", "down"])
    parser.add_argument("--status", type=int, default=502, help="HTTP status, status mode")
    parser.add_argument("--fixture", help="JSON file: {address: {countryCode, country, ...}}")
    parser.add_argument("--log", required=True)
    parser.add_argument("--cert")
    parser.add_argument("--key")
    parser.add_argument("--bind", default="0.0.0.0")
    parser.add_argument("--http-port", type=int, default=80)
    parser.add_argument("--https-port", type=int, default=443)
    parser.add_argument("--delay", type=float, default=2.0, help="seconds, slow and trickle modes")
    args = parser.parse_args()

    fixture = load_fixture(args.fixture)
    log_lock = threading.Lock()
    open(args.log, "a").close()
    servers = []
    if args.mode != "down":
        servers.append(Server((args.bind, args.http_port), make_handler(args.http_port, args, fixture, log_lock)))
        if args.cert:
            tls = TlsServer((args.bind, args.https_port), make_handler(args.https_port, args, fixture, log_lock))
            tls.context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
            tls.context.load_cert_chain(args.cert, args.key)
            servers.append(tls)
    for server in servers:
        threading.Thread(target=server.serve_forever, daemon=True).start()

    stop = threading.Event()
    signal.signal(signal.SIGTERM, lambda *a: stop.set())
    signal.signal(signal.SIGINT, lambda *a: stop.set())
    print("ready", flush=True)
    stop.wait()
    for server in servers:
        server.shutdown()
        server.server_close()
    return 0


if __name__ == "__main__":
    sys.exit(main())
