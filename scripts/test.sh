#!/usr/bin/env bash
# Builds orvane and runs every test with CTest. Installs missing Debian packages first.
# Environment: BUILD_DIR (default build), JOBS (default: number of cores),
# ORVANE_TEST_LABEL (a CTest label regex to run only some tests),
# ORVANE_SKIP_TSAN=1 to skip the ThreadSanitizer run of the module framework tests,
# ORVANE_SKIP_FUZZ=1 to skip building and briefly running the fuzz targets.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh

BUILD_DIR="${BUILD_DIR:-build}"
# Let ccache share its cache between clones of the repository in different folders.
export CCACHE_BASEDIR="$(pwd)" CCACHE_NOHASHDIR=true
JOBS="${JOBS:-$(nproc)}"

# The module framework (kernel, handles, CBTs, preferences) is the concurrency core of the
# service: its tests also run under ThreadSanitizer in a build of their own.
TSAN_TESTS=(unit_runtime_cbt_test unit_runtime_cfx_handle_test unit_runtime_fx_lib_test
            unit_runtime_controller_module_test unit_runtime_shared_preferences_test)
if [ "${ORVANE_SKIP_TSAN:-0}" != "1" ]; then
  TSAN_DIR="${BUILD_DIR}-tsan"
  cmake -S . -B "$TSAN_DIR" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DORVANE_SANITIZE=thread -DORVANE_BUILD_BENCH=OFF >/dev/null
  cmake --build "$TSAN_DIR" -j "$JOBS" --target "${TSAN_TESTS[@]}"
  for t in "${TSAN_TESTS[@]}"; do
    echo "== ThreadSanitizer: $t"
    # Some kernels place mappings where TSan cannot run; setarch -R disables randomisation.
    TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" \
      setarch "$(uname -m)" -R "$TSAN_DIR/tests/$t" --gtest_brief=1
  done
fi

cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build "$BUILD_DIR" -j "$JOBS"

ctest_args=(--test-dir "$BUILD_DIR" --output-on-failure -j "$JOBS" --timeout 600)
if [ -n "${ORVANE_TEST_LABEL:-}" ]; then
  ctest_args+=(-L "$ORVANE_TEST_LABEL")
fi
ctest "${ctest_args[@]}"

# The fuzz targets (tests/fuzz) are built with clang from the same component libraries and
# each runs for a few seconds, so a target that no longer builds or crashes at once stops CI;
# tests/fuzz/run.sh without an argument is the longer run.
if [ "${ORVANE_SKIP_FUZZ:-0}" != "1" ]; then
  FUZZ_BUILD_DIR="${BUILD_DIR}-fuzz" JOBS="$JOBS" tests/fuzz/run.sh 5
fi
