#!/usr/bin/env python3
"""Where a ping's round trip goes: joins the "Ping trace" lines of the engine that pings (A)
and of its peer (B), logged with tunable TracePings=1, and prints per-stage latencies in
microseconds (median, 90th and 99th percentile, mean) for the request (A -> B), the reply
(B -> A) and B's turn-around in its kernel.

Usage: bench/ping_trace.py [--slow N] LOG_A LOG_B   (the engines' logs; bench/tunnel.sh TRACE=1)
       bench/ping_trace.py --self-test
--slow N also lists the N slowest round trips (request sent by A to reply written at A), each
with its stages and its time from the first traced ping: whether a slow average is every ping a
little slower or a few pings much slower, and in which stage and when their time went.
Stages of one direction, from the sender's adapter read to the receiver's adapter write:
  queue     read from the TUN device -> the send queue's thread takes it (or in place)
  encrypt   DTLS encryption and the send system call
  network   sent -> the receiving engine's link hands the datagram to the DTLS channel
            (kernel, veth, the link's receive loop; both engines share the monotonic clock)
  handoff   arrived -> decryption starts (the decrypt thread's wake-up, or in place)
  decrypt   decryption
  tunnel    decrypted -> handed to the adapter (rules, address translation)
  write     handed to the adapter -> written to the TUN device (the writer's wake-up)
"""
import re
import sys

LINE = re.compile(r"Ping trace (send|receive) ((?:-?\d+ ?)+)")
SEND_STAGES = ["read", "dequeued", "sent"]
RECEIVE_STAGES = ["arrived", "decrypting", "decrypted", "writing", "written"]
REQUEST_TYPES = {8, 128}


def parse(lines):
    """Maps (side, type, id, seq) to the stage times (ns) of one log."""
    records = {}
    for line in lines:
        m = LINE.search(line)
        if not m:
            continue
        numbers = [int(x) for x in m.group(2).split()]
        names = SEND_STAGES if m.group(1) == "send" else RECEIVE_STAGES
        if len(numbers) != 3 + len(names):
            continue
        key = (m.group(1), numbers[0], numbers[1], numbers[2])
        records[key] = dict(zip(names, numbers[3:]))
    return records


def direction(sender, receiver, kind, echo_id, seq):
    s = sender.get(("send", kind, echo_id, seq))
    r = receiver.get(("receive", kind, echo_id, seq))
    if not s or not r or min(s.values()) <= 0 or min(r.values()) <= 0:
        return None
    return {
        "queue": s["dequeued"] - s["read"],
        "encrypt": s["sent"] - s["dequeued"],
        "network": r["arrived"] - s["sent"],
        "handoff": r["decrypting"] - r["arrived"],
        "decrypt": r["decrypted"] - r["decrypting"],
        "tunnel": r["writing"] - r["decrypted"],
        "write": r["written"] - r["writing"],
        "total": r["written"] - s["read"],
    }


def analyse(a, b):
    """Per-stage samples (µs) for the request, the reply and B's turn-around."""
    out = {"request": {}, "reply": {}, "turn-around at B": {}}
    for (side, kind, echo_id, seq) in a:
        if side != "send" or kind not in REQUEST_TYPES:
            continue
        reply_kind = 0 if kind == 8 else 129
        request = direction(a, b, kind, echo_id, seq)
        reply = direction(b, a, reply_kind, echo_id, seq)
        for name, stages in (("request", request), ("reply", reply)):
            for stage, ns in (stages or {}).items():
                out[name].setdefault(stage, []).append(ns / 1000.0)
        written = b.get(("receive", kind, echo_id, seq), {}).get("written")
        read = b.get(("send", reply_kind, echo_id, seq), {}).get("read")
        if written and read:
            out["turn-around at B"].setdefault("kernel", []).append((read - written) / 1000.0)
    return out


def slowest(a, b, count):
    """The `count` slowest round trips, slowest first: (ms from the first ping, round trip µs,
    request stages, reply stages, B's kernel turn-around µs)."""
    trips = []
    for (side, kind, echo_id, seq) in a:
        if side != "send" or kind not in REQUEST_TYPES:
            continue
        reply_kind = 0 if kind == 8 else 129
        sent = a[(side, kind, echo_id, seq)]["read"]
        back = a.get(("receive", reply_kind, echo_id, seq), {}).get("written")
        if not back or sent <= 0:
            continue
        written = b.get(("receive", kind, echo_id, seq), {}).get("written")
        read = b.get(("send", reply_kind, echo_id, seq), {}).get("read")
        turn = (read - written) / 1000.0 if written and read else None
        trips.append((sent, (back - sent) / 1000.0, direction(a, b, kind, echo_id, seq),
                      direction(b, a, reply_kind, echo_id, seq), turn))
    if not trips:
        return []
    first = min(t[0] for t in trips)
    trips.sort(key=lambda t: -t[1])
    return [((t[0] - first) / 1e6,) + t[1:] for t in trips[:count]]


def report_slowest(trips):
    lines = ["slowest round trips (at ms from the first ping: total µs; stages µs)"]
    for at, total, request, reply, turn in trips:
        def stages(d):
            if not d:
                return "-"
            return " ".join("%s %.0f" % (k, v / 1000.0) for k, v in d.items() if k != "total")
        lines.append("  at %8.1f: %7.0f  request [%s] turn %s reply [%s]" % (
            at, total, stages(request), "-" if turn is None else "%.0f" % turn, stages(reply)))
    return "\n".join(lines)


def percentile(values, p):
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, max(0, int(round(p / 100.0 * len(ordered))) - 1))]


def report(out):
    lines = []
    for name, stages in out.items():
        if not stages:
            continue
        count = max(len(v) for v in stages.values())
        lines.append("%s (%d pings), µs:   p50     p90     p99    mean" % (name, count))
        for stage, values in stages.items():
            lines.append("  %-9s %18.1f %7.1f %7.1f %7.1f" % (
                stage, percentile(values, 50), percentile(values, 90), percentile(values, 99),
                sum(values) / len(values)))
    return "\n".join(lines) if lines else "no ping trace lines (TracePings=1 on both engines?)"


def self_test():
    a = ["x Ping trace send 8 7 1 1000 3000 13000",
         "x Ping trace receive 0 7 1 120000 121000 141000 142000 150000"]
    b = ["y Ping trace receive 8 7 1 53000 54000 74000 75000 90000",
         "y Ping trace send 0 7 1 95000 96000 100000",
         "y Ping trace send 0 9 9 1 2"]  # malformed: ignored
    out = analyse(parse(a), parse(b))
    assert out["request"]["queue"] == [2.0], out
    assert out["request"]["network"] == [40.0], out
    assert out["request"]["total"] == [89.0], out
    assert out["reply"]["network"] == [20.0], out
    assert out["reply"]["write"] == [8.0], out
    assert out["turn-around at B"]["kernel"] == [5.0], out
    assert "request (1 pings)" in report(out)
    trips = slowest(parse(a), parse(b), 5)
    assert len(trips) == 1 and trips[0][1] == 149.0 and trips[0][4] == 5.0, trips
    print("ping_trace self-test passed")


def main(argv):
    if argv[1:] == ["--self-test"]:
        self_test()
        return 0
    slow = 0
    if len(argv) == 5 and argv[1] == "--slow" and argv[2].isdigit():
        slow = int(argv[2])
        argv = argv[:1] + argv[3:]
    if len(argv) != 3:
        sys.stderr.write(__doc__)
        return 2
    with open(argv[1], errors="replace") as fa, open(argv[2], errors="replace") as fb:
        a, b = parse(fa), parse(fb)
    print(report(analyse(a, b)))
    if slow:
        print(report_slowest(slowest(a, b, slow)))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
