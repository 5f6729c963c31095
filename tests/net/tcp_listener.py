#!/usr/bin/env python3
"""Listens on the given TCP ports (IPv4 and IPv6), accepts every connection and closes it at once.

Prints "ready" once all ports listen; runs until it is terminated.
"""
import argparse
import selectors
import signal
import socket
import sys


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("ports", type=int, nargs="+")
    parser.add_argument("--bind", default="0.0.0.0")
    parser.add_argument("--bind6", default="::", help="IPv6 address as well; '' for none")
    parser.add_argument("--zd-net-tag", default="", help="marks the process as a test network's")
    args = parser.parse_args()

    signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))
    selector = selectors.DefaultSelector()
    binds = [(socket.AF_INET, args.bind)] + ([(socket.AF_INET6, args.bind6)] if args.bind6 else [])
    for port in args.ports:
        for family, address in binds:
            listener = socket.socket(family, socket.SOCK_STREAM)
            listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
            if family == socket.AF_INET6:
                listener.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 1)
            listener.bind((address, port))
            listener.listen(128)
            selector.register(listener, selectors.EVENT_READ)
    print("ready", flush=True)
    while True:
        for key, _ in selector.select():
            try:
                conn, _ = key.fileobj.accept()
                conn.close()
            except OSError:
                pass


if __name__ == "__main__":
    main()
