#!/usr/bin/env python3
"""SIGHUP reloads the certificate and key: new handshakes present the new certificate while
connections made before go on answering; a certificate and key that do not load or do not belong
together are refused with a log line and the one before stays in use."""
import os
import signal
import socket
import ssl
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import fixture  # noqa: E402

HOST = "ipdb.ziduruvoz.com"
REQUEST = f"GET /ipdb?ip=8.8.8.8 HTTP/1.1\r\nHost: {HOST}\r\n\r\n".encode()


def connect(port, cafile):
    context = ssl.create_default_context(cafile=cafile)
    return context.wrap_socket(socket.create_connection(("127.0.0.1", port), timeout=3), server_hostname=HOST)


def presented(port):
    """The certificate the server shows a new connection, as DER."""
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    context.check_hostname = False
    context.verify_mode = ssl.CERT_NONE
    with context.wrap_socket(socket.create_connection(("127.0.0.1", port), timeout=3), server_hostname=HOST) as s:
        return s.getpeercert(binary_form=True)


def der(path):
    with open(path) as f:
        return ssl.PEM_cert_to_DER_cert(f.read())


def answers(s):
    s.sendall(REQUEST)
    return s.recv(4096).startswith(b"HTTP/1.1 200 OK")


def replace(path, source):
    """Puts source's content at path the way a deployment would: written aside, renamed over."""
    with open(source, "rb") as f:
        data = f.read()
    with open(path + ".new", "wb") as f:
        f.write(data)
    os.rename(path + ".new", path)


def wait_for_log(log, text, seen, limit=3.0):
    """Waits for a new stderr line holding text; seen counts lines already looked at."""
    t0 = time.monotonic()
    while time.monotonic() - t0 < limit:
        with open(log) as f:
            lines = f.read().splitlines()
        for line in lines[seen[0]:]:
            seen[0] += 1
            if text in line:
                return line
        time.sleep(0.05)
    return None


def resumed_session(port, context, session=None):
    """One request on a new connection offering session; (whether it was resumed, the session to
    offer next). The TLS 1.3 ticket comes after the handshake, so an answer is read first."""
    with context.wrap_socket(socket.create_connection(("127.0.0.1", port), timeout=3), server_hostname=HOST,
                             session=session) as s:
        ok = answers(s)
        return ok and s.session_reused, s.session


def resumption_contexts(cafile):
    contexts = []
    for version in (ssl.TLSVersion.TLSv1_2, ssl.TLSVersion.TLSv1_3):
        context = ssl.create_default_context(cafile=cafile)
        context.minimum_version = context.maximum_version = version
        contexts.append((version.name, context))
    return contexts


def test_tickets_shared(check, folder, db, cert, key):
    """Replicas given the same --ticket-key-file resume each other's sessions; another secret
    does not."""
    secret, other = os.path.join(folder, "tickets.key"), os.path.join(folder, "other.key")
    for path in (secret, other):
        with open(path, "wb") as f:
            f.write(os.urandom(48))
    short = os.path.join(folder, "short.key")
    with open(short, "wb") as f:
        f.write(os.urandom(16))
    run = subprocess.run([os.environ["ZDGEO_SERVER"], "--db", db, "--port", "0", "--tls-port", "0", "--cert", cert,
                          "--key", key, "--ticket-key-file", short], capture_output=True, text=True, timeout=5)
    check(run.returncode != 0 and "at least 32" in run.stderr, f"a ticket key file of 16 bytes: {run.stderr.strip()}")
    servers = [fixture.start_server(os.environ["ZDGEO_SERVER"], db, "--tls-port", "0", "--cert", cert, "--key", key,
                                    "--ticket-key-file", path, stderr=subprocess.DEVNULL)[0]
               for path in (secret, secret, other)]
    try:
        for name, context in resumption_contexts(cert):
            _, session = resumed_session(servers[0].tls_port, context)
            same, _ = resumed_session(servers[1].tls_port, context, session)
            check(same, f"{name}: a session of one replica resumed by another with the same ticket key file")
            foreign, _ = resumed_session(servers[2].tls_port, context, session)
            check(not foreign, f"{name}: not by a server with another secret")
    finally:
        for proc in servers:
            fixture.stop_server(proc)


def main():
    check = fixture.Checks()

    with tempfile.TemporaryDirectory(prefix="zdgeo-reload-") as folder:
        db = fixture.build(folder, os.environ["ZDGEO_BUILD"])
        cert_a, key_a = fixture.self_signed(folder, name="a-")
        cert_b, key_b = fixture.self_signed(folder, name="b-")
        cert, key = os.path.join(folder, "cert.pem"), os.path.join(folder, "key.pem")
        replace(cert, cert_a)
        replace(key, key_a)
        log = os.path.join(folder, "stderr.log")
        with open(log, "w") as err:
            proc, port = fixture.start_server(os.environ["ZDGEO_SERVER"], db, "--tls-port", "0", "--cert", cert,
                                              "--key", key, stderr=err)
        seen = [0]
        try:
            tls_port = proc.tls_port
            before = connect(tls_port, cert_a)
            check(answers(before) and presented(tls_port) == der(cert_a), "started with certificate A")

            replace(cert, cert_b)
            replace(key, key_b)
            proc.send_signal(signal.SIGHUP)
            line = wait_for_log(log, "loaded certificate", seen)
            check(line is not None, f"SIGHUP: {line}")
            check(presented(tls_port) == der(cert_b), "new connections get certificate B")
            after = connect(tls_port, cert_b)
            check(answers(after), "a new connection trusting only B answers")
            check(answers(before) and answers(before), "the connection made under A goes on answering")

            # Session tickets outlive the reload: a returning client skips the full handshake.
            for name, context in resumption_contexts(cert_b):
                _, session = resumed_session(tls_port, context)
                again, session = resumed_session(tls_port, context, session)
                proc.send_signal(signal.SIGHUP)
                wait_for_log(log, "loaded certificate", seen)
                after_reload, _ = resumed_session(tls_port, context, session)
                check(again and after_reload, f"{name}: session resumed before ({again}) and after a SIGHUP "
                                              f"({after_reload})")

            broken = os.path.join(folder, "broken.pem")
            with open(broken, "w") as f:
                f.write("-----BEGIN CERTIFICATE-----\nnot base64 at all\n-----END CERTIFICATE-----\n")
            # A FIFO in a file's place would block whoever opens it for reading until a writer comes.
            fifo = os.path.join(folder, "fifo")
            os.mkfifo(fifo)
            for name, new_cert, new_key in (("a key of another certificate", cert_b, key_a),
                                            ("a certificate file that is no certificate", broken, key_b),
                                            ("a FIFO in the certificate's place", fifo, key_b),
                                            ("a FIFO in the key's place", cert_b, fifo)):
                for path, source in ((cert, new_cert), (key, new_key)):
                    if source == fifo:
                        os.remove(path)
                        os.mkfifo(path)
                    else:
                        replace(path, source)
                t0 = time.monotonic()
                proc.send_signal(signal.SIGHUP)
                line = wait_for_log(log, "new certificate refused", seen)
                check(line is not None and time.monotonic() - t0 < 1.5, f"{name}: {line}")
                check(proc.poll() is None and presented(tls_port) == der(cert_b) and answers(connect(tls_port, cert_b)),
                      f"{name}: still certificate B for new connections")
            check(answers(before) and answers(after), "connections made before the refusals still answer")
            before.close()
            after.close()
        finally:
            t0 = time.monotonic()
            code = fixture.stop_server(proc)
            check(code == 0 and time.monotonic() - t0 < 1.5, f"server left cleanly at once (exit {code})")
        test_tickets_shared(check, folder, db, cert_b, key_b)
        # At start-up: a clear error and no listening.
        for what, args in (("certificate", ["--cert", fifo, "--key", key_b]),
                           ("key", ["--cert", cert_b, "--key", fifo])):
            try:
                run = subprocess.run([os.environ["ZDGEO_SERVER"], "--db", db, "--port", "0", "--listen", "127.0.0.1",
                                      "--tls-port", "0", *args], capture_output=True, text=True, timeout=5)
                code, out, err = run.returncode, run.stdout, run.stderr
            except subprocess.TimeoutExpired:
                code, out, err = None, "still running", ""
            check(code not in (0, None) and "listening" not in out and "not a regular file (a FIFO)" in err,
                  f"a FIFO as the {what} at start-up: exit {code}, {err.strip()}")
    return check.exit_code()


if __name__ == "__main__":
    sys.exit(main())
