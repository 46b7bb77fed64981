#!/usr/bin/python3
"""A stand-in DNS server for the demonstration's LAN behind the gateway device: answers A
queries over UDP port 53 for the names given (--name host=address, repeatable) and NXDOMAIN
for every other name, with the test controller's DNS answerer."""

import argparse
import os
import socket
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..",
                                "support", "controller"))
import doh  # noqa: E402


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--address", required=True)
    parser.add_argument("--port", type=int, default=53)
    parser.add_argument("--name", action="append", default=[], help="host=address")
    args = parser.parse_args()
    names = {}
    for entry in args.name:
        host, _, address = entry.partition("=")
        names[host.lower().rstrip(".")] = address
    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sock.bind((args.address, args.port))
    print("stand-in DNS server on %s:%d for %s" % (args.address, args.port, names), flush=True)
    while True:
        query, sender = sock.recvfrom(4096)
        try:
            answer = doh.answer(query, names)
        except (IndexError, ValueError, UnicodeError) as error:
            print("unreadable query from %s: %s" % (sender, error), flush=True)
            continue
        print("%s asked, %d bytes answered" % (sender[0], len(answer)), flush=True)
        sock.sendto(answer, sender)


if __name__ == "__main__":
    main()
