#!/bin/sh
# Builds the libFuzzer targets (every tests/fuzz/*_fuzz.cpp, see tests/fuzz/CMakeLists.txt)
# with clang in a build folder of their own, and runs each for a while: 30 s by default, the
# first argument overrides (scripts/test.sh runs each for 5 s). A crash stops the run and
# leaves its input in the output folder.
# Usage: tests/fuzz/run.sh [seconds]
# Environment: FUZZ_BUILD_DIR (default build-fuzz), FUZZ_OUT (inputs, corpora and crash
# files; default a new folder under /tmp), JOBS (build jobs).
set -eu
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
seconds=${1:-30}
build=${FUZZ_BUILD_DIR:-$root/build-fuzz}
out=${FUZZ_OUT:-$(mktemp -d /tmp/orvane-fuzz-XXXXXX)}
jobs=${JOBS:-$(nproc)}
mkdir -p "$build"
build=$(cd "$build" && pwd)

cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DORVANE_BUILD_FUZZ=ON \
  -DORVANE_BUILD_TESTS=OFF -DORVANE_BUILD_BENCH=OFF >/dev/null
cmake --build "$build" -j "$jobs" --target orvane_fuzz

mkdir -p "$out"
for src in "$here"/*_fuzz.cpp; do
  t=$(basename "$src" .cpp)
  mkdir -p "$out/$t.corpus"
  # A target's words (tests/fuzz/<name>.dict), when it has some, guide the mutations.
  dict=""
  if [ -f "$here/$t.dict" ]; then dict="-dict=$here/$t.dict"; fi
  # Its seed corpus of real messages (read, never written) starts the run.
  seeds=""
  if [ -d "$here/seeds/${t%_fuzz}" ]; then seeds="$here/seeds/${t%_fuzz}"; fi
  echo "== $t (${seconds} s)"
  # The fuzzer's progress goes to $out/$t.log; its summary, or the whole log on a crash, here.
  if ! (cd "$out" && "$build/fuzz/$t" -max_total_time="$seconds" -max_len=4096 $dict \
    -artifact_prefix="$out/$t-" "$t.corpus" $seeds >"$t.log" 2>&1); then
    cat "$out/$t.log"
    echo "$t failed; the input that made it fail is $out/$t-*" >&2
    exit 1
  fi
  grep -E "^#[0-9]+[[:space:]]+DONE" "$out/$t.log" || tail -n 3 "$out/$t.log"
done
echo "fuzz runs finished without a crash ($out)"
