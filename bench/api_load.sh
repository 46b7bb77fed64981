#!/bin/bash
# Load test of the local API: orvane-service in a network namespace of its own, CLIENTS
# concurrent HTTPS clients (half on /status, half on the /notification long poll) for SECONDS
# seconds; prints requests per second, p50 and p99 per route, failed requests and the
# service's open descriptors before and after. Needs root and a build with the test helpers.
# Usage: bench/api_load.sh [build-dir]   (default: build)
# Environment: CLIENTS (200), SECONDS_PER_RUN (30).
set -euo pipefail
BUILD=${1:-$(dirname "$0")/../build}
exec "$BUILD/bin/api_load" --clients "${CLIENTS:-200}" --seconds "${SECONDS_PER_RUN:-30}" \
  --service "$(realpath "$BUILD/orvane-service")"
