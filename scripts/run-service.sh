#!/usr/bin/env bash
# Installs what is missing, builds orvane-service and runs it in the foreground as root,
# with /var/lib/orvane (or ORVANE_STATE_DIR) as its working directory and state folder.
# Extra arguments go to the service, e.g. --ServerAddress=controller.example.org
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT="$(pwd)"
bash scripts/install-deps.sh
BUILD_DIR="${BUILD_DIR:-build}"
cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DORVANE_BUILD_TESTS=OFF -DORVANE_BUILD_BENCH=OFF >/dev/null
cmake --build "$BUILD_DIR" -j "$(nproc)" --target orvane-service
STATE_DIR="${ORVANE_STATE_DIR:-/var/lib/orvane}"
mkdir -p "$STATE_DIR"
cd "$STATE_DIR"
exec "$ROOT/$BUILD_DIR/orvane-service" "$@"
