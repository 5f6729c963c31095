#!/usr/bin/env python3
"""ICMP echo responder with a fixed delay, for a test host whose kernel echo replies are off.

The kernel of this machine has no netem, so a known round-trip time comes from here: every echo
request delivered to this network namespace is answered after --delay-ms, from the address the
request was sent to, with the request's identifier, sequence number and payload unchanged (Linux
ping sockets, which Wine's IcmpSendEcho may use, match replies by identifier).

Run it inside the host's namespace with net.ipv4.icmp_echo_ignore_all=1 set there. It prints
"ready" once its sockets are open, and runs until it is terminated.
"""
import argparse
import heapq
import os
import select
import signal
import socket
import struct
import sys
import time


def checksum(data):
    if len(data) % 2:
        data += b"\0"
    total = sum(struct.unpack("!%dH" % (len(data) // 2), data))
    while total >> 16:
        total = (total & 0xFFFF) + (total >> 16)
    return ~total & 0xFFFF


def build_reply(request):
    """Returns (destination, IPv4 packet) answering an echo request packet, or None."""
    if len(request) < 20 or request[0] >> 4 != 4:
        return None
    ihl = (request[0] & 0x0F) * 4
    icmp = request[ihl:]
    if len(icmp) < 8 or icmp[0] != 8 or icmp[1] != 0:
        return None
    src, dst = request[12:16], request[16:20]
    body = bytearray(b"\0\0\0\0" + icmp[4:])
    struct.pack_into("!H", body, 2, checksum(bytes(body)))
    header = bytearray(struct.pack("!BBHHHBBH4s4s", 0x45, 0, 20 + len(body),
                                   int.from_bytes(os.urandom(2), "big"), 0, 64,
                                   socket.IPPROTO_ICMP, 0, dst, src))
    struct.pack_into("!H", header, 10, checksum(bytes(header)))
    return socket.inet_ntoa(src), bytes(header) + bytes(body)


def parse_every(items):
    every = {}
    for item in items:
        addr, _, k = item.partition("=")
        socket.inet_aton(addr)
        every[addr] = int(k)
    return every


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--delay-ms", type=float, default=20.0)
    parser.add_argument("--every", action="append", default=[], metavar="ADDR=K",
                        help="answer only every K-th request to ADDR (the K-th, 2K-th, ...)")
    parser.add_argument("--zd-net-tag", default="", help="marks the process as a test network's")
    args = parser.parse_args()
    every = parse_every(args.every)
    counts = {}

    signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))
    receiver = socket.socket(socket.AF_INET, socket.SOCK_RAW, socket.IPPROTO_ICMP)
    receiver.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 1 << 20)
    sender = socket.socket(socket.AF_INET, socket.SOCK_RAW, socket.IPPROTO_RAW)
    print("ready", flush=True)

    pending = []  # heap of (due time, sequence, destination, packet)
    serial = 0
    delay = args.delay_ms / 1000.0
    while True:
        timeout = None
        if pending:
            timeout = max(0.0, pending[0][0] - time.monotonic())
        readable, _, _ = select.select([receiver], [], [], timeout)
        if readable:
            request = receiver.recv(65535)
            reply = build_reply(request)
            if reply is not None:
                to = socket.inet_ntoa(request[16:20])
                counts[to] = counts.get(to, 0) + 1
                if to not in every or counts[to] % every[to] == 0:
                    serial += 1
                    heapq.heappush(pending, (time.monotonic() + delay, serial) + reply)
        now = time.monotonic()
        while pending and pending[0][0] <= now:
            _, _, dest, packet = heapq.heappop(pending)
            try:
                sender.sendto(packet, (dest, 0))
            except OSError:
                pass  # an unroutable asker must not end the responder


if __name__ == "__main__":
    main()
