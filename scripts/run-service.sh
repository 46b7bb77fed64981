#!/usr/bin/env bash
# Installs what is missing (scripts/install-deps.sh: Debian packages with apt-get), builds
# orvane-service and runs it in the foreground as root, with /var/lib/orvane (or
# ORVANE_STATE_DIR) as its working directory and state folder.
# Extra arguments go to the service, e.g. --ServerAddress=https://controller.example.org
# --help and --version are answered by the service in the build folder (BUILD_DIR, default
# build) without installing or building anything when that build exists.
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT="$(pwd)"
BUILD_DIR="${BUILD_DIR:-build}"
for argument in "$@"; do
  case "$argument" in
    --help | --version)
      if [ -x "$BUILD_DIR/orvane-service" ]; then exec "$ROOT/$BUILD_DIR/orvane-service" "$argument"; fi ;;
  esac
done
bash scripts/install-deps.sh
cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DORVANE_BUILD_TESTS=OFF -DORVANE_BUILD_BENCH=OFF >/dev/null
cmake --build "$BUILD_DIR" -j "$(nproc)" --target orvane-service
STATE_DIR="${ORVANE_STATE_DIR:-/var/lib/orvane}"
mkdir -p "$STATE_DIR"
chmod 0700 "$STATE_DIR"
cd "$STATE_DIR"
exec "$ROOT/$BUILD_DIR/orvane-service" "$@"
