#!/bin/bash
# Ping through one P2P link with different engine tunables, side by side: ROUNDS rounds, each
# running bench/tunnel.sh once per variant in turn (TESTS=ping), so that the ratio between the
# variants holds on a busy machine. The link is idle for QUIET_SECONDS (7) before its pings,
# as in the tunnel comparison (../shared/bench/tunnels.sh measures 200 pings at 10 ms right
# after the path-MTU discovery), so the idle policies of the link have run.
# bench/latency_ab.sh measures the round trip beside OpenVPN instead, at 56, 1,000 and 1,300
# bytes, right after the path is up and right after a TCP burst.
# Usage: bench/ping_ab.sh [build-dir] -- NAME='{tunables}' NAME='{tunables}' ...
#   e.g. bench/ping_ab.sh -- default='{}' keep='{"DirectReceiveIdleMilli": 0}'
# Environment: ROUNDS (3), PINGS (200), QUIET_SECONDS (7), HARNESS_<NAME> (another build
# directory, whose engine_harness that variant runs, e.g. HARNESS_old=../main/build).
# Prints each run and, per variant, the median average, p99 and p50 over the rounds.
set -euo pipefail
HERE=$(dirname "$0")
BUILD=$HERE/../build
if [ "${1:-}" != "--" ] && [ -n "${1:-}" ]; then BUILD=$1; shift; fi
[ "${1:-}" = "--" ] && shift
[ $# -ge 1 ] || { echo "usage: $0 [build-dir] -- NAME='{tunables}' ..." >&2; exit 2; }
ROUNDS=${ROUNDS:-3}
OUT=$(mktemp)
trap 'rm -f "$OUT"' EXIT
for round in $(seq "$ROUNDS"); do
  for variant in "$@"; do
    name=${variant%%=*}
    tunables=${variant#*=}
    build_var=HARNESS_$name
    build=${!build_var:-$BUILD}
    line=$(TESTS=ping BARE=0 QUIET=1 PINGS=${PINGS:-200} QUIET_SECONDS=${QUIET_SECONDS:-7} \
      TUNABLES=$tunables "$HERE/tunnel.sh" "$build" 2>&1 | grep '^ping:' || echo "ping: failed")
    line=$(echo "${line#ping:}" | sed "s/^ *//")
    echo "round $round $name: $line"
    echo "$name $line" >>"$OUT"
  done
done
python3 - "$OUT" "$@" <<'PY'
import re, statistics, sys
runs = {}
for line in open(sys.argv[1]):
    m = re.match(r"(\S+)\s+avg ([0-9.]+) ms, p99 ([0-9.]+) ms, p50 ([0-9.]+) ms", line)
    if m:
        runs.setdefault(m.group(1), []).append(tuple(float(m.group(i)) for i in (2, 3, 4)))
print("median over rounds (avg / p99 / p50 ms), each round's avg:")
for variant in sys.argv[2:]:
    name = variant.split("=", 1)[0]
    r = runs.get(name, [])
    if not r:
        print("  %-12s failed" % name); continue
    print("  %-12s %.3f / %.3f / %.3f   n=%d  avg %s" % (
        name, *(statistics.median(x[i] for x in r) for i in range(3)), len(r),
        " ".join("%.3f" % x[0] for x in r)))
PY
