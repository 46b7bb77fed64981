# Sourced by the benches that measure the services of the demonstration network
# (bench/idle_cost.sh, bench/churn_memory.sh): starts scripts/demo.sh --keep from a build, waits
# until its steps have run, finds its services and stops it again. ROOT names the repository.

DEMO_PID=""

# demo_stop: ends the demo, which removes what it made.
demo_stop() {
  [ -n "$DEMO_PID" ] || return 0
  # A background job of a script ignores SIGINT; the demo cleans up on SIGTERM as well.
  kill -TERM "$DEMO_PID" 2>/dev/null
  wait "$DEMO_PID" 2>/dev/null
  DEMO_PID=""
}

# demo_start BUILD LOG SAVED-LOGS [COMMAND...]: runs the demo from BUILD (through COMMAND, e.g.
# taskset, when given) with its output in LOG, its services' logs copied to SAVED-LOGS when it
# ends; returns once it runs idle. False, with the log's last lines, when it ended or had not
# got there after 15 minutes.
demo_start() {
  local build="$1" log="$2" saved="$3"
  shift 3
  "$@" "$ROOT/scripts/demo.sh" --keep --no-build --build-dir "$build" --save-logs "$saved" \
    >"$log" 2>&1 &
  DEMO_PID=$!
  local waited=0
  until grep -q "^== Running until Ctrl-C" "$log"; do
    if ! kill -0 "$DEMO_PID" 2>/dev/null || [ $waited -ge 900 ]; then
      echo "$(basename "$0" .sh): the demo did not reach its idle state (see $log)" >&2
      tail -20 "$log" >&2
      demo_stop
      return 1
    fi
    sleep 1
    waited=$((waited + 1))
  done
}

# demo_services LOG: the demo's orvane-service processes, the services and their watchdog copies,
# in DEMO_PIDS and their names ("<device>", "<device>-watchdog") in DEMO_LABELS, found in the
# devices' namespaces (the demo's "<device>: ip netns exec <namespace> ..." lines). False when
# there is none.
demo_services() {
  DEMO_LABELS=() DEMO_PIDS=()
  local device ns pid kind
  while read -r device ns; do
    for pid in $(ip netns pids "$ns" 2>/dev/null); do
      # The watchdog copy runs the same program (its comm may differ: it starts through exe).
      [ "$(basename "$(readlink "/proc/$pid/exe" 2>/dev/null)")" = orvane-service ] || continue
      kind="$device"
      tr '\0' ' ' <"/proc/$pid/cmdline" | grep -q -- "--monitor" && kind="$device-watchdog"
      DEMO_LABELS+=("$kind")
      DEMO_PIDS+=("$pid")
    done
  done < <(sed -n 's/^\([a-z]*\): ip netns exec \([^ ]*\) .*/\1 \2/p' "$1")
  [ ${#DEMO_PIDS[@]} -gt 0 ]
}
