#!/bin/bash
# Throughput and latency through one link (P2P, relayed over TURN UDP, or TURN over TCP) between two engines in two network
# namespaces, next to the same figures on the bare veth pair between them, and the CPU time
# the two engines used (also per GB of the TCP A->B run). Needs root, iperf3, and the
# engine_harness helper program.
# Usage: bench/tunnel.sh [build-dir]   (default: build)
# Environment: LINK (p2p: the direct ICE link; relay: TURN over UDP; atcp: TURN over TCP, both
# through a coturn started in the first namespace), SECONDS_PER_RUN (10), PINGS (1000), PING_SIZE (56),
# TUNABLES (engine tunables as a JSON object, sent to both engines), PROFILE (a perf data file: profile one TCP run instead, with
# per-thread CPU time and the drop counters of every stage), TESTS (which measurements, default
# "tcp tcp-r udp udp-r ping"), BARE (0: skip the bare veth's figures), TRACE (1: time-stamp
# the pings at each stage of both engines and print where their time goes, bench/ping_trace.py),
# UDP_RATE (offered rate of the UDP runs, iperf3 -b: default 0, unlimited), LOGS (a path prefix:
# the engines' logs are kept as <prefix>.a.log and <prefix>.b.log), QUIET_SECONDS (wait this
# long with the link idle before measuring, default 0: past DirectReceiveIdleMilli, the figures
# are those of a link that was idle, as a first ping after a pause sees it), SCHED (1: record
# the scheduler on this script's CPUs during the link's pings, perf sched, and print the
# wake-ups per round trip: which thread woke which, on another CPU or an idle one, and how long
# each wakee took to run; bench/ping_trace.py --wakes), SYSCALLS (1: record both engines'
# system calls during the link's pings and print, per thread, when each call of a wake-up
# began and ended, and each round trip's segments between the two sides; bench/ping_trace.py
# --syscalls and --path), AB_A and AB_B (two sets of tunables as JSON objects: TCP A->B with each
# in turn, AB_ROUNDS times, on the same engines; nothing else).
set -euo pipefail
BUILD=${1:-$(dirname "$0")/../build}
HARNESS=$(realpath "$BUILD/bin/engine_harness")
SECONDS_PER_RUN=${SECONDS_PER_RUN:-10}
LINK=${LINK:-p2p}
case "$LINK" in p2p | relay | atcp) ;; *) echo "LINK must be p2p, relay or atcp" >&2; exit 2 ;; esac
PT=""
PINGS=${PINGS:-1000}
TAG=$$
A=orv-bench-a-$TAG
B=orv-bench-b-$TAG
DIR=$(mktemp -d)
PA=""
PB=""
cleanup() {
  exec 3>&- 4>&- 2>/dev/null || true
  [ -n "$PA" ] && kill "$PA" 2>/dev/null || true
  [ -n "$PB" ] && kill "$PB" 2>/dev/null || true
  [ -n "$PT" ] && kill "$PT" 2>/dev/null || true
  sleep 1
  if [ -n "${LOGS:-}" ]; then
    cp "$DIR/la" "$LOGS.a.log" 2>/dev/null || true
    cp "$DIR/lb" "$LOGS.b.log" 2>/dev/null || true
  fi
  ip netns del "$A" 2>/dev/null || true
  ip netns del "$B" 2>/dev/null || true
  rm -rf "$DIR"
}
trap cleanup EXIT

ip netns add "$A"
ip netns add "$B"
ip -n "$A" link set lo up
ip -n "$B" link set lo up
ip link add bva$TAG netns "$A" type veth peer name bvb$TAG netns "$B"
ip -n "$A" addr add 192.168.78.1/24 dev bva$TAG
ip -n "$B" addr add 192.168.78.2/24 dev bvb$TAG
ip -n "$A" link set bva$TAG up
ip -n "$B" link set bvb$TAG up

if [ "$LINK" != p2p ]; then
  # The TURN server both engines relay through, on the first namespace's veth address.
  ip netns exec "$A" turnserver --listening-ip=192.168.78.1 --listening-port=3478 \
    --relay-ip=192.168.78.1 --min-port=40000 --max-port=40999 --lt-cred-mech \
    --user=bench:bench --realm=orvane.bench --no-cli --no-dtls --no-tls --no-rfc5780 \
    --log-file="$DIR/turn.log" --simple-log --no-stdout-log --pidfile="$DIR/turn.pid" \
    --db="$DIR/turndb" >/dev/null 2>&1 &
  PT=$!
  sleep 1
fi

mkfifo "$DIR/ca" "$DIR/cb"
ip netns exec "$A" "$HARNESS" --control "$DIR/ca" --events "$DIR/ea" 2>"$DIR/la" &
PA=$!
ip netns exec "$B" "$HARNESS" --control "$DIR/cb" --events "$DIR/eb" 2>"$DIR/lb" &
PB=$!
exec 3>"$DIR/ca" 4>"$DIR/cb"

# Prints the first delivered part of events file $1 that the Python expression $2 accepts
# (e is the "ORVANE" object), waiting up to 30 s.
wait_event() {
  python3 - "$1" "$2" <<'PY'
import json, sys, time
path, expr = sys.argv[1], sys.argv[2]
end = time.time() + 30
while time.time() < end:
    try:
        for line in open(path):
            e = json.loads(line)["ORVANE"]
            if eval(expr):
                print(json.dumps(e)); sys.exit(0)
    except FileNotFoundError:
        pass
    time.sleep(0.1)
sys.exit("timed out waiting for " + expr)
PY
}
# A CreateLink request carrying the peer's texts from answer $2 (may be empty).
create_link() {
  python3 - "$1" "$2" "$LINK" <<'PY'
import json, sys
vip, answer, link = sys.argv[1], sys.argv[2], sys.argv[3]
m = json.loads(answer)["Response"]["Message"] if answer else {}
request = {"Command": "CreateLink", "TunnelId": "t", "LinkId": "L",
           "PeerInfo": {"UID": "peer", "VIP4": vip, "CAS": m.get("CAS", ""),
                        "FPR": m.get("FPR", ""), "CasDone": m.get("CasDone", False)}}
if link != "p2p":
    # Only the transport of the path under test: the other relayed link finds no server.
    request["TurnOnly"] = True
    request["TurnServers"] = [{"Address": "192.168.78.1:3478", "User": "bench",
                               "Password": "bench", "Secure": False,
                               "Transport": "udp" if link == "relay" else "tcp"}]
print(json.dumps(request))
PY
}
answer_of='e["ControlType"] == "SkiffenResponse" and e["Request"]["Command"] == '

# TUNABLES='{"Name": value, ...}': engine tunables for both engines (UpdateMetadata).
if [ "${TRACE:-0}" = 1 ]; then
  TUNABLES=$(python3 -c 'import json, sys; t = json.loads(sys.argv[1] or "{}"); t["TracePings"] = 1; print(json.dumps(t))' "${TUNABLES:-}")
fi
# Sets the tunables of JSON object $1 on both engines.
set_tunables() {
  local update
  update=$(python3 -c 'import json, sys; t = json.loads(sys.argv[1]); t["Command"] = "UpdateMetadata"; print(json.dumps(t))' "$1")
  echo "$update" >&3
  echo "$update" >&4
}
if [ -n "${TUNABLES:-}" ]; then set_tunables "$TUNABLES"; fi
echo '{"Command":"CreateTunnel","TunnelId":"t","TapName":"orvb","IP4":"10.78.0.1","IP4PrefixLen":24,"MTU4":1400}' >&3
echo '{"Command":"CreateTunnel","TunnelId":"t","TapName":"orvb","IP4":"10.78.0.2","IP4PrefixLen":24,"MTU4":1400}' >&4
wait_event "$DIR/ea" "$answer_of \"CreateTunnel\"" >/dev/null
wait_event "$DIR/eb" "$answer_of \"CreateTunnel\"" >/dev/null
create_link 10.78.0.2 "" >&3
FROM_A=$(wait_event "$DIR/ea" "$answer_of \"CreateLink\"")
create_link 10.78.0.1 "$FROM_A" >&4
FROM_B=$(wait_event "$DIR/eb" "$answer_of \"CreateLink\"")
create_link 10.78.0.2 "$FROM_B" >&3
UP='e["Request"]["Command"] == "LinkStateChange" and e["Request"]["Data"] == "LINK_STATE_UP"'
wait_event "$DIR/ea" "$UP" >/dev/null
wait_event "$DIR/eb" "$UP" >/dev/null
ip netns exec "$A" ping -c 3 -i 0.2 -W 2 10.78.0.2 >/dev/null
# Path-MTU discovery runs when the link comes up (the TUN MTU is lowered meanwhile): the
# figures are taken once it has ended on both sides, waiting up to 60 s.
for _ in $(seq 600); do
  settled=1
  for log in "$DIR/la" "$DIR/lb"; do
    grep -q -e 'PMTU configured' -e 'PMTU Discovery failed' "$log" || settled=0
  done
  [ "$settled" = 1 ] && break
  sleep 0.1
done

# Throughput (Gbit/s, receiver side) of iperf3 from A to address $1; extra options follow.
throughput() {
  local to=$1
  shift
  # Bounded: a run whose control connection stalls must not hang the whole bench.
  timeout $((SECONDS_PER_RUN + 40)) ip netns exec "$B" iperf3 -s -1 -B "$to" >/dev/null 2>&1 &
  local server=$!
  sleep 0.5
  timeout $((SECONDS_PER_RUN + 30)) ip netns exec "$A" iperf3 -c "$to" -t "$SECONDS_PER_RUN" \
    -J "$@" >"$DIR/iperf.json" || true
  wait "$server" 2>/dev/null || true
  python3 - "$DIR/iperf.json" "$DIR/bytes" <<'PY'
import json, sys
try:
    end = json.load(open(sys.argv[1]))["end"]
    s = end.get("sum_received") or end.get("sum")
    open(sys.argv[2], "w").write("%d\n" % s.get("bytes", 0))
    extra = ""
    sent = end.get("sum_sent") or {}
    if "retransmits" in sent:
        extra = " (%d retransmits)" % sent["retransmits"]
    if "lost_percent" in s:
        extra = " (lost %.1f%%)" % s["lost_percent"]
    print("%.2f Gbit/s%s" % (s["bits_per_second"] / 1e9, extra))
except Exception as error:
    print("failed (%s)" % error)
PY
}
# Average, 99th and 50th percentile of PINGS pings at 10 ms (PING_SIZE bytes of payload, default
# 56) to address $1; with a second
# argument, under a scheduler recording into that file (SCHED=1); with a third, both engines'
# system calls are recorded into that file meanwhile (SYSCALLS=1).
latency() {
  local record=() calls=()
  [ -n "${2:-}" ] && record=(perf sched record -q -C "$(taskset -pc $$ | sed 's/.*: //')" -o "$2" --)
  # shellcheck disable=SC2054  # the commas separate perf's events, not array elements
  [ -n "${3:-}" ] && calls=(perf record -q -e raw_syscalls:sys_enter,raw_syscalls:sys_exit -p "$PA,$PB" -o "$3" --)
  "${record[@]}" "${calls[@]}" ip netns exec "$A" ping -c "$PINGS" -i 0.01 -s "${PING_SIZE:-56}" -W 1 "$1" | python3 -c '
import re, sys
rtts = sorted(float(m.group(1)) for m in re.finditer(r"time=([0-9.]+)", sys.stdin.read()))
if not rtts:
    print("failed"); sys.exit()
rank = lambda q: rtts[min(len(rtts) - 1, max(0, int(round(q * len(rtts))) - 1))]
print("avg %.3f ms, p99 %.3f ms, p50 %.3f ms (%d replies)" % (sum(rtts) / len(rtts), rank(0.99),
      rank(0.5), len(rtts)))'
}
cpu() {
  python3 - "$PA" "$PB" <<'PY'
import os, sys
tick = os.sysconf("SC_CLK_TCK")
total = 0
for pid in sys.argv[1:]:
    fields = open("/proc/%s/stat" % pid).read().rsplit(")", 1)[1].split()
    total += int(fields[11]) + int(fields[12])
print("%.2f" % (total / tick))
PY
}

# PROFILE=<file>: record call graphs of both engines during one TCP run A->B (perf), print
# each engine thread's CPU time for that run, and stop.
if [ -n "${PROFILE:-}" ]; then
  threads() {
    for pid in "$PA" "$PB"; do
      for task in /proc/"$pid"/task/*; do
        printf "%s %s %s\n" "$pid" "$(cat "$task/comm")" \
          "$(awk '{print $14 + $15}' "$task/stat" 2>/dev/null)"
      done
    done
  }
  threads >"$DIR/threads0"
  perf record -e cpu-clock -g -o "$PROFILE" -p "$PA,$PB" -- sleep "$SECONDS_PER_RUN" >/dev/null 2>&1 &
  PERF=$!
  echo "TCP A->B (profiled): $(throughput 10.78.0.2)"
  wait "$PERF" || true
  threads >"$DIR/threads1"
  for ns in "$A" "$B"; do
    echo "  TCP counters in $ns:" $(ip netns exec "$ns" nstat -az 2>/dev/null | \
      awk '$2 > 0 && /TCPTimeouts|TCPSACKReorder|TCPOFOQueue|TCPRcvQDrop|TCPLossProbes|TCPFastRetrans|TCPSpuriousRTOs|TCPDSACKRecv|TCPDSACKOldSent|TCPBacklogDrop|TcpExtTCPSackRecovery |TCPRenoReorder|TCPTSReorder|TCPDSACKIgnored|TCPOFODrop|TCPZeroWindowDrop|TCPRcvPruned|PruneCalled/ {printf "%s=%s ", $1, $2}')
  done
  echo '{"Command":"QueryLinkStats"}' >&3
  echo '{"Command":"QueryLinkStats"}' >&4
  for side in a b; do
    echo "  link bytes $side: $(wait_event "$DIR/e$side" "$answer_of \"QueryLinkStats\"" | python3 -c '
import json, sys
e = json.load(sys.stdin)
s = e["Response"]["Message"][0]["Links"][0]["Stats"]
print("sent", s.get("bytesSent"), "received", s.get("bytesReceived"))')"
  done
  for ns in "$A" "$B"; do
    echo "  IP/UDP errors in $ns:" $(ip netns exec "$ns" nstat -az 2>/dev/null | \
      awk '$2 > 0 && /IpInHdrErrors|IpInAddrErrors|IpInDiscards|IpInTruncated|Udp.*Errors|TcpInCsumErrors|TcpInErrs|IpOutDiscards|IpExtInNoRoutes/ {printf "%s=%s ", $1, $2}')
  done
  echo "  veth: $(ip -n "$A" -s link show bva$TAG | tr -s ' ' | tr '\n' ' ')"
  echo "  veth: $(ip -n "$B" -s link show bvb$TAG | tr -s ' ' | tr '\n' ' ')"
  echo "UDP socket and TUN counters after the run:"
  for ns in "$A" "$B"; do
    echo "  $ns: $(ip netns exec "$ns" awk '/^Udp:/ {n++; if (n == 2) print "RcvbufErrors " $6 " SndbufErrors " $7}' /proc/net/snmp)," \
      "tun $(ip -n "$ns" -s link show orvb | awk '/RX:/ {getline; rx=$4} /TX:/ {getline; tx=$4} END {print "rx dropped " rx " tx dropped " tx}')"
  done
  echo "CPU ticks per engine thread during the run (pid name ticks):"
  python3 - "$DIR/threads0" "$DIR/threads1" <<'PY'
import collections, sys
def read(path):
    out = collections.Counter()
    for line in open(path):
        pid, *name, ticks = line.split()
        out[(pid, " ".join(name))] += int(ticks or 0)
    return out
a, b = read(sys.argv[1]), read(sys.argv[2])
for key, value in sorted(b.items(), key=lambda kv: -(kv[1] - a[kv[0]])):
    if value - a[key] > 0:
        print("  %s %-16s %d" % (key[0], key[1], value - a[key]))
PY
  echo '{"Command":"Quit"}' >&3
  echo '{"Command":"Quit"}' >&4
  wait "$PA" "$PB" 2>/dev/null || true
  grep -h "packets dropped\|frames dropped" "$DIR/la" "$DIR/lb" | sed 's/^.*\] /  /'
  cp "$DIR/la" "$PROFILE.log-a"
  cp "$DIR/lb" "$PROFILE.log-b"
  exit 0
fi

TESTS=" ${TESTS:-tcp tcp-r udp udp-r ping} "
sleep "${QUIET_SECONDS:-0}"

# AB_A='{...}' AB_B='{...}': TCP A->B through the link with engine tunables A, then B, set on
# both running engines (UpdateMetadata), AB_ROUNDS times (default 6), alternating, and the
# median of each and B's ratio to A: an A/B of tunables read per packet, free of the set-up's
# spread from run to run. Nothing else is measured.
if [ -n "${AB_A:-}" ] && [ -n "${AB_B:-}" ]; then
  : >"$DIR/ab"
  for ((round = 1; round <= ${AB_ROUNDS:-6}; round++)); do
    for side in A B; do
      if [ "$side" = A ]; then set_tunables "$AB_A"; else set_tunables "$AB_B"; fi
      sleep 0.5
      result=$(throughput 10.78.0.2)
      echo "round $round $side: $result"
      echo "$side ${result%% *}" >>"$DIR/ab"
    done
  done
  python3 - "$DIR/ab" <<'PY'
import statistics, sys
runs = {}
for line in open(sys.argv[1]):
    side, value = line.split()
    try:
        runs.setdefault(side, []).append(float(value))
    except ValueError:
        pass
if "A" in runs and "B" in runs:
    a, b = statistics.median(runs["A"]), statistics.median(runs["B"])
    print("medians: A %.2f, B %.2f Gbit/s; B/A %.3f" % (a, b, b / a))
PY
  echo '{"Command":"Quit"}' >&3
  echo '{"Command":"Quit"}' >&4
  exit 0
fi
CPU0=$(cpu)
targets=("$LINK link:10.78.0.2")
[ "$LINK" = p2p ] && [ "${BARE:-1}" != 0 ] && targets+=("bare veth:192.168.78.2")
for target in "${targets[@]}"; do
  name=${target%%:*}
  to=${target##*:}
  echo "== $name ($to)"
  if [[ $TESTS == *" tcp "* ]]; then
    before=$(cpu)
    echo "TCP A->B:  $(throughput "$to")"
    # The engines' CPU time per GB delivered in that run (their threads only).
    [ "$name" = "$LINK link" ] && echo "  engine CPU per GB (TCP A->B): $(python3 -c "b = int(open('$DIR/bytes').read() or 0); print('%.2f s' % (($(cpu) - $before) / (b / 1e9)) if b else 'n/a')")"
  fi
  [[ $TESTS == *" tcp-r "* ]] && echo "TCP B->A:  $(throughput "$to" -R)"
  [[ $TESTS == *" udp "* ]] && echo "UDP A->B:  $(throughput "$to" -u -b "${UDP_RATE:-0}" -l 1200)"
  [[ $TESTS == *" udp-r "* ]] && echo "UDP B->A:  $(throughput "$to" -u -b "${UDP_RATE:-0}" -l 1200 -R)"
  sched=""
  [ "${SCHED:-0}" = 1 ] && [ "$name" = "$LINK link" ] && sched=$DIR/sched.data
  calls=""
  [ "${SYSCALLS:-0}" = 1 ] && [ "$name" = "$LINK link" ] && calls=$DIR/calls.data
  [[ $TESTS == *" ping "* ]] && echo "ping:      $(latency "$to" "$sched" "$calls")"
  if [[ $TESTS == *" ping "* ]] && [ -n "$sched" ]; then
    python3 "$(dirname "$0")/ping_trace.py" --wakes "$sched" "$PINGS"
  fi
  if [[ $TESTS == *" ping "* ]] && [ -n "$calls" ]; then
    python3 "$(dirname "$0")/ping_trace.py" --syscalls "$calls"
    python3 "$(dirname "$0")/ping_trace.py" --path "$calls"
  fi
  if [[ $TESTS == *" ping "* ]] && [ "${TRACE:-0}" = 1 ] && [ "$name" = "$LINK link" ]; then
    sleep 1  # the last replies' lines
    python3 "$(dirname "$0")/ping_trace.py" "$DIR/la" "$DIR/lb"
  fi
  if [ "$name" = "$LINK link" ]; then
    echo "engine CPU seconds (both engines, $LINK runs): $(python3 -c "print('%.2f' % ($(cpu) - $CPU0))")"
  fi
done
echo '{"Command":"Quit"}' >&3
echo '{"Command":"Quit"}' >&4
# What each stage dropped, as the engines log it when they stop (QUIET=1: nothing).
if [ "${QUIET:-0}" != 1 ]; then
  wait "$PA" "$PB" 2>/dev/null || true
  PA="" PB=""
  grep -h "packets dropped\|frames dropped\|queue full\|send error\|decrypted in place" "$DIR/la" "$DIR/lb" | sed 's/^.*\] /  /' | tail -20
fi
