#!/usr/bin/env bash
# failed-tests.sh <build folder> [lines]: names the tests of the last CTest run in that folder
# that failed, each with its failure reports (at most [lines], default 40) and the last lines
# of its output. test.sh calls it at the very end of a failed run, so that a log cut to its
# tail (as a CI page shows it) still names them.
set -uo pipefail
dir="$1"
lines="${2:-40}"
failed="$dir/Testing/Temporary/LastTestsFailed.log"
log="$dir/Testing/Temporary/LastTest.log"
[ -s "$failed" ] || exit 0
echo "== Tests that failed in this run (their whole output is above, in the CTest run):"
# Each line is "<number>:<name>".
cut -d: -f2- "$failed" | while read -r name; do
  echo "---- $name"
  [ -f "$log" ] || continue
  output="$(awk -v name="$name" '
    index($0, "\"" name "\" start time:") == 1 { inside = 1; next }
    inside && $0 == "<end of output>" { exit }
    inside && $0 != "Output:" && $0 !~ /^-+$/ { print }
  ' "$log")"
  # GoogleTest's failure reports first (what was expected, where), then the output's end.
  grep -A 8 -E ': Failure$|^\[  FAILED  \]|Timeout|Exception' <<<"$output" | head -n "$lines"
  echo "  ... the output's last lines:"
  tail -n 10 <<<"$output"
done
cut -d: -f2- "$failed" | sed 's/^/FAILED: /'
