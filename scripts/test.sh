#!/usr/bin/env bash
# Builds orvane and runs every test with CTest. Installs missing Debian packages first.
# Environment: BUILD_DIR (default build), JOBS (default: number of cores),
# ORVANE_TEST_LABEL (a CTest label regex to run only some tests),
# CTEST_JOBS (tests run at once, default: at least 6, see below),
# ORVANE_BUILD_DEBUG_LEVEL (debug information of the components in this build: 2, the default,
# as the shipped programs have; 1, line tables only, compiles faster: CI, which keeps nothing
# it builds, uses it),
# ORVANE_UNITY_COMPONENTS=1 to compile the component libraries and the tests' support library
# in unity batches (a quarter of the CPU time; CI uses it; the shipped programs are built file
# by file),
# ORVANE_SKIP_TSAN=1 to skip the ThreadSanitizer run of the module framework's tests and of
# the DNS, link manager, session and API unit tests, ORVANE_TSAN_MODULES=0 to run only the
# framework's there,
# ORVANE_SKIP_ASAN=1 to skip the AddressSanitizer run of the DNS resolver's tests,
# ORVANE_FUZZ_SECONDS=N to also build the fuzz targets with clang's libFuzzer and run each for
# N seconds (CTest always runs them through their replay driver, label "fuzz").
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh
bash scripts/thread-safety-check.sh

BUILD_DIR="${BUILD_DIR:-build}"
# Let ccache share its cache between clones of the repository in different folders.
export CCACHE_BASEDIR="$(pwd)" CCACHE_NOHASHDIR=true
JOBS="${JOBS:-$(nproc)}"
UNITY_COMPONENTS="${ORVANE_UNITY_COMPONENTS:-0}"
case "$UNITY_COMPONENTS" in
  0 | 1) ;;
  *) echo "ORVANE_UNITY_COMPONENTS must be 0 or 1, not '$UNITY_COMPONENTS'" >&2; exit 2 ;;
esac
UNITY_SETTING="$([ "$UNITY_COMPONENTS" = 1 ] && echo ON || echo OFF)"

# build <configure function> <build folder> [cmake --build arguments]: configures (the function
# gets ON or OFF for the unity build of the components) and builds. A unity build fails when two
# files of a component come to share a file-local name (cmake/unity_components.cmake): the run
# then builds file by file, which only costs time.
build() {
  local configure="$1" dir="$2"
  shift 2
  "$configure" "$UNITY_SETTING"
  cmake --build "$dir" -j "$JOBS" "$@" && return 0
  [ "$UNITY_SETTING" = ON ] || return 1
  echo "== The unity build of the components failed (see above): building $dir file by file" >&2
  "$configure" OFF
  cmake --build "$dir" -j "$JOBS" "$@"
}

# The module framework (kernel, handles, CBTs, preferences) is the concurrency core of the
# service: its tests (framework_tests.txt, written by CMake) also run under ThreadSanitizer in
# a build of their own, and so do the unit tests of the modules built on it that share state
# between threads (the DNS view and resolver, the link manager, the session, the local API).
# Here each test folder is one program (unit_dns, ...), which compiles and links far less than
# a program per file; scripts/tsan-engine.sh, which shares the build folder, makes one per file.
# The build leaves out orvane-cli, which those programs do not link, and optimises less (-O1,
# with the line tables a report needs): about half the CPU time of -O2.
# It runs in the background at the lowest priority while CTest runs (start_tsan_build, below):
# the end-to-end tests mostly wait, and whatever CPU they want they get first. Its output goes
# to its own log, shown when it fails; the programs run once it and CTest are done.
TSAN_DIR="${BUILD_DIR}-tsan"
TSAN_LOG="$TSAN_DIR/build.log"
TSAN_PID=""
TSAN_MODULE_TESTS=()
if [ "${ORVANE_TSAN_MODULES:-1}" = "1" ]; then
  TSAN_MODULE_TESTS=(unit_dns unit_linkmanager unit_session unit_api)
fi
configure_tsan() {
  cmake -S . -B "$TSAN_DIR" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g1 -DNDEBUG" -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O1 -g1 -DNDEBUG" \
    -DORVANE_SANITIZE=thread -DORVANE_BUILD_BENCH=OFF -DORVANE_BUILD_CLI=OFF \
    -DORVANE_UNITY_COMPONENTS="$1" -DORVANE_TEST_PROGRAM_PER_FILE=OFF >/dev/null
}
start_tsan_build() {
  [ "${ORVANE_SKIP_TSAN:-0}" != "1" ] || return 0
  echo "== ThreadSanitizer build: in the background while the tests run (log: $TSAN_LOG)"
  mkdir -p "$TSAN_DIR"
  # A process group of its own (set -m), so that an interrupted run can end all of it.
  set -m
  (
    renice -n 19 -p "$BASHPID" >/dev/null
    ionice -c 3 -p "$BASHPID" 2>/dev/null || true
    build configure_tsan "$TSAN_DIR" --target orvane_framework_tests "${TSAN_MODULE_TESTS[@]}"
  ) >"$TSAN_LOG" 2>&1 &
  TSAN_PID=$!
  set +m
}
trap '[ -z "$TSAN_PID" ] || kill -- -"$TSAN_PID" 2>/dev/null || true' EXIT
run_tsan_tests() {
  [ "${ORVANE_SKIP_TSAN:-0}" != "1" ] || return 0
  echo "== ThreadSanitizer build: waiting for it"
  local status=0
  wait "$TSAN_PID" || status=$?
  TSAN_PID=""
  if [ "$status" != 0 ]; then
    cat "$TSAN_LOG"
    echo "== ThreadSanitizer build failed (above)" >&2
    return 1
  fi
  mapfile -t TSAN_TESTS < "$TSAN_DIR/framework_tests.txt"
  TSAN_TESTS+=("${TSAN_MODULE_TESTS[@]}")
  # GLib and spdlog are not built with ThreadSanitizer: what they do under locks it cannot see
  # is left out (tests/tsan.supp says why); every access of this project's code stays checked.
  TSAN_FLAGS="halt_on_error=1 second_deadlock_stack=1 ignore_noninstrumented_modules=1"
  TSAN_FLAGS+=" suppressions=$(pwd)/tests/tsan.supp"
  for t in "${TSAN_TESTS[@]}"; do
    [ -n "$t" ] || continue
    echo "== ThreadSanitizer: $t"
    # Some kernels place mappings where TSan cannot run; setarch -R disables randomisation.
    TSAN_OPTIONS="$TSAN_FLAGS" setarch "$(uname -m)" -R "$TSAN_DIR/tests/$t" --gtest_brief=1 \
      || { echo "== ThreadSanitizer: $t failed (above)" >&2; status=1; }
  done
  return "$status"
}

# The DNS resolver reads what the network sends in a process that runs as root: its unit tests
# and the replay of its fuzz target (resolver_asan_tests.txt, written by CMake) also run under
# AddressSanitizer and UBSan, in a build of their own that compiles only the resolver and the
# few runtime files it links.
if [ "${ORVANE_SKIP_ASAN:-0}" != "1" ]; then
  ASAN_DIR="${BUILD_DIR}-asan"
  # Unoptimised with line tables only: it compiles in half the time of an optimised build,
  # and the small programs it runs do not need the speed.
  # Its resolver library is compiled file by file: the linker takes only the files the tests
  # call, and a unit of several files would bring the calls of the others into runtime files
  # this build does not compile.
  cmake -S . -B "$ASAN_DIR" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG="-O0 -g1" \
    -DORVANE_SANITIZE=address -DORVANE_BUILD_BENCH=OFF -DORVANE_UNITY_COMPONENTS=OFF >/dev/null
  cmake --build "$ASAN_DIR" -j "$JOBS" --target orvane_resolver_asan_tests
  while read -r -a ASAN_COMMAND; do
    [ "${#ASAN_COMMAND[@]}" -gt 0 ] || continue
    echo "== AddressSanitizer: $(basename "${ASAN_COMMAND[0]}")"
    # Leak checking needs ptrace, which containers often refuse; the run checks memory errors.
    ASAN_OPTIONS="halt_on_error=1 detect_leaks=0" \
      UBSAN_OPTIONS="halt_on_error=1 print_stacktrace=1" "${ASAN_COMMAND[@]}"
  done < "$ASAN_DIR/resolver_asan_tests.txt"
fi

# Always given, so that the flags follow this run's setting and not an earlier one's.
DEBUG_LEVEL="${ORVANE_BUILD_DEBUG_LEVEL:-2}"
case "$DEBUG_LEVEL" in
  1 | 2) ;;
  *) echo "ORVANE_BUILD_DEBUG_LEVEL must be 1 or 2, not '$DEBUG_LEVEL'" >&2; exit 2 ;;
esac
configure_main() {
  cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -g$DEBUG_LEVEL -DNDEBUG" \
    -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O2 -g$DEBUG_LEVEL -DNDEBUG" \
    -DORVANE_UNITY_COMPONENTS="$1" -DORVANE_TEST_UNCHECKED_PEER=ON
}
build configure_main "$BUILD_DIR"

# Most end-to-end tests wait (for links, time-outs, servers) far more than they compute, and
# each counts as two jobs: with only as many jobs as cores, a two-core machine would run them
# one after the other. At least CTEST_MIN_JOBS jobs run at once; tests that must not share the
# machine say so with their own properties (tests/CMakeLists.txt).
CTEST_MIN_JOBS=6
CTEST_JOBS="${CTEST_JOBS:-$(( JOBS > CTEST_MIN_JOBS ? JOBS : CTEST_MIN_JOBS ))}"
ctest_args=(--test-dir "$BUILD_DIR" --output-on-failure -j "$CTEST_JOBS" --timeout 600)
if [ -n "${ORVANE_TEST_LABEL:-}" ]; then
  ctest_args+=(-L "$ORVANE_TEST_LABEL")
fi
start_tsan_build
# A failed test still lets the ThreadSanitizer run report; the run fails at the end.
CTEST_STATUS=0
ctest "${ctest_args[@]}" || CTEST_STATUS=$?
TSAN_STATUS=0
run_tsan_tests || TSAN_STATUS=$?
if [ "$CTEST_STATUS" != 0 ]; then
  bash scripts/failed-tests.sh "$BUILD_DIR"
  exit "$CTEST_STATUS"
fi
[ "$TSAN_STATUS" = 0 ] || exit "$TSAN_STATUS"

# The fuzz targets (tests/fuzz) ran above through their replay driver. Asked for, they are also
# built with clang's libFuzzer and instrumented components (a second build of them: minutes on
# a small machine) and each runs for ORVANE_FUZZ_SECONDS; tests/fuzz/run.sh is the longer run.
if [ -n "${ORVANE_FUZZ_SECONDS:-}" ]; then
  FUZZ_BUILD_DIR="${BUILD_DIR}-fuzz" JOBS="$JOBS" tests/fuzz/run.sh "$ORVANE_FUZZ_SECONDS"
fi
