#!/usr/bin/env python3
"""The deployment's nginx site in front of the service, on loopback ports: TLS and plain HTTP
answer alike, keep-alive holds, only GET and HEAD reach the service, other paths are 404."""
import http.client
import json
import os
import shutil
import socket
import ssl
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import fixture  # noqa: E402

HOST = "ipdb.ziduruvoz.com"


def free_ports(n):
    socks = [socket.socket() for _ in range(n)]
    for s in socks:
        s.bind(("127.0.0.1", 0))
    ports = [s.getsockname()[1] for s in socks]
    for s in socks:
        s.close()
    return ports


def main():
    check = fixture.Checks()

    nginx = shutil.which("nginx") or "/usr/sbin/nginx"
    with tempfile.TemporaryDirectory(prefix="zdgeo-nginx-") as folder:
        os.chmod(folder, 0o755)
        db = fixture.build(folder, os.environ["ZDGEO_BUILD"])
        service, service_port = fixture.start_server(os.environ["ZDGEO_SERVER"], db)
        cert, key = fixture.self_signed(folder)
        plain_port, tls_port = free_ports(2)
        conf = fixture.nginx_conf(folder, plain_port, tls_port, service_port, cert, key)
        test = subprocess.run([nginx, "-t", "-p", folder, "-c", conf], capture_output=True, text=True)
        check(test.returncode == 0, "nginx accepts the deployment config " + test.stderr.strip().replace("\n", " | "))
        proxy = subprocess.Popen([nginx, "-p", folder, "-c", conf])
        try:
            context = ssl.create_default_context(cafile=cert)
            for _ in range(50):
                try:
                    http.client.HTTPConnection("127.0.0.1", plain_port, timeout=1).connect()
                    break
                except OSError:
                    time.sleep(0.1)
            for scheme, port in (("https", tls_port), ("http", plain_port)):
                if scheme == "https":
                    # Connect to loopback but check the certificate for the service's name.
                    conn = http.client.HTTPSConnection("127.0.0.1", port, timeout=3, context=context)
                    conn.sock = context.wrap_socket(socket.create_connection(("127.0.0.1", port), timeout=3),
                                                    server_hostname=HOST)
                else:
                    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=3)
                answered = 0
                for address, fields in fixture.EXPECTED.items():
                    conn.request("GET", "/ipdb?ip=" + address, headers={"Host": HOST})
                    r = conn.getresponse()
                    reply = json.loads(r.read())
                    answered += r.status == 200 and tuple(reply.values()) == fields
                check(answered == len(fixture.EXPECTED),
                      f"{scheme}: {answered}/{len(fixture.EXPECTED)} right answers on one kept-alive connection")
                results = []
                for method, path in (("HEAD", "/ipdb?ip=1.0.1.1"), ("POST", "/ipdb?ip=1.0.1.1"),
                                     ("GET", "/other"), ("GET", "/healthz"), ("GET", "/ipdb?ip=1.2.3")):
                    conn.request(method, path, headers={"Host": HOST})
                    r = conn.getresponse()
                    r.read()
                    results.append(r.status)
                check(results == [200, 403, 404, 200, 400], f"{scheme}: HEAD, POST, other path, health, bad address -> {results}")
                conn.close()
        finally:
            proxy.terminate()
            proxy.wait(timeout=10)
            check(fixture.stop_server(service) == 0, "service left cleanly")
    return check.exit_code()


if __name__ == "__main__":
    sys.exit(main())
