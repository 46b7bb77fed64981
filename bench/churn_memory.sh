#!/usr/bin/env bash
# Memory under ordinary traffic and link churn: runs the demonstration network (scripts/demo.sh
# --keep) from a build folder and keeps it busy in cycles of CYCLE_SECONDS (30). Each cycle alice
# pings bob, bob pings the gateway, alice pings the gateway, alice asks her resolver (which asks
# the gateway's DNS gateway) for intranet.corp.test and fetches the web page behind it, alice
# sends bob 2 s of TCP (iperf3), and orvane-cli --status, --connections and --history run on
# alice. Every fourth cycle UDP between alice and bob is dropped for DROP_SECONDS (15) first, so
# that their link goes down and is made again.
# After each cycle it samples every orvane-service process (the services and their watchdog
# copies): resident memory (VmRSS), open descriptors and threads. At the end it prints, per
# process, the samples' line from the warm-up point on and the growth per hour of each
# (least-squares slope over the samples from WARMUP_MINUTES to the end), with first, last,
# lowest and highest values, and for the resident memory and the heap also the slope of their
# floor: the least-squares slope of the lowest sample of each FLOOR_MINUTES (5) window. Frames
# in flight and the frame pool's idle blocks move a sample by a megabyte or more from one cycle
# to the next, which sways a 60-minute slope by as much; memory that stays raises the floor.
# Needs root (the demo makes network namespaces) and the demo's programs built in the folder
# (orvane-service, orvane-cli, bin/demo_config).
# Usage: bench/churn_memory.sh [build-dir]   (default: build)
# Environment: DURATION (minutes of churn, 60), WARMUP_MINUTES (5), CYCLE_SECONDS (30),
# DROP_SECONDS (15), CPUS (the cores the demo and its services run on; empty, the default: any),
# LOG_DIR (the demo's output, its services' logs and the samples are kept there, default a
# temporary folder), TIMER_INTERVAL (the services' session tick, Core.TimerInterval, in seconds:
# the demo's 1 unless set).
# HEAP_SAMPLES (1 when gdb is installed): also reads each service's heap figures from jemalloc
# (mallctl, called through gdb; the watchdog copies are left alone): the bytes of live objects
# (allocated), the pages that hold them (active) and the pages jemalloc counts as resident
# (an upper bound: pages of a block that nobody wrote yet are counted, though the kernel has
# not given them). Each read stops the process for a moment, so 0 leaves them out.
# Output: "sample <minute> <process> rss_kb=<n> fds=<n> threads=<n> anon_kb=<n> maps=<n>
# stacks_kb=<n> [heap_kb=<n> active_kb=<n> jres_kb=<n>]" after each cycle (anon: the part of
# the resident memory that is the process's own, not files'; maps: its memory mappings, which
# grow with threads that ended and were not joined, each keeping its stack; stacks: the
# resident part of the threads' stacks (glibc's default size), the rest of anon is mostly the
# heap; heap, active, jres:
# jemalloc's figures above; also in LOG_DIR/samples.txt), failed steps as "cycle <n>: <step>
# failed", and at the end one line per process: "growth: <process> rss <MB at warm-up> -> <MB
# at end> MB, <slope> MB/h; fds ...; threads ...; maps ...[; heap ...; jres ...]".
set -uo pipefail

HERE="$(cd "$(dirname "$0")" && pwd)"
ROOT="$(cd "$HERE/.." && pwd)"
DURATION="${DURATION:-60}"
WARMUP_MINUTES="${WARMUP_MINUTES:-5}"
FLOOR_MINUTES="${FLOOR_MINUTES:-5}"
CYCLE_SECONDS="${CYCLE_SECONDS:-30}"
DROP_SECONDS="${DROP_SECONDS:-15}"
CPUS="${CPUS-}"
TIMER_INTERVAL="${TIMER_INTERVAL:-1}"
HEAP_SAMPLES="${HEAP_SAMPLES:-$(command -v gdb >/dev/null && echo 1 || echo 0)}"

for value in "$DURATION" "$WARMUP_MINUTES" "$FLOOR_MINUTES" "$CYCLE_SECONDS" "$DROP_SECONDS" "$TIMER_INTERVAL"; do
  case "$value" in
    '' | *[!0-9.]*) echo "churn_memory: '$value' is no number" >&2; exit 2 ;;
  esac
done
export ORVANE_DEMO_TIMER_INTERVAL="$TIMER_INTERVAL"
[ "$(id -u)" = 0 ] || { echo "churn_memory: run as root (the demo makes network namespaces)" >&2; exit 2; }
BUILD="$(realpath "${1:-$ROOT/build}")" || exit 2
for program in orvane-service orvane-cli bin/demo_config; do
  [ -x "$BUILD/$program" ] || { echo "churn_memory: no $BUILD/$program" >&2; exit 2; }
done
command -v iperf3 >/dev/null || { echo "churn_memory: iperf3 is missing" >&2; exit 2; }
LOG_DIR="${LOG_DIR:-$(mktemp -d /tmp/churn_memory.XXXXXX)}"
mkdir -p "$LOG_DIR"
DEMO_LOG="$LOG_DIR/demo.log"
SAMPLES="$LOG_DIR/samples.txt"
: >"$SAMPLES"

# shellcheck source=bench/demo_services.sh
. "$HERE/demo_services.sh"
IPERF_PID=""
stop_all() {
  [ -n "$IPERF_PID" ] && kill -TERM "$IPERF_PID" 2>/dev/null && wait "$IPERF_PID" 2>/dev/null
  IPERF_PID=""
  demo_stop
}
trap 'stop_all; exit 130' INT TERM
trap stop_all EXIT

pin=()
[ -n "$CPUS" ] && pin=(taskset -c "$CPUS")
demo_start "$BUILD" "$DEMO_LOG" "$LOG_DIR/logs" "${pin[@]}" || exit 1
grep -E "^(PASS|FAIL|SKIP)" "$DEMO_LOG" | grep -v "^PASS" | sed "s|^|churn_memory: demo: |"

# The devices' namespaces and state folders, from the demo's "<device>: ip netns exec <namespace>
# env ORVANE_STATE_DIR=<folder> ..." lines; their overlay addresses from the organisation.
declare -A NS STATE IPV4
while read -r device ns state; do
  NS[$device]="$ns"; STATE[$device]="$state"
done < <(sed -n 's/^\([a-z]*\): ip netns exec \([^ ]*\) env ORVANE_STATE_DIR=\([^ ]*\) .*/\1 \2 \3/p' \
  "$DEMO_LOG")
while read -r name _ _ ipv4 _; do IPV4[$name]="$ipv4"; done < <(
  python3 "$ROOT/tests/e2e/demo/demo_organisation.py" devices)
for device in alice bob gateway; do
  [ -n "${NS[$device]:-}" ] || { echo "churn_memory: no namespace of $device in $DEMO_LOG" >&2; exit 1; }
done
BOB_UNDERLAY="10.99.2.1"  # bob's machine as alice's namespace reaches it (scripts/demo.sh)

demo_services "$DEMO_LOG" || { echo "churn_memory: no service found" >&2; exit 1; }
LABELS=("${DEMO_LABELS[@]}") PIDS=("${DEMO_PIDS[@]}")

in_ns() { local ns="${NS[$1]}"; shift; ip netns exec "$ns" "$@"; }
cli() { local d="$1"; shift; in_ns "$d" env ORVANE_STATE_DIR="${STATE[$d]}" timeout 60 "$BUILD/orvane-cli" "$@"; }
# ping_until FROM TO: a ping from FROM's overlay address answered within 60 s.
ping_until() {
  local deadline=$((SECONDS + 60))
  until in_ns "$1" ping -n -q -c 1 -W 2 -I "${IPV4[$1]}" "$2" >/dev/null 2>&1; do
    [ $SECONDS -ge $deadline ] && return 1
  done
  in_ns "$1" ping -n -q -c 3 -i 0.3 -W 2 -I "${IPV4[$1]}" "$2" >/dev/null 2>&1
}
udp_drop() {  # udp_drop on|off: UDP between alice's and bob's machines, in alice's namespace
  if [ "$1" = on ]; then
    in_ns alice nft -f - <<EOF
table inet churn {
  chain out { type filter hook output priority 0; ip daddr $BOB_UNDERLAY meta l4proto udp drop; }
  chain in { type filter hook input priority 0; ip saddr $BOB_UNDERLAY meta l4proto udp drop; }
}
EOF
  else
    in_ns alice nft delete table inet churn 2>/dev/null
  fi
}

in_ns bob setsid iperf3 -s -B "${IPV4[bob]}" >"$LOG_DIR/iperf3-server.log" 2>&1 </dev/null &
IPERF_PID=$!
ORG_DOMAIN=intranet.corp.test
FAILURES=0
step() {  # step CYCLE NAME COMMAND...: runs a step of the cycle, names it when it fails
  local cycle="$1" name="$2"; shift 2
  "$@" >>"$LOG_DIR/steps.log" 2>&1 && return 0
  FAILURES=$((FAILURES + 1))
  echo "cycle $cycle: $name failed"
}
fetch_page() {
  local address
  address="$(in_ns alice dig +short +time=3 +tries=2 "@${IPV4[alice]}" "$ORG_DOMAIN" A | tail -n 1)"
  [ -n "$address" ] || return 1
  in_ns alice curl -sS --max-time 10 -o /dev/null "http://$address/"
}
tcp_to_bob() { in_ns alice timeout 30 iperf3 -c "${IPV4[bob]}" -B "${IPV4[alice]}" -t 2 >/dev/null; }

# heap_figures PID: " heap_kb=<n> active_kb=<n> jres_kb=<n>" from jemalloc's counters in PID
# (read through gdb, which lets the process's other threads run while the call runs); empty
# when they cannot be read.
heap_figures() {
  timeout 30 gdb --readnever -p "$1" -batch -nx \
    -ex 'set $v = (unsigned long *) malloc(48)' -ex 'set $n = (unsigned long *) malloc(8)' \
    -ex 'set *$n = 8' -ex 'set $v[0] = 1' -ex 'call (int) mallctl("epoch", 0, 0, &$v[0], 8)' \
    -ex 'call (int) mallctl("stats.allocated", &$v[0], $n, 0, 0)' \
    -ex 'call (int) mallctl("stats.active", &$v[1], $n, 0, 0)' \
    -ex 'call (int) mallctl("stats.resident", &$v[2], $n, 0, 0)' \
    -ex 'printf "HEAP %lu %lu %lu\n", $v[0] / 1024, $v[1] / 1024, $v[2] / 1024' \
    -ex 'call (void) free($v)' -ex 'call (void) free($n)' 2>/dev/null |
    awk '/^HEAP [0-9]+ [0-9]+ [0-9]+$/ && $2 > 0 { printf " heap_kb=%s active_kb=%s jres_kb=%s", $2, $3, $4 }'
}

# sample MINUTE: one line per process.
START=$SECONDS
sample() {
  local i pid rss anon threads fds maps stacks heap
  for i in "${!PIDS[@]}"; do
    pid="${PIDS[$i]}"
    read -r rss anon threads < <(awk '/^VmRSS:/ { r = $2 } /^RssAnon:/ { a = $2 }
      /^Threads:/ { t = $2 } END { print r, a, t }' "/proc/$pid/status" 2>/dev/null)
    # Thread stacks: glibc's default of 8 MiB, a guard page below each (pthread stacks of
    # threads that ended stay mapped while glibc keeps them for reuse).
    stacks="$(awk '/^[0-9a-f]+-[0-9a-f]+ / { stack = ($2 == "rw-p" && NF == 5) }
      stack && /^Size:/ { stack = ($2 == 8188 || $2 == 8192) }
      stack && /^Rss:/ { kb += $2 } END { print kb + 0 }' "/proc/$pid/smaps" 2>/dev/null)"
    fds="$(ls "/proc/$pid/fd" 2>/dev/null | wc -l)"
    maps="$(wc -l <"/proc/$pid/maps" 2>/dev/null)"
    if [ -z "$rss" ]; then
      echo "churn_memory: ${LABELS[$i]} ($pid) has ended" >&2
      continue
    fi
    heap=""
    [ "$HEAP_SAMPLES" = 1 ] && [ "${LABELS[$i]%-watchdog}" = "${LABELS[$i]}" ] &&
      heap="$(heap_figures "$pid")"
    echo "sample $1 ${LABELS[$i]} rss_kb=$rss fds=$fds threads=$threads anon_kb=$anon maps=$maps stacks_kb=$stacks$heap"
  done | tee -a "$SAMPLES"
}

echo "churn_memory: demo logs and samples in $LOG_DIR; $DURATION min of $CYCLE_SECONDS s cycles," \
  "warm-up $WARMUP_MINUTES min; cores ${CPUS:-any}; load $(cut -d" " -f1-3 /proc/loadavg)"
sample 0.00
cycle=0
end=$((START + $(awk -v m="$DURATION" 'BEGIN { printf "%d", m * 60 }')))
while [ $SECONDS -lt $end ]; do
  cycle=$((cycle + 1))
  # The previous cycle's sampling (some seconds with HEAP_SAMPLES) counts into this one.
  began=${sampled_at:-$SECONDS}
  if [ $((cycle % 4)) = 0 ]; then
    udp_drop on
    sleep "$DROP_SECONDS"
    udp_drop off
  fi
  step $cycle "ping alice -> bob" ping_until alice "${IPV4[bob]}"
  step $cycle "ping bob -> gateway" ping_until bob "${IPV4[gateway]}"
  step $cycle "ping alice -> gateway" ping_until alice "${IPV4[gateway]}"
  step $cycle "dig and fetch $ORG_DOMAIN" fetch_page
  step $cycle "TCP alice -> bob" tcp_to_bob
  step $cycle "orvane-cli --status" cli alice --status
  step $cycle "orvane-cli --connections" cli alice --connections
  step $cycle "orvane-cli --history" cli alice --history
  rest=$((CYCLE_SECONDS - (SECONDS - began)))
  [ $rest -gt 0 ] && sleep "$rest"
  sampled_at=$SECONDS
  sample "$(awk -v s=$((SECONDS - START)) 'BEGIN { printf "%.2f", s / 60 }')"
done
udp_drop off

echo "churn_memory: $cycle cycles, $FAILURES failed steps; alice's link to bob came up" \
  "$(grep -c "Link to ${IPV4[bob]} is up" "${STATE[alice]}/logs/orvane.log" 2>/dev/null) times;" \
  "growth from minute $WARMUP_MINUTES (least-squares slope per hour)"
awk -v warm="$WARMUP_MINUTES" -v window="$FLOOR_MINUTES" '
  # Per process and figure: first, last, lowest and highest value and the sums of the
  # least-squares slope over the samples from the warm-up on.
  function add(p, k, v) {
    key = p SUBSEP k
    if (!(key in first)) { first[key] = lo[key] = hi[key] = v; has[key] = 1 }
    last[key] = v; if (v < lo[key]) lo[key] = v; if (v > hi[key]) hi[key] = v
    n[key]++; st[key] += t; stt[key] += t * t; sv[key] += v; stv[key] += t * v
    # The lowest sample of the window and when it was taken.
    w = int(($2 - warm) / window); wkey = key SUBSEP w
    if (!(wkey in wn) || v < wlo[wkey]) { wlo[wkey] = v; wt[wkey] = t }
    wn[wkey]++; if (w > wmax[key]) wmax[key] = w; if (wn[wkey] > wfull[key]) wfull[key] = wn[wkey]
  }
  # The least-squares slope of the lowest sample of each window; a window with fewer than half the
  # samples of a whole one (the last, cut short) is left out. Empty with fewer than 3 windows.
  function floor_slope(key,   w, wkey, m, a, aa, b, ab, d) {
    m = a = aa = b = ab = 0
    for (w = 0; w <= wmax[key]; w++) {
      wkey = key SUBSEP w
      if (!(wkey in wn) || wn[wkey] * 2 < wfull[key]) continue
      m++; a += wt[wkey]; aa += wt[wkey] * wt[wkey]; b += wlo[wkey]; ab += wt[wkey] * wlo[wkey]
    }
    d = m * aa - a * a
    return m >= 3 && d > 0 ? sprintf(" (floor %+.2f)", (m * ab - a * b) / d / 1024) : ""
  }
  function slope(key) {
    d = n[key] * stt[key] - st[key] * st[key]
    return d > 0 ? (n[key] * stv[key] - st[key] * sv[key]) / d : 0
  }
  function show(p, k, label, scale, fmt) {
    key = p SUBSEP k
    if (!(key in has)) return ""
    return sprintf("; %s " fmt " -> " fmt " (" fmt "-" fmt "), %+.2f/h%s", label,
                   first[key] * scale, last[key] * scale, lo[key] * scale, hi[key] * scale,
                   slope(key) * scale, k == "heap_kb" ? floor_slope(key) : "")
  }
  $2 + 0 >= warm {
    p = $3; t = $2 / 60
    if (!(p in seen)) { seen[p] = 1; order[++count] = p }
    for (i = 4; i <= NF; i++) {
      k = $i; v = $i; sub(/=.*/, "", k); sub(/^[a-z_]*=/, "", v); add(p, k, v + 0)
    }
  }
  END {
    for (i = 1; i <= count; i++) {
      p = order[i]; key = p SUBSEP "rss_kb"
      printf "growth: %-18s rss %.1f -> %.1f MB (%.1f-%.1f), %+.2f MB/h%s%s%s%s%s%s%s%s\n", p,
             first[key] / 1024, last[key] / 1024, lo[key] / 1024, hi[key] / 1024,
             slope(key) / 1024, floor_slope(key), show(p, "fds", "fds", 1, "%d"),
             show(p, "threads", "threads", 1, "%d"), show(p, "maps", "maps", 1, "%d"),
             show(p, "anon_kb", "anon MB", 1 / 1024, "%.1f"),
             show(p, "stacks_kb", "stacks MB", 1 / 1024, "%.2f"),
             show(p, "heap_kb", "heap MB", 1 / 1024, "%.1f"),
             show(p, "jres_kb", "jemalloc resident MB", 1 / 1024, "%.1f")
    }
  }' "$SAMPLES"
[ "$FAILURES" = 0 ]
