#!/usr/bin/env python3
"""A name server for the test network that is slow or silent on purpose (UDP port 53).

    dns_server.py --late NAME=ADDRESS [--delay S] --dead NAME ...

A query for a --late name is answered after --delay seconds: its IPv4 address for A, an empty
answer for any other type. A query for a --dead name is never answered. Any other name gets
NXDOMAIN at once. Prints "ready" once it listens; runs until it is terminated.
"""
import argparse
import signal
import socket
import struct
import sys
import threading

A, IN = 1, 1
NXDOMAIN = 3


def parse_question(packet):
    """(id, flags, name in lower case, qtype, end of the question) of a query; None if malformed."""
    if len(packet) < 12:
        return None
    ident, flags, qdcount = struct.unpack("!HHH", packet[:6])
    if qdcount != 1:
        return None
    labels, at = [], 12
    while at < len(packet):
        length = packet[at]
        at += 1
        if length == 0:
            break
        if length & 0xC0 or at + length > len(packet):
            return None
        labels.append(packet[at:at + length].decode("ascii", "replace"))
        at += length
    if at + 4 > len(packet):
        return None
    qtype, _ = struct.unpack("!HH", packet[at:at + 4])
    return ident, flags, ".".join(labels).lower(), qtype, at + 4


def reply(packet, question, rcode=0, address=None):
    ident, flags, _, qtype, end = question
    # QR set, opcode and RD copied, RA set.
    out_flags = 0x8000 | (flags & 0x7900) | 0x0080 | rcode
    answers = 1 if address is not None and qtype == A and rcode == 0 else 0
    header = struct.pack("!HHHHHH", ident, out_flags, 1, answers, 0, 0)
    body = packet[12:end]
    if answers:
        # A pointer to the question's name, type A, class IN, TTL 0, four bytes of address.
        body += struct.pack("!HHHIH", 0xC00C, A, IN, 0, 4) + socket.inet_aton(address)
    return header + body


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--late", action="append", default=[], metavar="NAME=ADDRESS")
    parser.add_argument("--delay", type=float, default=4.0)
    parser.add_argument("--dead", action="append", default=[], metavar="NAME")
    parser.add_argument("--bind", default="0.0.0.0")
    parser.add_argument("--zd-net-tag", default="", help="marks the process as a test network's")
    args = parser.parse_args()
    late = dict(pair.lower().split("=", 1) for pair in args.late)
    dead = {name.lower() for name in args.dead}

    signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))
    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sock.bind((args.bind, 53))
    print("ready", flush=True)
    while True:
        packet, sender = sock.recvfrom(4096)
        question = parse_question(packet)
        if question is None:
            continue
        name = question[2]
        if name in dead:
            continue
        if name in late:
            answer = reply(packet, question, address=late[name])
            timer = threading.Timer(args.delay, sock.sendto, (answer, sender))
            timer.daemon = True
            timer.start()
            continue
        sock.sendto(reply(packet, question, rcode=NXDOMAIN), sender)


if __name__ == "__main__":
    main()
