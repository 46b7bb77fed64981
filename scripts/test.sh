#!/usr/bin/env bash
# Builds orvane and runs every test with CTest. Installs missing Debian packages first.
# Environment: BUILD_DIR (default build), JOBS (default: number of cores),
# ORVANE_TEST_LABEL (a CTest label regex to run only some tests).
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh

BUILD_DIR="${BUILD_DIR:-build}"
JOBS="${JOBS:-$(nproc)}"

cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build "$BUILD_DIR" -j "$JOBS"

ctest_args=(--test-dir "$BUILD_DIR" --output-on-failure -j "$JOBS" --timeout 600)
if [ -n "${ORVANE_TEST_LABEL:-}" ]; then
  ctest_args+=(-L "$ORVANE_TEST_LABEL")
fi
ctest "${ctest_args[@]}"
