#!/usr/bin/env bash
# What an idle service costs: runs the demonstration network (scripts/demo.sh --keep) from each
# given build folder in turn, waits until every step has run and the services have settled, then
# measures each orvane-service process (the services and their watchdog copies) over a window:
# its CPU (user + system clock ticks from /proc/<pid>/stat) and, per thread with its name, its
# wake-ups (voluntary + involuntary context switches from /proc/<pid>/task/<tid>/status; the
# involuntary ones, preemptions, also on their own) and CPU ticks. On this kind of machine an
# idle thread's CPU is mostly the count of its wake-ups, so the per-thread table says where an
# idle service's CPU goes.
# Several build folders are measured alternately (ROUNDS times each), so that a change in the
# machine's load touches every build alike: e.g. bench/idle_cost.sh /tmp/main-build build
# Needs root (the demo makes network namespaces); the demo's programs must be built in each
# folder (orvane-service, orvane-cli, demo_config).
# Usage: bench/idle_cost.sh [build-dir ...]   (default: build)
# Environment: ROUNDS (1), MEASURE_SECONDS (the window, 60), SETTLE_SECONDS (wait after the
# demo's steps, 10), CPUS (the cores the demo and its services run on, "5-7"; empty: any),
# THREADS (1: print the per-thread table; 0: only the per-process lines), LOG_DIR (the demo's
# output and its services' logs are kept there, default a temporary folder), TIMER_INTERVAL (the services' session tick,
# Core.TimerInterval, in seconds: the demo's 1 unless set; 300 is the production interval).
# Output: one line per process, "idle: <build> <device>[-watchdog] cpu=<percent of a core>
# wakeups=<per second> ...", each followed (THREADS=1) by its threads, busiest first.
set -uo pipefail

HERE="$(cd "$(dirname "$0")" && pwd)"
ROOT="$(cd "$HERE/.." && pwd)"
ROUNDS="${ROUNDS:-1}"
MEASURE_SECONDS="${MEASURE_SECONDS:-60}"
SETTLE_SECONDS="${SETTLE_SECONDS:-10}"
CPUS="${CPUS-5-7}"
THREADS="${THREADS:-1}"
TIMER_INTERVAL="${TIMER_INTERVAL:-1}"
HZ="$(getconf CLK_TCK)"

case "$TIMER_INTERVAL" in
  '' | *[!0-9]* | 0) echo "idle_cost: TIMER_INTERVAL is no whole number of seconds" >&2; exit 2 ;;
esac
export ORVANE_DEMO_TIMER_INTERVAL="$TIMER_INTERVAL"
[ "$(id -u)" = 0 ] || { echo "idle_cost: run as root (the demo makes network namespaces)" >&2; exit 2; }
BUILDS=("$@")
[ ${#BUILDS[@]} -gt 0 ] || BUILDS=("$ROOT/build")
for i in "${!BUILDS[@]}"; do
  BUILDS[$i]="$(realpath "${BUILDS[$i]}")" || exit 2
  [ -x "${BUILDS[$i]}/orvane-service" ] ||
    { echo "idle_cost: no ${BUILDS[$i]}/orvane-service" >&2; exit 2; }
done
LOG_DIR="${LOG_DIR:-$(mktemp -d /tmp/idle_cost.XXXXXX)}"
mkdir -p "$LOG_DIR"

# shellcheck source=bench/demo_services.sh
. "$HERE/demo_services.sh"
trap 'demo_stop; exit 130' INT TERM
trap demo_stop EXIT

# sample PID: one line per thread, "tid name voluntary involuntary ticks" (the name's spaces
# as "_"): voluntary switches are the thread's own waits, involuntary ones preemptions. Shell
# built-ins only: a service has some 40 threads, and a process started per file made a sample
# take seconds on a loaded machine, which the window then did not count.
sample() {
  local task name key value vol invol line
  local -a fields
  for task in /proc/"$1"/task/*; do
    { read -r name <"$task/comm"; } 2>/dev/null || continue
    vol="" invol=""
    while read -r key value _; do
      case "$key" in
        voluntary_ctxt_switches:) vol="$value" ;;
        nonvoluntary_ctxt_switches:) invol="$value" ;;
      esac
    done 2>/dev/null <"$task/status" || continue
    # The name in stat is in parentheses and may hold spaces: count fields from its end.
    { read -r line <"$task/stat"; } 2>/dev/null || continue
    read -r -a fields <<<"${line##*) }"
    [ -n "$vol" ] && [ ${#fields[@]} -gt 12 ] &&
      echo "${task##*/} ${name// /_} $vol $invol $((fields[11] + fields[12]))"
  done
}

# now: monotonic seconds with fractions, from the kernel's uptime.
now() { local up _; read -r up _ </proc/uptime; echo "$up"; }

process_ticks() { sed 's/.*) //' "/proc/$1/stat" 2>/dev/null | awk '{print $12 + $13}'; }

# report LABEL PID BEFORE AFTER TICKS0 TICKS1 SECONDS: the process line and its thread table,
# over the SECONDS that passed between its two samples.
report() {
  local label="$1" pid="$2" before="$3" after="$4" t0="$5" t1="$6" secs="$7"
  awk -v label="$label" -v secs="$secs" -v hz="$HZ" -v t0="$t0" -v t1="$t1" \
      -v threads="$THREADS" '
    FNR == NR { w0[$1] = $3 + $4; p0[$1] = $4; c0[$1] = $5; next }
    { name[$1] = $2; dw = $3 + $4 - (($1 in w0) ? w0[$1] : 0)
      dp = $4 - (($1 in p0) ? p0[$1] : 0); dc = $5 - (($1 in c0) ? c0[$1] : 0)
      wake[$1] = dw; pre[$1] = dp; cpu[$1] = dc; total += dw; preempted += dp
      if (!($1 in w0)) fresh[$1] = 1 }
    END {
      printf "idle: %s cpu=%.2f%% wakeups=%.1f/s (of which preempted %.1f/s; %d ticks in %.1f s)\n",
             label, 100 * (t1 - t0) / hz / secs, total / secs, preempted / secs, t1 - t0, secs
      if (threads != 1) exit
      n = 0
      for (t in wake) order[++n] = t
      for (i = 2; i <= n; i++) {   # busiest first: by wake-ups, then by CPU
        k = order[i]; j = i - 1
        while (j > 0 && (wake[order[j]] < wake[k] ||
                         (wake[order[j]] == wake[k] && cpu[order[j]] < cpu[k]))) {
          order[j + 1] = order[j]; j--
        }
        order[j + 1] = k
      }
      printf "  %-8s %-16s %9s %11s %6s\n", "tid", "thread", "wakes/s", "preempted/s", "ticks"
      for (i = 1; i <= n; i++) {
        t = order[i]
        printf "  %-8s %-16s %9.2f %11.2f %6d%s\n", t, name[t], wake[t] / secs, pre[t] / secs,
               cpu[t], (t in fresh) ? "  (started in the window)" : ""
      }
    }' "$before" "$after"
}

# measure BUILD TAG NAME: one demo run from that build and its measurement.
measure() {
  local build="$1" tag="$2" shown="$3" log="$LOG_DIR/demo-$2.log"
  local -a pin=()
  [ -n "$CPUS" ] && pin=(taskset -c "$CPUS")
  demo_start "$build" "$log" "$LOG_DIR/logs-$tag" "${pin[@]}" || return 1
  grep -E "^(PASS|FAIL|SKIP)" "$log" | grep -v "^PASS" | sed "s|^|idle: $shown: |"
  sleep "$SETTLE_SECONDS"

  demo_services "$log" || { echo "idle_cost: $tag: no service found" >&2; demo_stop; return 1; }
  local -a labels=("${DEMO_LABELS[@]}") pids=("${DEMO_PIDS[@]}")

  # Each process's window runs from its own first sample to its last: the samples of the
  # others fall inside it, and the rates are per second of that real time. The threads are
  # sampled every second meanwhile, and a thread that ended in the window counts with its last
  # sample (a link made and dropped within the window takes its threads along; a process's CPU
  # ticks include its ended threads anyway).
  local i line tid
  local -a t0=() since=()
  local -A last=()
  for i in "${!pids[@]}"; do
    since[$i]="$(now)"
    sample "${pids[$i]}" >"$LOG_DIR/$tag-${labels[$i]}.before"
    t0[$i]="$(process_ticks "${pids[$i]}")"
  done
  local end=$((SECONDS + MEASURE_SECONDS))
  while [ $SECONDS -lt $end ]; do
    sleep 1
    for i in "${!pids[@]}"; do
      while read -r line; do
        tid="${line%% *}"
        last["$i:$tid"]="$line"
      done < <(sample "${pids[$i]}")
    done
  done
  for i in "${!pids[@]}"; do
    local t1 secs
    t1="$(process_ticks "${pids[$i]}")"
    if [ -z "$t1" ]; then
      echo "idle: $shown ${labels[$i]} ended during the window"
      continue
    fi
    while read -r line; do
      last["$i:${line%% *}"]="$line"
    done < <(sample "${pids[$i]}")
    for tid in "${!last[@]}"; do
      [ "${tid%%:*}" = "$i" ] && echo "${last[$tid]}"
    done >"$LOG_DIR/$tag-${labels[$i]}.after"
    secs="$(awk -v a="${since[$i]}" -v b="$(now)" 'BEGIN { printf "%.2f", b - a }')"
    report "$shown ${labels[$i]}" "${pids[$i]}" "$LOG_DIR/$tag-${labels[$i]}.before" \
      "$LOG_DIR/$tag-${labels[$i]}.after" "${t0[$i]}" "$t1" "$secs"
  done
  demo_stop
}

echo "idle_cost: demo logs in $LOG_DIR; window $MEASURE_SECONDS s; cores ${CPUS:-any};" \
  "session tick (Core.TimerInterval) $TIMER_INTERVAL s; load $(cut -d" " -f1-3 /proc/loadavg)"
status=0
for round in $(seq "$ROUNDS"); do
  for i in "${!BUILDS[@]}"; do
    name="$(basename "$(dirname "${BUILDS[$i]}")")/$(basename "${BUILDS[$i]}")"
    echo "== round $round: $name"
    measure "${BUILDS[$i]}" "r$round-b$((i + 1))" "$name" || status=1
  done
done
exit $status
