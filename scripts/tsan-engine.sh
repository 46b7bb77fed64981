#!/usr/bin/env bash
# Builds the tunnel engine's test programs (tests/unit/engine, tests/e2e/engine) and the engine
# harness with ThreadSanitizer, in a build folder of their own, and runs every one of them.
# Fails when a test fails or ThreadSanitizer reports anything (data race, lock-order
# inversion, ...) in a test program or in a process one starts (the engine harness).
#
# The end-to-end programs make network namespaces and start coturn: run as root. Without root
# only the unit programs run (and that is said).
#
# Environment: BUILD_DIR (default build; the ThreadSanitizer build goes to ${BUILD_DIR}-tsan,
# shared with the module framework's run in scripts/test.sh), JOBS (default: number of cores;
# programs run in parallel, end-to-end ones at half of it), ORVANE_TSAN_FILTER (a regular
# expression: only programs whose name matches, e.g. "nice|dtls"), ORVANE_TSAN_REPORTS (folder
# for the reports, default a temporary one that is removed when nothing was reported).
set -euo pipefail
cd "$(dirname "$0")/.."

BUILD_DIR="${BUILD_DIR:-build}"
TSAN_DIR="${BUILD_DIR}-tsan"
JOBS="${JOBS:-$(nproc)}"
FILTER="${ORVANE_TSAN_FILTER:-.}"
export CCACHE_BASEDIR="$(pwd)" CCACHE_NOHASHDIR=true

# The programs, named as tests/CMakeLists.txt names them: <kind>_<component>_<file>.
programs=()
for kind in unit e2e; do
  for src in tests/"$kind"/engine/*_test.cpp; do
    programs+=("${kind}_engine_$(basename "$src" .cpp)")
  done
done
mapfile -t programs < <(printf '%s\n' "${programs[@]}" | grep -E -- "$FILTER" || true)
if [ "$(id -u)" != "0" ]; then
  echo "tsan-engine: not root: the end-to-end programs are skipped"
  mapfile -t programs < <(printf '%s\n' "${programs[@]}" | grep '^unit_' || true)
fi

if [ "${#programs[@]}" -eq 0 ]; then
  echo "tsan-engine: no engine test program matches '$FILTER'" >&2
  exit 2
fi

cmake -S . -B "$TSAN_DIR" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DORVANE_SANITIZE=thread -DORVANE_BUILD_BENCH=OFF -DORVANE_TEST_PROGRAM_PER_FILE=ON >/dev/null
cmake --build "$TSAN_DIR" -j "$JOBS" --target "${programs[@]}" engine_harness

REPORTS="${ORVANE_TSAN_REPORTS:-$(mktemp -d /tmp/orvane-tsan.XXXXXX)}"
mkdir -p "$REPORTS"
# GLib, GObject, GIO, libnice and spdlog are not built with ThreadSanitizer and lock with what
# it cannot see (GLib's mutexes are futexes): what they allocate or copy under those locks
# would look racy. The accesses made by uninstrumented libraries are left out
# (ignore_noninstrumented_modules; tests/tsan.supp names GLib's and libnice's and says why);
# races between this project's accesses are still reported, also where GLib hands work from
# one thread to another. GSlice recycles memory between threads under such locks: plain
# malloc instead.
TSAN_FLAGS="halt_on_error=0 exitcode=66 second_deadlock_stack=1 ignore_noninstrumented_modules=1"
TSAN_FLAGS+=" suppressions=$(pwd)/tests/tsan.supp"

# Each process writes its reports to <folder>/<program>.<pid>, the engine harness included.
# setarch -R: some kernels place mappings where ThreadSanitizer cannot run.
run_one() {
  local program="$1"
  local log="$REPORTS/$program.out"
  local start=$SECONDS
  if G_SLICE=always-malloc \
    TSAN_OPTIONS="$TSAN_FLAGS log_path=$REPORTS/$program" \
    setarch "$(uname -m)" -R "$TSAN_DIR/tests/$program" --gtest_brief=1 >"$log" 2>&1; then
    echo "== ThreadSanitizer: $program passed ($((SECONDS - start)) s)"
    rm -f "$log"
  else
    echo "== ThreadSanitizer: $program FAILED ($((SECONDS - start)) s); its output: $log"
  fi
}
export -f run_one
export REPORTS TSAN_FLAGS TSAN_DIR

units=() e2es=()
for p in "${programs[@]}"; do
  case "$p" in unit_*) units+=("$p") ;; *) e2es+=("$p") ;; esac
done
E2E_JOBS=$((JOBS / 2 > 0 ? JOBS / 2 : 1))
status_file="$REPORTS/status"
: >"$status_file"
{
  [ "${#units[@]}" -eq 0 ] || printf '%s\n' "${units[@]}" | xargs -P "$JOBS" -I{} bash -c 'run_one {}'
  [ "${#e2es[@]}" -eq 0 ] || printf '%s\n' "${e2es[@]}" | xargs -P "$E2E_JOBS" -I{} bash -c 'run_one {}'
} | tee "$status_file"

failed=$(grep -c FAILED "$status_file" || true)
# Every report file, also one a program's child wrote though the program passed.
reported=$(find "$REPORTS" -type f ! -name '*.out' ! -name status | sort)
if [ -n "$reported" ]; then
  echo "tsan-engine: ThreadSanitizer reports:"
  for f in $reported; do
    echo "---- $f"
    cat "$f"
  done
fi
if [ "$failed" -gt 0 ] || [ -n "$reported" ]; then
  echo "tsan-engine: $failed program(s) failed; reports and outputs in $REPORTS"
  exit 1
fi
echo "tsan-engine: ${#programs[@]} program(s) passed with no report"
[ -n "${ORVANE_TSAN_REPORTS:-}" ] || rm -rf "$REPORTS"
