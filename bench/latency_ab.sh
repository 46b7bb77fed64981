#!/bin/bash
# A round trip at rest through each tunnel, side by side in one run: the shared tunnel bench's
# namespaces and kinds (../shared/bench/tunnels.sh, sourced for its functions), but only
# pings, in the two regimes an interactive user meets:
#   up   - pings right after the path is up (and its set-up settled), nothing before them;
#   tcp  - pings right after a burst of TCP through the path has ended (no pause), so that
#          whatever the burst left running (threads, queues, readers) is what the pings meet.
# For each size of PING_SIZES, PING_COUNT pings every PING_INTERVAL seconds. The kinds
# alternate within each of ROUNDS rounds, so that their ratio holds on a busy machine; the
# table gives the medians over the rounds of each series' average and p99 (nearest rank), and
# orvane's ratio to the first kind named.
#
# Usage, as root, from the project's root after building engine_harness:
#   bench/latency_ab.sh [KIND...]            (default: openvpn orvane)
# Environment: ROUNDS (4), PING_SIZES ("56 1000 1300"), PING_COUNT (200), PING_INTERVAL (0.01),
#   BURST_SECS (3: the TCP burst before each "tcp" series), TUNBENCH (the shared bench script,
#   default ../shared/bench/tunnels.sh next to this checkout), TUNBENCH_WORK (logs; default
#   /tmp/tunbench-latency), ORVANE_HARNESS, ORVANE_TUNABLES, TUNBENCH_NS_PREFIX as there.
#   ORVANE_HARNESS_<NAME>=path adds a kind orvane-<NAME> running that other build's harness
#   (e.g. ORVANE_HARNESS_old=/tmp/old/engine_harness bench/latency_ab.sh openvpn orvane orvane-old).
#   ORVANE_TUNABLES_<NAME>='{...}' likewise adds a kind orvane-<NAME> with those engine tunables.
#   SYSCALLS=1 also records both ends' system calls during each series (perf) and ends with
#   the medians over the rounds of each kind's round-trip segments (bench/ping_trace.py --path):
#   where the kinds' round trips differ, measured alternately in one run. The recording costs
#   each system call a little, alike for every kind, and starts each series half a second
#   later. Each series' recording (<round>-<kind>-calls-<regime>-<size>.data, for
#   ping_trace.py --syscalls), its segments and its wake-ups (who woke whom, on which CPU,
#   how long the wakee took to run: ping_trace.py --wakes) are kept in its logs.
#   SCHED_TRACE=1 records the scheduler on every CPU during each series in the kernel's own
#   trace buffers instead (tracefs; read only after the series, so nothing wakes meanwhile:
#   the pings are not perturbed as by perf), keeps each series' trace
#   (<round>-<kind>-sched-<regime>-<size>.txt.gz) and ends with ping's round trips through
#   the scheduler per kind and regime (bench/ping_trace.py --trips: each side's work and each
#   wake-up's delay, µs). SCHED_TRACE=2 also records every system call into the same traces.
#   BURST_RATE (e.g. 300M) limits the TCP burst's rate (iperf3 -b), so that the kinds' bursts
#   move alike amounts of data.
#   DAMON=pause turns the kernel's data-access monitors (DAMON's kdamonds, /sys/kernel/mm/damon)
#   off for the run and on again at its end, also when interrupted. Each of their samples clears
#   the accessed bits of pages all over memory; on some virtual machines (seen on a guest whose
#   page tables the host shadows) the round trips right after it are slower for every kind
#   (SCHED_TRACE shows those trips apart). The run says whether a monitor is on.
set -uo pipefail
HERE=$(cd "$(dirname "$0")" && pwd)
TUNBENCH=${TUNBENCH:-$HERE/../../shared/bench/tunnels.sh}
[[ -f $TUNBENCH ]] || TUNBENCH=/work/shared/bench/tunnels.sh
[[ -f $TUNBENCH ]] || { echo "no tunnels.sh (set TUNBENCH)" >&2; exit 2; }
export TUNBENCH_WORK=${TUNBENCH_WORK:-/tmp/tunbench-latency}
ORVANE_ROOT=${ORVANE_ROOT:-$(cd "$HERE/.." && pwd)}
LAT_ROUNDS=${ROUNDS:-4}
PING_SIZES=${PING_SIZES:-"56 1000 1300"}
BURST_SECS=${BURST_SECS:-3}

# shellcheck source=/dev/null
source "$TUNBENCH"
# The plugins (orvane among them) are loaded by the sourced script when it registers its kinds.
declare -F tunnel_orvane_setup >/dev/null || { echo "the shared bench has no orvane kind" >&2; exit 2; }

# orvane-<name>: the orvane kind with another harness (ORVANE_HARNESS_<name>) or other engine
# tunables (ORVANE_TUNABLES_<name>, a JSON object as ORVANE_TUNABLES).
for var in $(compgen -v ORVANE_HARNESS_) $(compgen -v ORVANE_TUNABLES_); do
	rest=${var#ORVANE_}
	setting=ORVANE_${rest%%_*} name=${rest#*_}
	register_kind "orvane-$name" "orvane ($name)"
	eval "tunnel_orvane-${name}_setup() { local $setting=\${$var}; tunnel_orvane_setup; }"
	eval "tunnel_orvane-${name}_teardown() { tunnel_orvane_teardown; }"
done

LAT_OUT=""
DAMON_ADMIN=/sys/kernel/mm/damon/admin/kdamonds
DAMON_PAUSED=()

# damon_check: says which data-access monitors are on; with DAMON=pause turns them off (each
# one's state file is kept in DAMON_PAUSED for damon_resume).
damon_check() {
	local state on=()
	for state in "$DAMON_ADMIN"/*/state; do
		[[ -f $state && $(cat "$state") = on ]] && on+=("$state")
	done
	((${#on[@]})) || return 0
	if [[ ${DAMON:-} != pause ]]; then
		log "the kernel's data-access monitor is on (${#on[@]} kdamond): round trips right after its samples can be slower (DAMON=pause turns it off for the run)"
		return 0
	fi
	for state in "${on[@]}"; do
		if echo off >"$state"; then DAMON_PAUSED+=("$state"); else log "could not turn $state off"; fi
	done
	log "the kernel's data-access monitor is off for the run (${#DAMON_PAUSED[@]} kdamond)"
}
damon_resume() {
	local state
	for state in "${DAMON_PAUSED[@]}"; do
		echo on >"$state" || log "could not turn $state on again"
	done
	((${#DAMON_PAUSED[@]} == 0)) || log "the kernel's data-access monitor is on again"
	DAMON_PAUSED=()
}

FTRACE=/sys/kernel/tracing
FTRACE_EVENTS=(sched/sched_waking sched/sched_switch)

# ftrace_start / ftrace_stop FILE: the scheduler's wake-ups and switches on every CPU (with
# SCHED_TRACE=2 also every system call) into the kernel's own trace buffers during one series,
# read into FILE (gzip) only once the series has ended: unlike a perf recording, no reader
# wakes while the pings run. ftrace_off leaves tracing as it was found (also on an exit).
ftrace_start() {
	local e
	echo 0 >"$FTRACE/tracing_on"
	echo 16384 >"$FTRACE/buffer_size_kb"
	echo >"$FTRACE/trace"
	for e in "${FTRACE_EVENTS[@]}"; do echo 1 >"$FTRACE/events/$e/enable"; done
	echo 1 >"$FTRACE/tracing_on"
}
ftrace_off() {
	local e
	echo 0 >"$FTRACE/tracing_on"
	for e in "${FTRACE_EVENTS[@]}"; do echo 0 >"$FTRACE/events/$e/enable"; done
	echo >"$FTRACE/trace"
	echo "$FTRACE_SIZE_KB" >"$FTRACE/buffer_size_kb"
	echo "$FTRACE_WAS_ON" >"$FTRACE/tracing_on"
}
ftrace_stop() {
	echo 0 >"$FTRACE/tracing_on"
	# Read through a pipe: gzip minds a file whose size is not what it reads.
	# shellcheck disable=SC2002
	cat "$FTRACE/trace" | gzip -1 >"$1"
	ftrace_off
}

# lat_trips_summary KIND...: ping's round trips through the scheduler, pooled per kind and
# regime over the rounds and sizes (bench/ping_trace.py --trips).
lat_trips_summary() {
	local kind regime traces
	for kind in "$@"; do
		for regime in up tcp; do
			traces=("$LOGDIR"/r*-"$kind"-sched-"$regime"-*.txt.gz)
			[[ -f ${traces[0]} ]] || continue
			echo "$kind, $regime: $(python3 "$HERE/ping_trace.py" --trips "${traces[@]}")"
		done
	done
}

# lat_ping REGIME SIZE : one series of pings, its average and p99 appended to LAT_OUT.
lat_ping() {
	local regime=$1 size=$2 out=$LOGPFX-ping-$1-$2.txt deadline recv avg p99
	deadline=$(awk -v c="$PING_COUNT" -v i="$PING_INTERVAL" 'BEGIN { printf "%d", c * i + 10 }')
	local recorder="" scheduler="" pids
	if [[ ${SYSCALLS:-0} = 1 ]] && ((${#PATH_PIDS_A[@]} + ${#PATH_PIDS_B[@]} > 0)); then
		pids=$(IFS=,; echo "${PATH_PIDS_A[*]},${PATH_PIDS_B[*]}")
		perf record -q -e raw_syscalls:sys_enter,raw_syscalls:sys_exit -p "$pids" \
			-o "$LOGPFX-calls-$regime-$size.data" >/dev/null 2>&1 &
		recorder=$!
		# The scheduler on every CPU: who wakes whom, where, and how long the wakee took to run.
		perf sched record -q -a -o "$LOGPFX-sched-$regime-$size.data" >/dev/null 2>&1 &
		scheduler=$!
		sleep 0.5
	fi
	[[ ${SCHED_TRACE:-0} = 0 ]] || ftrace_start
	fg_run timeout -k 2 $((deadline + 10)) ip netns exec "$NS_A" \
		ping -n -c "$PING_COUNT" -i "$PING_INTERVAL" -s "$size" -W 1 -w "$deadline" "$PATH_TARGET" >"$out" 2>&1
	[[ ${SCHED_TRACE:-0} = 0 ]] || ftrace_stop "$LOGPFX-sched-$regime-$size.txt.gz"
	if [[ -n $recorder ]]; then
		kill -INT "$recorder" "$scheduler" 2>/dev/null
		wait "$recorder" "$scheduler" 2>/dev/null
		python3 "$HERE/ping_trace.py" --wakes "$LOGPFX-sched-$regime-$size.data" "$PING_COUNT" \
			>"$LOGPFX-wakes-$regime-$size.txt" 2>&1
		rm -f "$LOGPFX-sched-$regime-$size.data"
		python3 "$HERE/ping_trace.py" --path "$LOGPFX-calls-$regime-$size.data" \
			>"$LOGPFX-path-$regime-$size.txt" 2>&1
	fi
	read -r recv avg p99 < <(grep -o 'time=[0-9.]*' "$out" | cut -d= -f2 | sort -g |
		awk '{ v[NR] = $1; s += $1 }
		     END { if (NR == 0) { print 0, "", ""; exit }
		           printf "%d %.4f %s\n", NR, s / NR, v[int((99 * NR + 99) / 100)] }')
	log "  $regime $size bytes: $recv replies, avg ${avg:-?} ms, p99 ${p99:-?} ms"
	[[ ${recv:-0} -gt 0 ]] || return 1
	printf '%s %s %s %s %s %s\n' "$CUR_KIND" "$ROUND" "$regime" "$size" "$avg" "$p99" >>"$LAT_OUT"
}

lat_path() {
	local kind=$1 size
	CUR_KIND=$kind LOGPFX=$LOGDIR/r$ROUND-$kind
	M=() PATH_TARGET="" PATH_MTU="" PATH_PIDS_A=() PATH_PIDS_B=() PATH_INFO='{}'
	log "round $ROUND: ${KIND_LABEL[$kind]}"
	if ! "tunnel_${kind}_setup"; then
		log "  ERROR: setup failed"
	elif ! iperf_server_start; then
		log "  ERROR: iperf3 server did not start"
	elif ! wait_for 40 0.25 nsx "$NS_A" ping -n -c 1 -W 1 "$PATH_TARGET"; then
		log "  ERROR: $PATH_TARGET not reachable through the tunnel"
	else
		for size in $PING_SIZES; do lat_ping up "$size"; done
		for size in $PING_SIZES; do
			iperf_client "$LOGPFX-burst-$size.json" "$BURST_SECS" ${BURST_RATE:+-b "$BURST_RATE"} >/dev/null || log "  ERROR: TCP burst failed"
			lat_ping tcp "$size"
		done
	fi
	iperf_server_stop
	"tunnel_${kind}_teardown"
	CUR_KIND=""
}

# lat_path_summary KIND...: medians over the rounds of each segment's median (µs), per series.
lat_path_summary() {
	python3 - "$LOGDIR" "$@" <<'PY'
import glob, os, re, statistics, sys
logdir, kinds = sys.argv[1], sys.argv[2:]
cells = {}  # (regime, size, segment) -> kind -> [per-round medians]
order = []
for path in glob.glob(os.path.join(logdir, "r*-path-*.txt")):
    m = re.match(r"r\d+-(.+)-path-(\w+)-(\d+)\.txt$", os.path.basename(path))
    if not m:
        continue
    kind, regime, size = m.group(1), m.group(2), int(m.group(3))
    for line in open(path):
        f = re.match(r"\s+(\S.*?)\s{2,}([\d.]+)\s+[\d.]+\s+[\d.]+$", line)
        if f:
            if f.group(1) not in order:
                order.append(f.group(1))
            cells.setdefault((regime, size, f.group(1)), {}).setdefault(kind, []).append(float(f.group(2)))
if not cells:
    sys.exit(0)
print("round-trip segments, medians over rounds of each series' median, µs: " + " | ".join(kinds))
for regime in ("up", "tcp"):
    for size in sorted({k[1] for k in cells if k[0] == regime}):
        print("%s %d B" % (regime, size))
        for seg in order:
            row = cells.get((regime, size, seg), {})
            print("  %-16s %s" % (seg, "  ".join(
                "%8.1f" % statistics.median(row[k]) if k in row else "       -" for k in kinds)))
PY
}

lat_summary() {
	python3 - "$LAT_OUT" "$@" <<'PY'
import statistics, sys
rows = [l.split() for l in open(sys.argv[1]) if l.strip()]
kinds = sys.argv[2:]
series = {}
for kind, rnd, regime, size, avg, p99 in rows:
    series.setdefault((kind, regime, int(size)), []).append((float(avg), float(p99)))
base = kinds[0]
print("medians over rounds: avg / p99 ms (n rounds); ratio to %s" % base)
for regime in ("up", "tcp"):
    for size in sorted({k[2] for k in series if k[1] == regime}):
        cells = []
        b = series.get((base, regime, size))
        for kind in kinds:
            r = series.get((kind, regime, size))
            if not r:
                cells.append("%s failed" % kind)
                continue
            avg = statistics.median(x[0] for x in r)
            p99 = statistics.median(x[1] for x in r)
            cell = "%s %.3f / %.3f (n=%d)" % (kind, avg, p99, len(r))
            if b and kind != base:
                cell += " %.2fx / %.2fx" % (avg / statistics.median(x[0] for x in b),
                                            p99 / statistics.median(x[1] for x in b))
            cells.append(cell)
        print("%-4s %5d B  %s" % (regime, size, " | ".join(cells)))
PY
}

LAT_KINDS=()

lat_main() {
	local k i
	LAT_KINDS=("$@")
	((${#LAT_KINDS[@]})) || LAT_KINDS=(openvpn orvane)
	for k in "${LAT_KINDS[@]}"; do
		[[ -n ${KIND_LABEL[$k]:-} ]] || die "unknown kind '$k' (known: ${KINDS[*]})"
	done
	[[ $EUID -eq 0 ]] || die "must run as root (network namespaces)"
	need ip iperf3 ping jq awk timeout ss flock getconf python3 || die "missing commands"
	[[ ${SYSCALLS:-0} != 1 ]] || need perf || die "SYSCALLS=1 needs perf"
	if [[ ${SCHED_TRACE:-0} != 0 ]]; then
		[[ -w $FTRACE/tracing_on ]] || die "SCHED_TRACE needs the kernel's tracing at $FTRACE"
		[[ $SCHED_TRACE != 2 ]] || FTRACE_EVENTS+=(raw_syscalls/sys_enter raw_syscalls/sys_exit)
		# "7 (expanded: 1408)" before the buffers were first used: the size they take then.
		FTRACE_SIZE_KB=$(sed 's/.*expanded: *\([0-9]*\).*/\1/; s/ .*//' "$FTRACE/buffer_size_kb")
		FTRACE_WAS_ON=$(cat "$FTRACE/tracing_on")
	fi
	exec 3>&2 && LOG_FD=3
	exec 9>"$LOCK_FILE"
	flock -n 9 || die "another run holds $LOCK_FILE"
	cleanup_stale
	# An interrupted run still shows what it measured.
	trap 'damon_resume
		[[ ${SCHED_TRACE:-0} = 0 ]] || ftrace_off
		[[ -s $LAT_OUT ]] && lat_summary "${LAT_KINDS[@]}" && lat_path_summary "${LAT_KINDS[@]}" &&
			lat_trips_summary "${LAT_KINDS[@]}"
		cleanup' EXIT
	trap 'log "interrupted"; exit 130' INT
	trap 'log "terminated"; exit 143' TERM
	RUN_ID=$(date -u +%Y%m%dT%H%M%SZ)-$$
	LOGDIR=$WORK_DIR/logs/latency-$RUN_ID
	mkdir -p "$LOGDIR" || die "cannot create $LOGDIR"
	LAT_OUT=$LOGDIR/latency.txt
	: >"$LAT_OUT"
	TMP=$(mktemp -d "$WORK_DIR/.tmp.XXXXXX") || die "mktemp failed"
	echo "file $TMP" >>"$STATE_FILE"
	log "latency run $RUN_ID: kinds '${LAT_KINDS[*]}', $LAT_ROUNDS rounds, sizes $PING_SIZES; logs in $LOGDIR"
	ns_setup || die "could not create namespaces / veth"
	damon_check
	for ((ROUND = 1; ROUND <= LAT_ROUNDS; ROUND++)); do
		# Alternate the order from round to round: neither kind always runs first.
		if ((ROUND % 2)); then
			for k in "${LAT_KINDS[@]}"; do lat_path "$k"; done
		else
			for ((i = ${#LAT_KINDS[@]} - 1; i >= 0; i--)); do lat_path "${LAT_KINDS[i]}"; done
		fi
	done
	log "results in $LAT_OUT"
}

lat_main "$@"
