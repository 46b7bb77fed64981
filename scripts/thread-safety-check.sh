#!/usr/bin/env bash
# Compiles the service's sources with clang's thread-safety analysis (-Wthread-safety, and
# -Wthread-safety-beta for the lock order written with ABSL_ACQUIRED_AFTER; -Werror),
# syntax only, several files at once: a member read or written without the lock that guards it
# (ABSL_GUARDED_BY), or a function called without the lock it requires, fails the run. The lock
# types and what the analysis cannot see are described in src/runtime/annotated_mutex.h.
# Environment: JOBS (files compiled at once, default: number of cores), CLANGXX (default clang++).
set -euo pipefail
cd "$(dirname "$0")/.."

CLANGXX="${CLANGXX:-clang++}"
JOBS="${JOBS:-$(nproc)}"
if ! command -v "$CLANGXX" >/dev/null; then
  echo "thread-safety check: $CLANGXX not found (scripts/install-deps.sh installs clang)" >&2
  exit 1
fi

# Every file that takes an annotated lock, and every file that includes a header with
# annotations (a header's inline functions are checked where it is included).
ANNOTATION='runtime/annotated_mutex.h|ABSL_[A-Z_]*(GUARDED_BY|LOCK|LOCKS_[A-Z]*|REQUIRED|EXCLUDED)\b'
mapfile -t HEADERS < <(grep -rlE --include='*.h' -e "$ANNOTATION" src)
PATTERN="$ANNOTATION|core::(Mutex|MutexLock|UniqueLock)\\b"
for h in "${HEADERS[@]}"; do PATTERN+="|#include \"${h#src/}\""; done
mapfile -t FILES < <(grep -rlE --include='*.cpp' -e "$PATTERN" src | sort)
# Test code that takes an annotated lock itself (fakes of the annotated classes).
mapfile -t -O "${#FILES[@]}" FILES < <(grep -rlE --include='*.cpp' \
  -e 'core::(Mutex|MutexLock|UniqueLock)\b' tests | sort)
if [ "${#FILES[@]}" -eq 0 ]; then
  echo "thread-safety check: no file uses src/runtime/annotated_mutex.h" >&2
  exit 1
fi

# The include folders of the libraries the checked files use.
# shellcheck disable=SC2207
PKG_FLAGS=($(pkg-config --cflags jsoncpp spdlog fmt glib-2.0 gio-2.0 nice libnl-3.0 \
  libnl-route-3.0 libsystemd openssl))
FLAGS=(-std=c++17 -fsyntax-only -Isrc -Itests -I. "${PKG_FLAGS[@]}" -DORVANE_VERSION='"check"'
  -DSPDLOG_SHARED_LIB -DSPDLOG_COMPILED_LIB -DSPDLOG_FMT_EXTERNAL
  -Wthread-safety -Wthread-safety-beta -Werror)

echo "== Thread-safety analysis: ${#FILES[@]} files"
printf '%s\0' "${FILES[@]}" | xargs -0 -n 1 -P "$JOBS" "$CLANGXX" "${FLAGS[@]}"

# The check must be able to fail: a member read without its lock, and two locks taken against
# their written order, are refused. Were the attributes lost (a header that no longer defines
# them, a flag that turns the analysis off), every file above would pass unchecked.
PROBE='#include "runtime/annotated_mutex.h"
struct Probe {
  core::Mutex mutex;
  core::Mutex inner ABSL_ACQUIRED_AFTER(mutex);
  int value ABSL_GUARDED_BY(mutex) = 0;
  int Read() { return value; }
  void Order() {
    core::MutexLock first(inner);
    core::MutexLock second(mutex);
  }
};'
PROBE_OUTPUT="$(printf '%s\n' "$PROBE" | "$CLANGXX" "${FLAGS[@]}" -x c++ - 2>&1 || true)"
if [[ "$PROBE_OUTPUT" != *"requires holding mutex 'mutex'"* ||
  "$PROBE_OUTPUT" != *"mutex 'mutex' must be acquired before 'inner'"* ]]; then
  echo "thread-safety check: a fault of the probe went unnoticed: the analysis is not on" >&2
  echo "$PROBE_OUTPUT" >&2
  exit 1
fi
echo "== Thread-safety analysis: passed"
