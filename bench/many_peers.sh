#!/bin/bash
# What each link costs one engine: one engine (the hub) with one tunnel, linked by direct ICE
# links with N peers, each an engine of its own in its own network namespace, all joined by a
# bridge in the hub's namespace (one network interface on each side). For each N it prints the
# hub's threads, resident memory and descriptors, its CPU while every link is up and idle, the
# set-up time of the first and of the Nth link, and the total TCP throughput of 8 flows to 8
# peers at once (and of one flow to one peer right after, for the ratio), and the hub's resident
# memory SETTLE_SECONDS (10) after the flows; a peer that no longer
# answers pings through its link after the flows is named. Peers are added to the same hub from
# one N to the next.
# Needs root, iperf3 and the engine_harness helper program.
# Usage: bench/many_peers.sh [build-dir]   (default: build)
# Environment: COUNTS (the values of N, default "10 50 100 200"), IDLE_SECONDS (the idle CPU
# window, 60), SECONDS_PER_RUN (the 8-flow TCP run, 10), FLOWS (8), BATCH (links set up at
# once while peers are added, 20), TUNABLES (engine tunables as a JSON object, sent to every
# engine), PEER_TUNABLES (sent to the peers only, after TUNABLES: e.g. peers that behave like
# an earlier engine), KEEP_LOGS (a folder: the engines' logs are copied there), ORVANE_HARNESS (the
# engine_harness of another build), HOLD_SECONDS (keep everything up this long at the end, to
# look at it by hand).
set -euo pipefail
BUILD=${1:-$(dirname "$0")/../build}
HARNESS=$(realpath "${ORVANE_HARNESS:-$BUILD/bin/engine_harness}")
[ -x "$HARNESS" ] || { echo "no $HARNESS: build the engine_harness target" >&2; exit 2; }
command -v iperf3 >/dev/null || { echo "iperf3 is needed" >&2; exit 2; }
[ "$(id -u)" = 0 ] || { echo "run as root (network namespaces)" >&2; exit 2; }
exec python3 "$(dirname "$0")/many_peers.py" "$HARNESS"
