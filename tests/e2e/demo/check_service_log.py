#!/usr/bin/env python3
"""Checks that a service's log file at information level reads as sentences for a person.

Usage: check_service_log.py LOG [--window SECONDS] [--most LINES]

Fails (exit 1, naming each offending line) when
  - more than LINES lines at information and above were written in the first SECONDS seconds
    of the log (default: 60 lines in 90 s: a few dozen over the log-in and a link's set-up and
    test, not hundreds);
  - a line at information and above carries the engine's insides: a source place
    ("[dtls_wrapper.cpp:668]"), a TLS state name, a STUN or TURN exchange, a callback's name, a
    certificate fingerprint, a session description, or a handshake's byte count; or the
    service's: a handler's or other function's name ("handleSignal 15"), a link or tunnel named
    by its bare id ("create tunnel 5f0c…"), a link's printed record, an ICE password or a
    candidate;
  - a line at information and above goes on over several lines (a dump, a session description).
Lines at debug may carry all of that: they are not looked at.
Exit code 2: the log cannot be read or holds no line.
"""

import argparse
import datetime
import re
import sys

LINE = re.compile(r"^\[(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d+)\] \[[^\]]*\] \[(\w+)\] (.*)$")
PERSON_LEVELS = {"info", "warning", "error", "critical"}

# What a line for a person never holds; each with the reason shown when it does.
INSIDES = [
    (re.compile(r"^\[[\w.+-]+\.(?:cpp|cc|c|h|hpp):\d+\]"), "a source place"),
    (re.compile(r"\bSSL (?:state|alert|handshake)\b|SSLv3/TLS|before SSL initialization"),
     "a TLS state"),
    (re.compile(r"\b(?:Send|Recv)[A-Z]\w*(?:Request|Response)\b"), "a STUN or TURN exchange"),
    (re.compile(r"\bOn(?:StateChange|GatheringDone|Candidate|SelectedPair|TestDone)\b|"
                r"\w+Callback\b|\bV2LANLink::|\bVLink(?:Up|Down)\b|\bTestDone\("),
     "a callback or step of the engine"),
    (re.compile(r"\b[0-9A-Fa-f]{2}(?::[0-9A-Fa-f]{2}){7,}\b"), "a fingerprint"),
    (re.compile(r"(?:^|\s)(?:[vosctmab]=\S)|\bSDP\b"), "a session description"),
    (re.compile(r"handshake bytes|\bbytes \d+$"), "a byte count of the protocol"),
    (re.compile(r"throughput:|latency avg:"), "figures without their units"),
    # A qualified name's last part holds a letter past "f", which an IPv6 group never does.
    (re.compile(r"\bhandle[A-Z]\w*|\b[A-Za-z_]\w*::(?=\w*[g-zG-Z_])\w+"), "a function's name"),
    (re.compile(r"\b(?:[Ll]ink|[Tt]unnel)\s+[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-"),
     "a link or tunnel named by its bare id"),
    (re.compile(r"\bLink<id=|\ba=ice-pwd:|\bcandidate:\d"), "a link's or session's insides"),
]


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("log")
    parser.add_argument("--window", type=float, default=90.0)
    parser.add_argument("--most", type=int, default=60)
    args = parser.parse_args()
    try:
        with open(args.log, errors="replace") as f:
            lines = f.read().splitlines()
    except OSError as e:
        print(f"check_service_log: cannot read {args.log}: {e}", file=sys.stderr)
        return 2

    first = None
    in_window = 0
    faults = []
    previous_level = None
    for number, text in enumerate(lines, 1):
        m = LINE.match(text)
        if not m:
            # A line of its own without a head goes on the line before it.
            if previous_level in PERSON_LEVELS and text.strip():
                faults.append(f"{number}: a line at {previous_level} goes on over several "
                              f"lines: {text[:160]}")
            continue
        when = datetime.datetime.strptime(m.group(1), "%Y-%m-%d %H:%M:%S.%f")
        level, message = m.group(2), m.group(3)
        previous_level = level
        if first is None:
            first = when
        if level not in PERSON_LEVELS:
            continue
        if (when - first).total_seconds() <= args.window:
            in_window += 1
        for pattern, what in INSIDES:
            if pattern.search(message):
                faults.append(f"{number}: {what} at {level}: {message[:160]}")
                break
    if first is None:
        print(f"check_service_log: {args.log} holds no log line", file=sys.stderr)
        return 2
    print(f"{args.log}: {in_window} lines at information and above in the first "
          f"{args.window:g} s (at most {args.most})")
    if in_window > args.most:
        faults.append(f"{in_window} lines at information and above in the first "
                      f"{args.window:g} s, more than {args.most}")
    for fault in faults:
        print(f"check_service_log: {fault}")
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())
