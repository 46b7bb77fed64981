#!/bin/bash
# Throughput and latency through one P2P link between two engines in two network
# namespaces, next to the same figures on the bare veth pair between them, and the CPU time
# the two engines used. Needs root, iperf3, and the engine_harness helper program.
# Usage: bench/tunnel.sh [build-dir]   (default: build)
set -euo pipefail
BUILD=${1:-$(dirname "$0")/../build}
HARNESS=$(realpath "$BUILD/bin/engine_harness")
SECONDS_PER_RUN=${SECONDS_PER_RUN:-10}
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
  sleep 1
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
  python3 - "$1" "$2" <<'PY'
import json, sys
vip, answer = sys.argv[1], sys.argv[2]
m = json.loads(answer)["Response"]["Message"] if answer else {}
print(json.dumps({"Command": "CreateLink", "TunnelId": "t", "LinkId": "L",
                  "PeerInfo": {"UID": "peer", "VIP4": vip, "CAS": m.get("CAS", ""),
                               "FPR": m.get("FPR", ""), "CasDone": m.get("CasDone", False)}}))
PY
}
answer_of='e["ControlType"] == "SkiffenResponse" and e["Request"]["Command"] == '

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

# Throughput (Gbit/s, receiver side) of iperf3 from A to address $1; extra options follow.
throughput() {
  local to=$1
  shift
  ip netns exec "$B" iperf3 -s -1 -B "$to" >/dev/null 2>&1 &
  local server=$!
  sleep 0.5
  ip netns exec "$A" iperf3 -c "$to" -t "$SECONDS_PER_RUN" -J "$@" >"$DIR/iperf.json" || true
  wait "$server" 2>/dev/null || true
  python3 - "$DIR/iperf.json" <<'PY'
import json, sys
try:
    end = json.load(open(sys.argv[1]))["end"]
    s = end.get("sum_received") or end.get("sum")
    extra = ""
    if "lost_percent" in s:
        extra = " (lost %.1f%%)" % s["lost_percent"]
    print("%.2f Gbit/s%s" % (s["bits_per_second"] / 1e9, extra))
except Exception as error:
    print("failed (%s)" % error)
PY
}
# Average and 99th percentile of PINGS pings at 10 ms to address $1.
latency() {
  ip netns exec "$A" ping -c "$PINGS" -i 0.01 -W 1 "$1" | python3 -c '
import re, sys
rtts = sorted(float(m.group(1)) for m in re.finditer(r"time=([0-9.]+)", sys.stdin.read()))
if not rtts:
    print("failed"); sys.exit()
p99 = rtts[min(len(rtts) - 1, int(round(0.99 * len(rtts))) - 1)]
print("avg %.3f ms, p99 %.3f ms (%d replies)" % (sum(rtts) / len(rtts), p99, len(rtts)))'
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

CPU0=$(cpu)
for target in "P2P link:10.78.0.2" "bare veth:192.168.78.2"; do
  name=${target%%:*}
  to=${target##*:}
  echo "== $name ($to)"
  echo "TCP A->B:  $(throughput "$to")"
  echo "TCP B->A:  $(throughput "$to" -R)"
  echo "UDP A->B:  $(throughput "$to" -u -b 0 -l 1200)"
  echo "UDP B->A:  $(throughput "$to" -u -b 0 -l 1200 -R)"
  echo "ping:      $(latency "$to")"
  if [ "$name" = "P2P link" ]; then
    echo "engine CPU seconds (both engines, P2P runs): $(python3 -c "print('%.2f' % ($(cpu) - $CPU0))")"
  fi
done
echo '{"Command":"Quit"}' >&3
echo '{"Command":"Quit"}' >&4
