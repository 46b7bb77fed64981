#!/usr/bin/env bash
# The local resolver beside dnsmasq, one run: both answer the same N names from a table (ours
# from its host table, dnsmasq from a hosts file), each pinned to one core, and dnsperf loads
# them in turn on other cores, alternating for several rounds so that a noisy machine weighs on
# both alike. Prints queries per second and each server's CPU time per query, per round, with the
# medians and their ratios.
#
#   bench/dns_vs_dnsmasq.sh [--rounds N] [--names N] [--seconds S] [--clients C] [--rate Q]
#                           [--build-dir DIR]
#
# --rate caps dnsperf at Q queries per second (dnsperf -Q): both servers then get the same
# load, and their CPU time per query compares what each answer costs.
#
# SERVER_CORE and LOAD_CORES (taskset lists) choose the cores; by default the servers run on the
# last core and dnsperf on all the others.
#
# Needs dnsperf and dnsmasq-base (Debian packages: installed when missing, as root) and the
# program build/bench/dns_host_table_server (cmake --build build --target dns_host_table_server).
set -euo pipefail
cd "$(dirname "$0")/.."

ROUNDS=3 NAMES=200 SECONDS_EACH=10 CLIENTS=4 RATE=0 BUILD_DIR=build
while [ $# -gt 0 ]; do
  case "$1" in
    --rounds) ROUNDS="$2"; shift 2 ;;
    --names) NAMES="$2"; shift 2 ;;
    --seconds) SECONDS_EACH="$2"; shift 2 ;;
    --clients) CLIENTS="$2"; shift 2 ;;
    --rate) RATE="$2"; shift 2 ;;
    --build-dir) BUILD_DIR="$2"; shift 2 ;;
    -h | --help) sed -n '2,18p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) echo "dns_vs_dnsmasq: unknown option '$1' (--help lists them)" >&2; exit 2 ;;
  esac
done
for value in "$ROUNDS" "$NAMES" "$SECONDS_EACH" "$CLIENTS" "$RATE"; do
  case "$value" in '' | *[!0-9]*) echo "dns_vs_dnsmasq: '$value' is not a whole number" >&2; exit 2 ;; esac
done

SERVER="$BUILD_DIR/bench/dns_host_table_server"
[ -x "$SERVER" ] || { echo "dns_vs_dnsmasq: $SERVER is missing: cmake --build $BUILD_DIR --target dns_host_table_server" >&2; exit 2; }
if ! command -v dnsperf >/dev/null || ! [ -x /usr/sbin/dnsmasq ]; then
  [ "$(id -u)" = 0 ] || { echo "dns_vs_dnsmasq: needs dnsperf and dnsmasq-base (apt-get install dnsperf dnsmasq-base)" >&2; exit 2; }
  DEBIAN_FRONTEND=noninteractive apt-get install -y -q dnsperf dnsmasq-base >/dev/null
fi

CORES=$(nproc)
if [ -z "${SERVER_CORE:-}" ] || [ -z "${LOAD_CORES:-}" ]; then
  [ "$CORES" -ge 2 ] || { echo "dns_vs_dnsmasq: needs at least two cores" >&2; exit 2; }
fi
SERVER_CORE=${SERVER_CORE:-$((CORES - 1))}
LOAD_CORES=${LOAD_CORES:-"0-$((CORES > 2 ? CORES - 2 : 0))"}
for cores in "$SERVER_CORE" "$LOAD_CORES"; do
  case "$cores" in '' | *[!0-9,-]*) echo "dns_vs_dnsmasq: '$cores' is not a core list" >&2; exit 2 ;; esac
done

WORK=$(mktemp -d)
PIDS=()
cleanup() {
  for pid in "${PIDS[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$WORK"
}
trap cleanup EXIT

free_port() { python3 -c 'import socket; s=socket.socket(socket.AF_INET, socket.SOCK_DGRAM); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'; }
# answers <port>: true once a query for the first name gets an answer.
answers() {
  python3 - "$1" <<'PY'
import socket, struct, sys
q = struct.pack(">HHHHHH", 7, 0x0100, 1, 0, 0, 0) + b"".join(
    bytes([len(p)]) + p.encode() for p in "host0.bench.test".split(".")) + b"\0" + struct.pack(">HH", 1, 1)
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM); s.settimeout(0.2)
s.sendto(q, ("127.0.0.1", int(sys.argv[1])))
try:
    s.recv(512); sys.exit(0)
except OSError:
    sys.exit(1)
PY
}
wait_answers() {
  for _ in $(seq 100); do answers "$1" && return 0; sleep 0.1; done
  echo "dns_vs_dnsmasq: nothing answers on port $1" >&2; exit 1
}

OURS_PORT=$(free_port)
taskset -c "$SERVER_CORE" "$SERVER" 127.0.0.1 "$OURS_PORT" "$NAMES" "$WORK/hosts" "$WORK/queries" \
  >"$WORK/ours.log" 2>&1 &
OURS_PID=$!
PIDS+=("$OURS_PID")
wait_answers "$OURS_PORT"
DNSMASQ_PORT=$(free_port)
taskset -c "$SERVER_CORE" /usr/sbin/dnsmasq --keep-in-foreground --conf-file=/dev/null \
  --listen-address=127.0.0.1 --bind-interfaces --port="$DNSMASQ_PORT" --no-resolv --no-hosts \
  --addn-hosts="$WORK/hosts" --user="$(id -un)" --pid-file= --log-facility=- \
  >"$WORK/dnsmasq.log" 2>&1 &
DNSMASQ_PID=$!
PIDS+=("$DNSMASQ_PID")
wait_answers "$DNSMASQ_PORT"

TICKS=$(getconf CLK_TCK)
# cpu_ticks <pid>: the CPU time the process used so far (all its threads, user and system).
cpu_ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }
# run <port> <pid>: queries per second of one dnsperf run, and the server's CPU time per
# answered query in microseconds. When dnsperf itself fills its cores, the queries per second
# tell more about the load generator than about the server: the CPU time per query does not.
run() {
  local before after
  before=$(cpu_ticks "$2")
  local cap=()
  [ "$RATE" = 0 ] || cap=(-Q "$RATE")
  taskset -c "$LOAD_CORES" dnsperf -s 127.0.0.1 -p "$1" -d "$WORK/queries" -c "$CLIENTS" \
    -l "$SECONDS_EACH" "${cap[@]}" >"$WORK/dnsperf.out" 2>&1
  after=$(cpu_ticks "$2")
  awk -v ticks=$((after - before)) -v hz="$TICKS" '
    /Queries completed/ {done = $3}
    /Queries per second/ {qps = $4}
    END {printf "%s %.2f\n", qps, (done > 0) ? ticks * 1e6 / hz / done : 0}' "$WORK/dnsperf.out"
}
median() { sort -n | awk '{v[NR]=$1} END {print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2}'; }

echo "names $NAMES, dnsperf -c $CLIENTS -l $SECONDS_EACH$([ "$RATE" = 0 ] || echo " -Q $RATE") on cores $LOAD_CORES, servers on core $SERVER_CORE"
printf '%-6s %14s %14s %8s %12s %12s\n' round 'orvane q/s' 'dnsmasq q/s' ratio 'orvane us/q' 'dnsmasq us/q'
OURS=() THEIRS=() RATIOS=() OURS_CPU=() THEIRS_CPU=()
for round in $(seq "$ROUNDS"); do
  # Who goes first changes every round, so that neither always follows the other's load.
  if [ $((round % 2)) = 1 ]; then
    read -r ours ours_cpu < <(run "$OURS_PORT" "$OURS_PID")
    read -r theirs theirs_cpu < <(run "$DNSMASQ_PORT" "$DNSMASQ_PID")
  else
    read -r theirs theirs_cpu < <(run "$DNSMASQ_PORT" "$DNSMASQ_PID")
    read -r ours ours_cpu < <(run "$OURS_PORT" "$OURS_PID")
  fi
  ratio=$(awk -v a="$ours" -v b="$theirs" 'BEGIN {printf "%.3f", (b > 0) ? a / b : 0}')
  OURS+=("$ours") THEIRS+=("$theirs") RATIOS+=("$ratio") OURS_CPU+=("$ours_cpu") THEIRS_CPU+=("$theirs_cpu")
  printf '%-6s %14.0f %14.0f %8s %12s %12s\n' "$round" "$ours" "$theirs" "$ratio" "$ours_cpu" "$theirs_cpu"
done
ours_median=$(printf '%s\n' "${OURS[@]}" | median)
theirs_median=$(printf '%s\n' "${THEIRS[@]}" | median)
ours_cpu_median=$(printf '%s\n' "${OURS_CPU[@]}" | median)
theirs_cpu_median=$(printf '%s\n' "${THEIRS_CPU[@]}" | median)
printf '%-6s %14.0f %14.0f %8s %12s %12s\n' median "$ours_median" "$theirs_median" '' \
  "$ours_cpu_median" "$theirs_cpu_median"
awk -v a="$ours_median" -v b="$theirs_median" 'BEGIN {printf "orvane / dnsmasq: %.2fx (medians)\n", a / b}'
# The ratio of each round (the two runs next to each other) and their spread.
printf '%s\n' "${RATIOS[@]}" | sort -n | awk '{v[NR]=$1}
  END {m = (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2
       printf "per-round ratio: median %.2fx, lowest %.2fx, highest %.2fx\n", m, v[1], v[NR]}'
awk -v a="$ours_cpu_median" -v b="$theirs_cpu_median" \
  'BEGIN {if (a > 0) printf "CPU per query: dnsmasq / orvane %.2fx (medians)\n", b / a}'
