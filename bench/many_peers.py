#!/usr/bin/env python3
"""The body of bench/many_peers.sh (see there): one hub engine linked with N peer engines."""
import json
import os
import queue
import re
import secrets
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time

HARNESS = sys.argv[1]
COUNTS = [int(n) for n in os.environ.get("COUNTS", "10 50 100 200").split()]
IDLE_SECONDS = float(os.environ.get("IDLE_SECONDS", "60"))
SECONDS_PER_RUN = int(os.environ.get("SECONDS_PER_RUN", "10"))
FLOWS = int(os.environ.get("FLOWS", "8"))
BATCH = int(os.environ.get("BATCH", "20"))
TUNABLES = os.environ.get("TUNABLES", "")
PEER_TUNABLES = os.environ.get("PEER_TUNABLES", "")
KEEP_LOGS = os.environ.get("KEEP_LOGS", "")
HOLD_SECONDS = float(os.environ.get("HOLD_SECONDS", "0"))
SETTLE_SECONDS = float(os.environ.get("SETTLE_SECONDS", "10"))
LINK_TIMEOUT = 120.0
if not COUNTS or min(COUNTS) < 1 or max(COUNTS) > 60000 or COUNTS != sorted(COUNTS):
    sys.exit("COUNTS must be growing numbers from 1 to 60000")

TAG = "%d%s" % (os.getpid() % 100000, secrets.token_hex(2))
PREFIX = "omp" + TAG
HUB_NS = PREFIX + "-h"
WORK = tempfile.mkdtemp(prefix="orvane-many-peers.")
HUB_OVERLAY = "10.79.0.1"
HUB_UNDERLAY = "10.201.0.1"


def overlay(i):
    return "10.79.%d.%d" % ((i + 1) // 250, (i + 1) % 250 + 2)


def underlay(i):
    return "10.201.%d.%d" % ((i + 1) // 250, (i + 1) % 250 + 2)


def run(*args):
    subprocess.run(args, check=True, stdout=subprocess.DEVNULL)


class Engine:
    """One engine_harness in a namespace: requests go to its input, events come back."""

    def __init__(self, name, ns):
        self.name = name
        self.ns = ns
        self.log = os.path.join(WORK, name + ".log")
        self.proc = subprocess.Popen(["ip", "netns", "exec", ns, HARNESS],
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=open(self.log, "wb"), bufsize=0)
        self.events = []
        self.cond = threading.Condition()
        self.lock = threading.Lock()
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for line in self.proc.stdout:
            try:
                e = json.loads(line)["ORVANE"]
            except (ValueError, KeyError):
                continue
            with self.cond:
                self.events.append(e)
                self.cond.notify_all()

    def send(self, request):
        with self.lock:
            self.proc.stdin.write((json.dumps(request) + "\n").encode())

    def wait(self, accept, timeout):
        end = time.monotonic() + timeout
        seen = 0
        with self.cond:
            while True:
                for e in self.events[seen:]:
                    if accept(e):
                        return e
                seen = len(self.events)
                left = end - time.monotonic()
                if left <= 0 or self.proc.poll() is not None:
                    raise TimeoutError("%s: no matching event within %.0f s" % (self.name, timeout))
                self.cond.wait(min(left, 1.0))

    def answer(self, command, link_id, timeout=LINK_TIMEOUT):
        def accept(e):
            return (e.get("ControlType") == "SkiffenResponse" and
                    e.get("Request", {}).get("Command") == command and
                    e.get("Request", {}).get("LinkId", "") == link_id)
        return self.wait(accept, timeout)

    def stop(self):
        try:
            self.send({"Command": "Quit"})
            self.proc.stdin.close()
        except (BrokenPipeError, OSError, ValueError):
            pass


def make_tunnel(engine, address, extra=""):
    for text in (TUNABLES, extra):
        if text:
            update = json.loads(text)
            update["Command"] = "UpdateMetadata"
            engine.send(update)
    engine.send({"Command": "CreateTunnel", "TunnelId": "t", "TapName": "orvmp",
                 "IP4": address, "IP4PrefixLen": 16, "MTU4": 1400})
    engine.answer("CreateTunnel", "", 30)


def link_request(link_id, uid, vip, answer):
    m = answer["Response"]["Message"] if answer else {}
    return {"Command": "CreateLink", "TunnelId": "t", "LinkId": link_id,
            "PeerInfo": {"UID": uid, "VIP4": vip, "CAS": m.get("CAS", ""),
                         "FPR": m.get("FPR", ""), "CasDone": m.get("CasDone", False)}}


hub = None
peers = []
namespaces = []


def ipv4_only(ns):
    # One address per side, as on a device with one network interface: without this every
    # veth end of the hub's bridge would carry an IPv6 link-local address, and each of the
    # hub's links would gather a candidate (and open a socket) on each of them.
    run("ip", "netns", "exec", ns, "sysctl", "-q", "-w", "net.ipv6.conf.all.disable_ipv6=1",
        "net.ipv6.conf.default.disable_ipv6=1")


def add_peer(i):
    ns = "%s-p%d" % (PREFIX, i)
    run("ip", "netns", "add", ns)
    namespaces.append(ns)
    ipv4_only(ns)
    run("ip", "-n", ns, "link", "set", "lo", "up")
    run("ip", "link", "add", "h%dp" % i, "netns", HUB_NS, "type", "veth", "peer", "name", "eth0",
        "netns", ns)
    run("ip", "-n", HUB_NS, "link", "set", "h%dp" % i, "master", "br0", "up")
    run("ip", "-n", ns, "addr", "add", underlay(i) + "/16", "dev", "eth0")
    run("ip", "-n", ns, "link", "set", "eth0", "up")
    engine = Engine("peer%d" % i, ns)
    make_tunnel(engine, overlay(i), PEER_TUNABLES)
    peers.append(engine)
    return engine


def link_up(i):
    """Sets up the hub's link with peer i; answers its set-up time in seconds."""
    peer = peers[i]
    link_id = "L%d" % i
    start = time.monotonic()
    hub.send(link_request(link_id, "peer%d" % i, overlay(i), None))
    from_hub = hub.answer("CreateLink", link_id)
    peer.send(link_request("L", "hub", HUB_OVERLAY, from_hub))
    from_peer = peer.answer("CreateLink", "L")
    hub.send(link_request(link_id, "peer%d" % i, overlay(i), from_peer))
    hub.wait(lambda e: e.get("Request", {}).get("Command") == "LinkStateChange" and
             e["Request"].get("LinkId") == link_id and
             e["Request"].get("Data") == "LINK_STATE_UP", LINK_TIMEOUT)
    return time.monotonic() - start


def proc_figures(pid):
    status = open("/proc/%d/status" % pid).read()
    threads = int(re.search(r"Threads:\s+(\d+)", status).group(1))
    rss = int(re.search(r"VmRSS:\s+(\d+)", status).group(1))
    fds = len(os.listdir("/proc/%d/fd" % pid))
    names = {}
    for task in os.listdir("/proc/%d/task" % pid):
        try:
            comm = open("/proc/%d/task/%s/comm" % (pid, task)).read().strip()
        except OSError:
            continue
        names[comm] = names.get(comm, 0) + 1
    return threads, rss, fds, names


def cpu_seconds(pid):
    fields = open("/proc/%d/stat" % pid).read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def pmtu_settled():
    # Every path-MTU discovery that started (one runs after each link comes up) has ended.
    text = open(hub.log, errors="replace").read()
    started = text.count("PMTU Discovery started")
    return started > 0 and len(re.findall(r"PMTU configured|PMTU Discovery failed", text)) >= started


def throughput(count):
    """Total TCP throughput (Gbit/s, receivers) of one flow from the hub to each of `count` peers."""
    servers, clients = [], []
    for i in range(count):
        servers.append(subprocess.Popen(
            ["timeout", str(SECONDS_PER_RUN + 40), "ip", "netns", "exec", peers[i].ns, "iperf3",
             "-s", "-1", "-B", overlay(i)], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))
    # Each server listens before its client starts (bounded: a busy machine starts them slowly).
    for i in range(count):
        end = time.monotonic() + 15
        while time.monotonic() < end:
            out = subprocess.run(["ip", "netns", "exec", peers[i].ns, "ss", "-Hltn", "src",
                                  overlay(i)], capture_output=True, text=True).stdout
            if out.strip():
                break
            time.sleep(0.1)
    for i in range(count):
        clients.append(subprocess.Popen(
            ["timeout", str(SECONDS_PER_RUN + 30), "ip", "netns", "exec", HUB_NS, "iperf3", "-c",
             overlay(i), "-t", str(SECONDS_PER_RUN), "-J"], stdout=subprocess.PIPE,
            stderr=subprocess.DEVNULL))
    total, failed = 0.0, 0
    for c in clients:
        out, _ = c.communicate()
        try:
            result = json.loads(out)
            end = result["end"]
            bits = (end.get("sum_received") or end["sum"])["bits_per_second"]
            if result.get("error") or bits <= 0:
                raise ValueError(result.get("error") or "no bytes received")
            total += bits
        except (ValueError, KeyError, TypeError) as error:
            failed += 1
            print("      flow %d of %d failed: %s" % (clients.index(c) + 1, count, error),
                  flush=True)
    for s in servers:
        try:
            s.wait(10)
        except subprocess.TimeoutExpired:
            s.kill()
    return total / 1e9, failed


def unreachable(count):
    """The peers among the first `count` that no longer answer a ping through their link."""
    pings = [subprocess.Popen(["timeout", "20", "ip", "netns", "exec", HUB_NS, "ping", "-c", "5",
                               "-i", "0.2", "-W", "2", overlay(i)],
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
             for i in range(count)]
    return [i for i, p in enumerate(pings) if p.wait() != 0]


def cleanup(*_):
    for engine in [hub] + peers:
        if engine:
            engine.stop()
    end = time.monotonic() + 10
    for engine in [hub] + peers:
        if engine:
            try:
                engine.proc.wait(max(0.1, end - time.monotonic()))
            except subprocess.TimeoutExpired:
                engine.proc.kill()
                engine.proc.wait()
    if KEEP_LOGS:
        os.makedirs(KEEP_LOGS, exist_ok=True)
        for name in os.listdir(WORK):
            shutil.copy(os.path.join(WORK, name), KEEP_LOGS)
    for ns in reversed(namespaces):
        subprocess.run(["ip", "netns", "del", ns], stderr=subprocess.DEVNULL)
    shutil.rmtree(WORK, ignore_errors=True)


def on_signal(*_):
    raise KeyboardInterrupt


def main():
    global hub
    signal.signal(signal.SIGTERM, on_signal)
    run("ip", "netns", "add", HUB_NS)
    namespaces.append(HUB_NS)
    ipv4_only(HUB_NS)
    run("ip", "-n", HUB_NS, "link", "set", "lo", "up")
    run("ip", "-n", HUB_NS, "link", "add", "br0", "type", "bridge")
    run("ip", "-n", HUB_NS, "addr", "add", HUB_UNDERLAY + "/16", "dev", "br0")
    run("ip", "-n", HUB_NS, "link", "set", "br0", "up")
    hub = Engine("hub", HUB_NS)
    make_tunnel(hub, HUB_OVERLAY)
    time.sleep(1.0)
    base = proc_figures(hub.proc.pid)
    print("hub with its tunnel and no link: %d threads, %.1f MB resident, %d descriptors" %
          (base[0], base[1] / 1024, base[2]))
    print("%5s %8s %9s %5s %9s %8s %8s %8s %9s %9s %9s" %
          ("N", "threads", "RSS MB", "fds", "idle CPU", "1st s", "Nth s", "flows", "Gbit/s",
           "1 flow", "after MB"))
    rows = []
    # The first link alone, for the set-up time of a link on an engine with no other.
    add_peer(0)
    first = link_up(0)
    for n in COUNTS:
        # Every peer but the last comes up in batches; the Nth alone, once the others are up.
        while len(peers) < n - 1:
            todo = list(range(len(peers), min(n - 1, len(peers) + BATCH)))
            for i in todo:
                add_peer(i)
            results, errors = {}, []

            def one(i):
                try:
                    results[i] = link_up(i)
                except Exception as error:  # reported below, the bench stops
                    errors.append("link %d: %s" % (i, error))
            workers = [threading.Thread(target=one, args=(i,)) for i in todo]
            for w in workers:
                w.start()
            for w in workers:
                w.join()
            if errors:
                raise RuntimeError("; ".join(errors))
        if len(peers) < n:
            add_peer(n - 1)
            nth = link_up(n - 1)
        else:
            nth = first
        # Let the links' set-up work (path MTU, the first consent checks) end, then measure.
        pmtu_end = time.monotonic() + 120
        while not pmtu_settled() and time.monotonic() < pmtu_end:
            time.sleep(0.5)
        time.sleep(5.0)
        c0, t0 = cpu_seconds(hub.proc.pid), time.monotonic()
        time.sleep(IDLE_SECONDS)
        idle = 100.0 * (cpu_seconds(hub.proc.pid) - c0) / (time.monotonic() - t0)
        # What the engine holds once its links have been idle for that long.
        threads, rss, fds, names = proc_figures(hub.proc.pid)
        flows = min(FLOWS, n)
        gbits, failed = throughput(flows)
        # One flow to one peer in the same conditions, for the ratio.
        single, singleFailed = throughput(1)
        # Every link that carried a flow still carries pings afterwards.
        lost = unreachable(flows)
        # What the engine still holds a while after the flows.
        time.sleep(SETTLE_SECONDS)
        after = proc_figures(hub.proc.pid)[1]
        rows.append((n, threads, rss, fds, idle, first, nth, flows, gbits, after))
        notes = []
        if failed + singleFailed:
            notes.append("%d flows failed" % (failed + singleFailed))
        if lost:
            notes.append("peers %s unreachable after the flows" % ", ".join(map(str, lost)))
        print("%5d %8d %9.1f %5d %8.2f%% %8.2f %8.2f %8d %9.2f %9.2f %9.1f%s" %
              (n, threads, rss / 1024, fds, idle, first, nth, flows, gbits, single, after / 1024,
               " (%s)" % "; ".join(notes) if notes else ""),
              flush=True)
        print("      threads by name: " + ", ".join(
            "%s %d" % kv for kv in sorted(names.items(), key=lambda kv: -kv[1])), flush=True)
    if HOLD_SECONDS > 0:
        print("holding for %.0f s: hub namespace %s, peers %s-p0 ... (overlay 10.79.0.2 ...)" %
              (HOLD_SECONDS, HUB_NS, PREFIX), flush=True)
        time.sleep(HOLD_SECONDS)
    if rows:
        n, threads, rss, fds, _, _, _, _, _, after = rows[-1]
        print("per link at N=%d (hub minus its linkless figures): %.2f threads, %.0f KiB "
              "(%.0f KiB %.0f s after the flows), %.2f descriptors" %
              (n, (threads - base[0]) / n, (rss - base[1]) / n, (after - base[1]) / n,
               SETTLE_SECONDS, (fds - base[2]) / n))


if __name__ == "__main__":
    try:
        main()
    except KeyboardInterrupt:
        print("interrupted", file=sys.stderr)
        sys.exit(130)
    finally:
        cleanup()
