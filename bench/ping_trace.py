#!/usr/bin/env python3
"""Where a ping's round trip goes: joins the "Ping trace" lines of the engine that pings (A)
and of its peer (B), logged with tunable TracePings=1, and prints per-stage latencies in
microseconds (median, 90th and 99th percentile, mean) for the request (A -> B), the reply
(B -> A) and B's turn-around in its kernel.

Usage: bench/ping_trace.py [--slow N] LOG_A LOG_B   (the engines' logs; bench/tunnel.sh TRACE=1)
       bench/ping_trace.py --self-test
       bench/ping_trace.py --wakes PERF_DATA [ROUND_TRIPS]   (perf sched record; bench/tunnel.sh SCHED=1)
       bench/ping_trace.py --syscalls PERF_DATA   (raw_syscalls recorded; bench/tunnel.sh SYSCALLS=1)
       bench/ping_trace.py --path PERF_DATA       (the same recording)
       bench/ping_trace.py --trips TRACE...       (ftrace text, plain or .gz; bench/latency_ab.sh SCHED_TRACE=1)
--slow N also lists the N slowest round trips (request sent by A to reply written at A), each
with its stages and its time from the first traced ping: whether a slow average is every ping a
little slower or a few pings much slower, and in which stage and when their time went.
--wakes counts the wake-ups of the tunnel's threads and of ping in a scheduler recording, per
waker and wakee: how many (per round trip when ROUND_TRIPS is given), how many went to another
CPU, how many to a CPU that was idle (on a virtual machine an IPI and a halted virtual CPU to
resume), and how long the wakee took to run (µs). A round trip through a single-threaded
tunnel on each side wakes four times: its reader, the peer, the reply's reader, ping.
--syscalls shows, per thread of the tunnel (any process recorded: our engines, OpenVPN,
wireguard-go), what it does each time it wakes: from the return of its poll (poll, ppoll,
epoll_wait) to its next poll, when each system call was entered (>) and left (<), in µs after
the wake-up (median over the wake-ups with the same sequence of calls; ! marks a call that
failed, e.g. a read that found nothing). The gaps are the thread's own work between calls, the
calls' lengths the kernel's (a send to the veth carries the peer's receive too).
--path follows each round trip through the two busiest threads of such a recording (one
tunnel's two sides: A reads the request from its device, B answers) and prints per segment
(µs, median, mean and 99th percentile): A's wake-up to its send, the send, A's send to B's wake-up (the peer's
receive path and wake-up), B's wake-up to its send, B's send, B's send to A's wake-up, A's
wake-up to its device write, the write, and all of it. Threads of any tunnel (OpenVPN's too).
--trips follows ping's round trips through the scheduler's wake-ups in traces of the kernel's
own buffers (sched_waking and sched_switch of every CPU, read only after the pings, so that no
reader wakes meanwhile): each trip from ping's wake-up of the tunnel's reader to the wake-up of
ping with the reply. It prints, pooled over the traces given, the trips' times (median, 90th and
99th percentile, and how many took over 2 ms), and for the trips that are the plain chain ping
-> A -> B -> A -> ping (each woken by the one before) per segment in µs: each wake-up's delay
until the wakee ran (with the share that ran on its waker's own CPU, behind the waker) and each
side's work between running and waking the next.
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
import gzip
import re
import subprocess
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


SCHED_LINE = re.compile(r"^\s*(.+?)\s+(\d+)\s+\[(\d+)\]\s+([\d.]+):\s+(\S+):\s*(.*)$")
WAKEES = re.compile(r"^(ping|openvpn|wireguard-go|tap-recv|tap-send|nice-loop|nice-recv|dtls-.*|"
                    r"engine_harness|ksoftirqd/.*)$")


def wakes(lines):
    """Maps (waker, wakee) to [count, to another CPU, to an idle CPU, delays in µs] from the
    text of `perf script -F comm,tid,cpu,time,event,trace` over sched_switch and
    sched_waking (or sched_wakeup)."""
    running = {}  # CPU -> the task it runs (0: idle)
    pending = {}  # woken task -> (time, pair)
    pairs = {}
    for line in lines:
        m = SCHED_LINE.match(line)
        if not m:
            continue
        comm, cpu, t, event, rest = m.group(1), int(m.group(3)), float(m.group(4)), m.group(5), m.group(6)
        if event == "sched:sched_switch":
            n = re.search(r"next_comm=.+? next_pid=(\d+)", rest)
            if not n:
                continue
            nxt = int(n.group(1))
            running[cpu] = nxt
            if nxt in pending:
                woken, pair = pending.pop(nxt)
                pairs[pair][3].append((t - woken) * 1e6)
        elif event in ("sched:sched_waking", "sched:sched_wakeup"):
            w = re.search(r"comm=(.+?) pid=(\d+) prio=\d+ target_cpu=(\d+)", rest)
            if not w or not WAKEES.match(w.group(1)) or int(w.group(2)) in pending:
                continue
            target = int(w.group(3))
            pair = ("irq/idle" if comm.startswith("swapper") else comm, w.group(1))
            counts = pairs.setdefault(pair, [0, 0, 0, []])
            counts[0] += 1
            if target != cpu:
                counts[1] += 1
                if running.get(target, 0) == 0:
                    counts[2] += 1
            pending[int(w.group(2))] = (t, pair)
    return pairs


SYSCALL_LINE = re.compile(r"^\s*(.+?)\s+(\d+)\s+\[\d+\]\s+([\d.]+):\s+raw_syscalls:sys_(enter|exit):"
                          r"\s+NR (\d+)(?:.*= (-?\d+))?")
# Calls that send a datagram to the peer (one, or a batch of them).
SEND_CALLS = ("sendto", "sendmsg", "sendmmsg")
SYSCALL_NAMES = {0: "read", 1: "write", 7: "poll", 19: "readv", 20: "writev", 23: "select",
                 44: "sendto", 45: "recvfrom", 46: "sendmsg", 47: "recvmsg", 202: "futex",
                 232: "epoll_wait", 233: "epoll_ctl", 271: "ppoll", 281: "epoll_pwait",
                 299: "recvmmsg", 307: "sendmmsg", 441: "epoll_pwait2"}
POLLS = {"poll", "ppoll", "select", "epoll_wait", "epoll_pwait", "epoll_pwait2"}


def syscall_events(lines):
    """Yields (comm, tid, time µs, "enter" or "exit", call name, result or None) for each line of
    `perf script -F comm,tid,cpu,time,event,trace` over raw_syscalls."""
    for line in lines:
        m = SYSCALL_LINE.match(line)
        if not m:
            continue
        comm, tid, t, kind, nr, ret = m.groups()
        yield comm, tid, float(t) * 1e6, kind, SYSCALL_NAMES.get(int(nr), nr), \
            int(ret) if ret else None


def syscall_cycles(lines):
    """Maps (comm, tid) to {sequence of calls: [offsets µs of each step, per wake-up]} from the
    text of `perf script -F comm,tid,cpu,time,event,trace` over raw_syscalls."""
    threads = {}
    for comm, tid, t, kind, name, ret in syscall_events(lines):
        threads.setdefault((comm, tid), []).append((t, kind, name, ret))
    out = {}
    for key, events in threads.items():
        cycles = {}
        current = None  # (time the poll returned, steps so far)
        for t, kind, name, ret in events:
            if name in POLLS:
                if kind == "exit":
                    current = (t, []) if ret and ret > 0 else None
                elif current is not None:
                    steps = current[1] + [("poll", t - current[0])]
                    cycles.setdefault(tuple(s for s, _ in steps), []).append([x for _, x in steps])
                    current = None
                continue
            if current is None:
                continue
            failed = kind == "exit" and ret is not None and ret < 0
            current[1].append((("<" if kind == "exit" else ">") + name + ("!" if failed else ""),
                               t - current[0]))
        out[key] = cycles
    return out


def syscall_calls(lines):
    """Maps each thread's id to its system calls in order: (name, entered, left, result)."""
    calls = {}
    entered = {}
    for _, tid, t, kind, name, ret in syscall_events(lines):
        if kind == "enter":
            entered[tid] = (name, t)
        elif entered.get(tid, (None,))[0] == name:
            calls.setdefault(tid, []).append((name, entered.pop(tid)[1], t, ret or 0))
    return calls


PATH_SEGMENTS = ["A wake->send", "A send", "A send->B wake", "B wake->send", "B send",
                 "B send->A wake", "A wake->write", "A write", "total"]


def round_trips(a, b):
    """Segments (µs) of the round trips where thread A reads a packet from its device after a
    wake-up and sends it, B wakes after that send and sends, and A wakes after B's send and
    writes to its device."""
    woke = lambda c: c[0] in POLLS and c[3] > 0
    trips = {name: [] for name in PATH_SEGMENTS}
    bi = 0
    for i, call in enumerate(a):
        if not woke(call) or i + 1 >= len(a) or a[i + 1][0] not in ("read", "readv"):
            continue
        send = next((a[x] for x in range(i + 1, min(i + 6, len(a))) if a[x][0] in SEND_CALLS), None)
        if send is None:
            continue
        while bi < len(b) and not (woke(b[bi]) and b[bi][2] >= send[1]):
            bi += 1
        if bi >= len(b):
            break
        answer = next((b[x] for x in range(bi + 1, min(bi + 12, len(b))) if b[x][0] in SEND_CALLS), None)
        if answer is None:
            continue
        back = next((x for x in range(i + 1, min(i + 16, len(a))) if woke(a[x]) and a[x][2] >= answer[1]), None)
        if back is None:
            continue
        write = next((a[x] for x in range(back + 1, min(back + 8, len(a))) if a[x][0] in ("write", "writev")), None)
        if write is None or write[2] - call[2] > 5000:
            continue
        values = [send[1] - call[2], send[2] - send[1], b[bi][2] - send[1], answer[1] - b[bi][2],
                  answer[2] - answer[1], a[back][2] - answer[1], write[1] - a[back][2],
                  write[2] - write[1], write[2] - call[2]]
        for name, value in zip(PATH_SEGMENTS, values):
            trips[name].append(value)
    return trips


def report_path(calls):
    busiest = sorted(calls, key=lambda tid: -len(calls[tid]))[:2]
    if len(busiest) < 2:
        return "fewer than two threads made system calls"
    # Whichever order follows more round trips: the first thread is the pinging side.
    a, b = max((busiest, busiest[::-1]), key=lambda p: len(round_trips(calls[p[0]], calls[p[1]])["total"]))
    trips = round_trips(calls[a], calls[b])
    if not trips["total"]:
        return "no round trip found"
    lines = ["round trips through threads %s (A) and %s (B): %d; µs   p50    mean     p99" % (a, b, len(trips["total"]))]
    for name in PATH_SEGMENTS:
        values = trips[name]
        lines.append("  %-16s %10.1f %7.1f %7.1f" % (name, percentile(values, 50), sum(values) / len(values),
                                                   percentile(values, 99)))
    return "\n".join(lines)


def report_syscalls(threads, least=20):
    lines = ["per wake-up, from the poll's return to the next poll (µs, median; > enter, < leave, "
             "! failed)"]
    for (comm, tid), cycles in sorted(threads.items(), key=lambda kv: -sum(map(len, kv[1].values()))):
        common = sorted(((len(r), seq, r) for seq, r in cycles.items() if len(r) >= least),
                        key=lambda x: -x[0])
        if not common:
            continue
        lines.append("  %s %s" % (comm, tid))
        for count, seq, runs in common[:4]:
            medians = [sorted(r[i] for r in runs)[len(runs) // 2] for i in range(len(seq))]
            lines.append("    %4d x " % count + " ".join("%s@%.0f" % (s, m) for s, m in zip(seq, medians)))
    return "\n".join(lines)


def report_wakes(pairs, trips):
    per = " per round trip" if trips else ""
    lines = ["wake-ups%s (waker -> wakee: count, to another CPU, to an idle CPU; delay to run "
             "p50/p90/max µs)" % per]
    scale = 1.0 / trips if trips else 1.0
    total = idle = rare = 0.0
    for (waker, wakee), (count, remote, to_idle, delays) in sorted(pairs.items(), key=lambda kv: -kv[1][0]):
        delays.sort()
        q = lambda p: delays[min(len(delays) - 1, int(p * len(delays)))] if delays else 0.0
        total += count * scale
        idle += to_idle * scale
        if trips and count * scale < 0.05:
            rare += count * scale
            continue
        lines.append("  %-16s -> %-16s %6.2f %6.2f %6.2f   %5.0f %5.0f %6.0f" % (
            waker[:16], wakee[:16], count * scale, remote * scale, to_idle * scale, q(0.5), q(0.9),
            delays[-1] if delays else 0.0))
    if rare:
        lines.append("  (pairs below 0.05 per round trip: %.2f in all)" % rare)
    lines.append("  all: %.2f, of which %.2f to an idle CPU" % (total, idle))
    return "\n".join(lines)


FTRACE_LINE = re.compile(r"^\s*(.+)-(\d+)\s+(?:\(\s*[-\d]+\)\s+)?\[(\d+)\]\s+(?:\S{4,5}\s+)?"
                         r"([\d.]+):\s+(\w+):\s+(.*)$")
TRIP_SEGMENTS = ["ping->A run", "A work", "A->B run", "B work", "B->A run", "A work 2",
                 "A->ping run", "total"]
# How long after the access monitor ran a round trip counts as following it (µs).
MONITOR_WINDOW = 20000.0


def ftrace_events(lines):
    """(task name, thread id, CPU, time µs, event, fields) of each event line of an ftrace text
    trace (the kernel's trace file, with or without its flags column)."""
    for line in lines:
        m = FTRACE_LINE.match(line)
        if m:
            yield (m.group(1).strip(), int(m.group(2)), int(m.group(3)), float(m.group(4)) * 1e6,
                   m.group(5), m.group(6))


def ping_trips(events):
    """ping's round trips in a scheduler trace: each the list of wake-ups from ping's wake-up of
    another task (the tunnel's reader, woken by the request) to a task's wake-up of ping (the
    reply), keeping only those made by ping or by a task the trip woke. A wake-up is a dict:
    t, waker, waker_tid, cpu (the waker's), wakee, tid, ran (µs, None if never seen) and
    ran_cpu."""
    pending = {}  # woken thread -> its wake-up, until it runs
    trips, trip, tids = [], None, set()
    for comm, tid, cpu, t, event, rest in events:
        if event == "sched_switch":
            n = re.search(r"next_pid=(\d+)", rest)
            woken = pending.pop(int(n.group(1)), None) if n else None
            if woken is not None:
                woken["ran"], woken["ran_cpu"] = t, cpu
            continue
        if event != "sched_waking":
            continue
        w = re.search(r"comm=(.+?) pid=(\d+) ", rest)
        if not w or int(w.group(2)) in pending:
            continue
        wake = {"t": t, "waker": comm, "waker_tid": tid, "cpu": cpu, "wakee": w.group(1),
                "tid": int(w.group(2)), "ran": None, "ran_cpu": None}
        by_ping, by_trip = comm == "ping", trip is not None and tid in tids
        if wake["wakee"] == "ping":
            if by_trip:
                pending[wake["tid"]] = wake
                trips.append(trip + [wake])
                trip = None
        elif by_ping or by_trip:
            if trip is None:
                if not by_ping:
                    continue
                trip, tids = [], set()
            pending[wake["tid"]] = wake
            trip.append(wake)
            tids.add(wake["tid"])
    return trips


def trip_segments(trip):
    """The segments (µs, as TRIP_SEGMENTS) of a trip that is the plain chain ping -> A -> B -> A
    -> ping, each woken by the one before, and whether each of the four wakees ran on its
    waker's CPU; None for any other trip."""
    if len(trip) != 4 or any(w["ran"] is None for w in trip):
        return None
    if any(trip[i]["waker_tid"] != trip[i - 1]["tid"] for i in range(1, 4)):
        return None
    segments = []
    for i, w in enumerate(trip):
        segments.append(w["ran"] - w["t"])
        if i < 3:
            segments.append(trip[i + 1]["t"] - w["ran"])
    segments.append(trip[3]["ran"] - trip[0]["t"])
    return segments, [w["ran_cpu"] == w["cpu"] for w in trip]


def monitor_runs(events):
    """When (µs) the kernel's data-access monitor (DAMON's kdamond threads) began to run in a
    scheduler trace. Each of its samples clears the accessed bits of pages all over memory; on
    some virtual machines every process is slower for a while after."""
    return [t for _, _, _, t, event, rest in events
            if event == "sched_switch" and "next_comm=kdamond" in rest]


def after_monitor(trip, starts):
    """Whether the access monitor began to run within MONITOR_WINDOW µs before `trip` began or
    while it lasted."""
    begin, end = trip[0]["t"], trip[-1]["t"]
    return any(begin - MONITOR_WINDOW <= s <= end for s in starts)


def report_trips(trips, near_monitor=None):
    """Pooled figures of `trips` (from ping_trips over one or more traces); `near_monitor`, one
    flag per trip (after_monitor), splits the totals into those the access monitor preceded
    and the others."""
    totals = [trip[-1]["t"] - trip[0]["t"] for trip in trips]
    if not totals:
        return "no round trips of ping in the trace"
    chains = [c for c in (trip_segments(trip) for trip in trips) if c]
    lines = ["round trips %d: p50 %.0f p90 %.0f p99 %.0f µs, over 2 ms %d; plain chains %d" % (
        len(totals), percentile(totals, 50), percentile(totals, 90), percentile(totals, 99),
        sum(1 for x in totals if x > 2000), len(chains))]
    if near_monitor and any(near_monitor):
        groups = []
        for flag, name in ((True, "within %d ms after the kernel's access monitor (kdamond) ran"
                            % (MONITOR_WINDOW / 1000)), (False, "the others")):
            values = [x for x, near in zip(totals, near_monitor) if near == flag]
            if values:
                groups.append("%s %d: p50 %.0f p90 %.0f p99 %.0f" % (
                    name, len(values), percentile(values, 50), percentile(values, 90),
                    percentile(values, 99)))
        lines.append("  " + "; ".join(groups))
    for i, name in enumerate(TRIP_SEGMENTS):
        if not chains:
            break
        values = [c[0][i] for c in chains]
        line = "  %-12s p50 %5.0f p90 %5.0f p99 %5.0f" % (
            name, percentile(values, 50), percentile(values, 90), percentile(values, 99))
        if i % 2 == 0 and i < 7:
            line += "  on the waker's CPU %.2f" % (sum(1 for c in chains if c[1][i // 2]) / len(chains))
        lines.append(line)
    return "\n".join(lines)


def read_text(path):
    opener = gzip.open if path.endswith(".gz") else open
    with opener(path, "rt", errors="replace") as f:
        return f.read().splitlines()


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
    sched = [
        "ping 10 [000] 1.000000: sched:sched_waking: comm=tap-recv pid=20 prio=120 target_cpu=001",
        "ping 10 [000] 1.000010: sched:sched_switch: prev_comm=ping prev_pid=10 prev_prio=120 "
        "prev_state=S ==> next_comm=swapper/0 next_pid=0 next_prio=120",
        "swapper 0 [001] 1.000050: sched:sched_switch: prev_comm=swapper/1 prev_pid=0 "
        "prev_prio=120 prev_state=R ==> next_comm=tap-recv next_pid=20 next_prio=120",
        "tap-recv 20 [001] 1.000100: sched:sched_waking: comm=ping pid=10 prio=120 target_cpu=001",
        "tap-recv 20 [001] 1.000110: sched:sched_switch: prev_comm=tap-recv prev_pid=20 "
        "prev_prio=120 prev_state=S ==> next_comm=ping next_pid=10 next_prio=120",
        "bash 5 [002] 1.000200: sched:sched_waking: comm=sleep pid=6 prio=120 target_cpu=002"]
    pairs = wakes(sched)
    assert pairs[("ping", "tap-recv")][:3] == [1, 1, 1], pairs
    assert abs(pairs[("ping", "tap-recv")][3][0] - 50.0) < 0.01, pairs
    assert pairs[("tap-recv", "ping")][:3] == [1, 0, 0] and len(pairs) == 2, pairs
    assert "all: 1.00, of which 0.50 to an idle CPU" in report_wakes(pairs, 2)
    calls = [
        "nice-loop 7 [001] 2.000000: raw_syscalls:sys_exit: NR 7 = 1",
        "nice-loop 7 [001] 2.000010: raw_syscalls:sys_enter: NR 47 (12, 0, 0, 0, 0, 0)",
        "nice-loop 7 [001] 2.000012: raw_syscalls:sys_exit: NR 47 = 124",
        "nice-loop 7 [001] 2.000030: raw_syscalls:sys_enter: NR 47 (12, 0, 0, 0, 0, 0)",
        "nice-loop 7 [001] 2.000031: raw_syscalls:sys_exit: NR 47 = -11",
        "nice-loop 7 [001] 2.000040: raw_syscalls:sys_enter: NR 7 (0, 0, 0, 0, 0, 0)",
        "nice-loop 7 [001] 2.000500: raw_syscalls:sys_exit: NR 7 = 0"]  # a time-out: no cycle
    cycles = syscall_cycles(calls)
    seq = (">recvmsg", "<recvmsg", ">recvmsg", "<recvmsg!", "poll")
    assert list(cycles[("nice-loop", "7")]) == [seq], cycles
    assert [round(x) for x in cycles[("nice-loop", "7")][seq][0]] == [10, 12, 30, 31, 40], cycles
    assert ">recvmsg@10 <recvmsg@12 >recvmsg@30 <recvmsg!@31 poll@40" in report_syscalls(cycles, 1)
    path = [  # A (tid 1) reads and sends at 100, B (tid 2) wakes at 150 and answers, A writes
        "a 1 [0] 0.000050: raw_syscalls:sys_enter: NR 7 (0)", "a 1 [0] 0.000100: raw_syscalls:sys_exit: NR 7 = 1",
        "a 1 [0] 0.000110: raw_syscalls:sys_enter: NR 19 (0)", "a 1 [0] 0.000115: raw_syscalls:sys_exit: NR 19 = 84",
        "a 1 [0] 0.000130: raw_syscalls:sys_enter: NR 44 (0)", "a 1 [0] 0.000170: raw_syscalls:sys_exit: NR 44 = 124",
        "a 1 [0] 0.000180: raw_syscalls:sys_enter: NR 7 (0)",
        "b 2 [1] 0.000060: raw_syscalls:sys_enter: NR 7 (0)", "b 2 [1] 0.000150: raw_syscalls:sys_exit: NR 7 = 1",
        "b 2 [1] 0.000160: raw_syscalls:sys_enter: NR 47 (0)", "b 2 [1] 0.000162: raw_syscalls:sys_exit: NR 47 = 124",
        "b 2 [1] 0.000200: raw_syscalls:sys_enter: NR 44 (0)", "b 2 [1] 0.000220: raw_syscalls:sys_exit: NR 44 = 124",
        "b 2 [1] 0.000230: raw_syscalls:sys_enter: NR 7 (0)",
        "a 1 [0] 0.000260: raw_syscalls:sys_exit: NR 7 = 1",
        "a 1 [0] 0.000270: raw_syscalls:sys_enter: NR 47 (0)", "a 1 [0] 0.000272: raw_syscalls:sys_exit: NR 47 = 124",
        "a 1 [0] 0.000290: raw_syscalls:sys_enter: NR 20 (0)", "a 1 [0] 0.000300: raw_syscalls:sys_exit: NR 20 = 94"]
    path_calls = syscall_calls(sorted(path, key=lambda l: float(l.split()[3][:-1])))
    trips = round_trips(path_calls["1"], path_calls["2"])
    assert [round(trips[n][0]) for n in PATH_SEGMENTS] == [30, 40, 20, 50, 20, 60, 30, 10, 200], trips
    assert "round trips through threads 1 (A) and 2 (B): 1" in report_path(path_calls)
    trace = [  # ping (9) wakes A (1), A wakes B (2) on another CPU, B wakes A on its own, A wakes ping
        "ping-9 [000] d..2. 10.000000: sched_waking: comm=tun-a pid=1 prio=120 target_cpu=000",
        "ping-9 [000] d..2. 10.000010: sched_switch: prev_comm=ping prev_pid=9 prev_prio=120 "
        "prev_state=S ==> next_comm=tun-a next_pid=1 next_prio=120",
        "tun-a-1 [000] d.s4. 10.000050: sched_waking: comm=tun-b pid=2 prio=120 target_cpu=001",
        "<idle>-0 [001] d..2. 10.000150: sched_switch: prev_comm=swapper/1 prev_pid=0 "
        "prev_prio=120 prev_state=R ==> next_comm=tun-b next_pid=2 next_prio=120",
        "tun-a-1 [000] d..2. 10.000160: sched_switch: prev_comm=tun-a prev_pid=1 prev_prio=120 "
        "prev_state=S ==> next_comm=swapper/0 next_pid=0 next_prio=120",
        "kworker-7 [003] d..2. 10.000170: sched_waking: comm=tun-b pid=8 prio=120 target_cpu=003",
        "tun-b-2 [001] d.s4. 10.000200: sched_waking: comm=tun-a pid=1 prio=120 target_cpu=000",
        "tun-b-2 [001] d..2. 10.000210: sched_switch: prev_comm=tun-b prev_pid=2 prev_prio=120 "
        "prev_state=S ==> next_comm=tun-a next_pid=1 next_prio=120",
        "tun-a-1 [001] D..3. 10.000260: sched_waking: comm=ping pid=9 prio=120 target_cpu=000",
        "<idle>-0 [000] d..2. 10.000300: sched_switch: prev_comm=swapper/0 prev_pid=0 "
        "prev_prio=120 prev_state=R ==> next_comm=ping next_pid=9 next_prio=120",
        "<idle>-0 [000] d.h1. 10.010000: sched_waking: comm=ping pid=9 prio=120 target_cpu=000",
        "tun-a-1 [000] d.s4. 10.010050: sched_waking: comm=tun-b pid=2 prio=120 target_cpu=001"]
    trips = ping_trips(ftrace_events(trace))
    assert len(trips) == 1 and [w["wakee"] for w in trips[0]] == ["tun-a", "tun-b", "tun-a", "ping"], trips
    segments, behind = trip_segments(trips[0])
    assert [round(x) for x in segments] == [10, 40, 100, 50, 10, 50, 40, 300], segments
    assert behind == [True, False, True, False], behind
    assert "round trips 1: p50 260" in report_trips(trips) and "A->B run" in report_trips(trips)
    monitor = ["kdamond.0-5 [002] d..2. 9.990000: sched_switch: prev_comm=kdamond.0 prev_pid=5 "
               "prev_prio=120 prev_state=S ==> next_comm=swapper/2 next_pid=0 next_prio=120",
               "<idle>-0 [002] d..2. 9.995000: sched_switch: prev_comm=swapper/2 prev_pid=0 "
               "prev_prio=120 prev_state=R ==> next_comm=kdamond.0 next_pid=5 next_prio=120"]
    starts = monitor_runs(ftrace_events(monitor + trace))
    assert starts == [9.995e6], starts
    assert after_monitor(trips[0], starts) and not after_monitor(trips[0], [9.97e6, 10.001e6])
    split = report_trips(trips * 2, [True, False])
    assert "(kdamond) ran 1: p50 260" in split and "the others 1: p50 260" in split, split
    assert "kdamond" not in report_trips(trips, [False])
    trips = slowest(parse(a), parse(b), 5)
    assert len(trips) == 1 and trips[0][1] == 149.0 and trips[0][4] == 5.0, trips
    print("ping_trace self-test passed")


def main(argv):
    if argv[1:] == ["--self-test"]:
        self_test()
        return 0
    if len(argv) in (3, 4) and argv[1] == "--wakes":
        text = subprocess.run(["perf", "script", "-i", argv[2], "-F", "comm,tid,cpu,time,event,trace"],
                              capture_output=True, text=True, check=True).stdout
        print(report_wakes(wakes(text.splitlines()), int(argv[3]) if len(argv) == 4 else 0))
        return 0
    if len(argv) == 3 and argv[1] == "--path":
        text = subprocess.run(["perf", "script", "-i", argv[2], "-F", "comm,tid,cpu,time,event,trace"],
                              capture_output=True, text=True, check=True).stdout
        print(report_path(syscall_calls(text.splitlines())))
        return 0
    if len(argv) >= 3 and argv[1] == "--trips":
        trips, near = [], []
        for path in argv[2:]:
            events = list(ftrace_events(read_text(path)))
            starts = monitor_runs(events)
            here = ping_trips(events)
            trips += here
            near += [after_monitor(trip, starts) for trip in here]
        print(report_trips(trips, near))
        return 0
    if len(argv) == 3 and argv[1] == "--syscalls":
        text = subprocess.run(["perf", "script", "-i", argv[2], "-F", "comm,tid,cpu,time,event,trace"],
                              capture_output=True, text=True, check=True).stdout
        print(report_syscalls(syscall_cycles(text.splitlines())))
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
