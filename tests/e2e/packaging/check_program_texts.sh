#!/usr/bin/env bash
# Checks what an administrator reads of the two programs, without a running service:
# - their --help and their manual pages name this product only (no placeholder product name);
# - each manual page lists each environment variable once and each section once;
# - --help and --version answer on standard output with exit code 0;
# - a bad command line (a table for both programs) is answered on standard error alone, with
#   the documented exit code 255 and nothing on standard output.
# Arguments: the build folder (orvane-service, orvane-cli and, when help2man was found,
# packaging/man/*.8.gz).
set -uo pipefail
BUILD="$(cd "${1:?usage: check_program_texts.sh <build folder>}" && pwd)"
SERVICE="$BUILD/orvane-service"
CLI="$BUILD/orvane-cli"
failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}
[ -x "$SERVICE" ] || { echo "no $SERVICE" >&2; exit 1; }
[ -x "$CLI" ] || { echo "no $CLI" >&2; exit 1; }

tmp="$(mktemp -d)"
trap 'rm -rf "$tmp"' EXIT
# orvane-cli reads its key and certificate from here; nothing is listening on the port.
mkdir -m 0755 "$tmp/state" "$tmp/public"
export ORVANE_STATE_DIR="$tmp/state" ORVANE_PUBLIC_DIR="$tmp/public" ORVANE_AUTH_KEY=check-key
export ORVANE_UI_PORT=9 TZ=UTC

# The product's placeholder names that must never reach a reader.
PLACEHOLDERS='kyvo|ro-vuz|irerez'

# run <label> <program> <args...>: leaves standard output, standard error and the exit code in
# $tmp/out, $tmp/err and $code. Bounded in time: none of these calls waits for a service.
run() {
  local label="$1"
  shift
  (cd "$tmp" && timeout 20 "$@" >"$tmp/out" 2>"$tmp/err" </dev/null)
  code=$?
  [ "$code" -ne 124 ] || fail "$label: did not end within 20 s"
}

# --- help and version: standard output, exit code 0 ---------------------------------------
for program in "$SERVICE" "$CLI"; do
  name="$(basename "$program")"
  for option in --help --version; do
    run "$name $option" "$program" "$option"
    [ "$code" -eq 0 ] || fail "$name $option: exit code $code, not 0"
    [ -s "$tmp/out" ] || fail "$name $option: nothing on standard output"
    [ ! -s "$tmp/err" ] || fail "$name $option: wrote to standard error: $(cat "$tmp/err")"
    if grep -Eiq "$PLACEHOLDERS" "$tmp/out"; then
      fail "$name $option names a placeholder product: $(grep -Ei "$PLACEHOLDERS" "$tmp/out")"
    fi
  done
done
run "orvane-service --help" "$SERVICE" --help
grep -q -- '--monitor' "$tmp/out" && fail "orvane-service --help lists the internal --monitor"
grep -qi 'restart controller' "$tmp/out" && fail "orvane-service --help: 'Restart controller'"
run "orvane-cli --help" "$CLI" --help
grep -Eq -- '--restart +Restart orvane-service' "$tmp/out" ||
  fail "orvane-cli --help does not say that --restart restarts orvane-service"
# Each option shows how its value is written; not the parser's placeholder "arg" nor its
# "[=arg(=default)]" notation of the value an option takes alone.
for program in "$SERVICE" "$CLI"; do
  name="$(basename "$program")"
  run "$name --help" "$program" --help
  if grep -Eq '^ +(-[a-z], )?--[A-Za-z]+.*(\barg\b|\(=)' "$tmp/out"; then
    fail "$name --help shows the parser's value notation: $(grep -E '\barg\b|\(=' "$tmp/out")"
  fi
  # A help that names a thing the service keeps there, where it is not: the fingerprint's id
  # comes from the machine, not from a file of the state folder alone.
  if grep -Eq 'default: machine_id in the state folder' "$tmp/out"; then
    fail "$name --help names machine_id in the state folder as the fingerprint's source"
  fi
done

# --- bad command lines: standard error alone, exit code 255 --------------------------------
# program|arguments (one word each, separated by blanks)|expected exit code
while IFS='|' read -r program args expected; do
  [ -n "$program" ] || continue
  # shellcheck disable=SC2086 # the arguments are words on purpose
  run "$program $args" "$BUILD/$program" $args
  [ "$code" -eq "$expected" ] || fail "$program $args: exit code $code, not $expected"
  [ ! -s "$tmp/out" ] || fail "$program $args: wrote to standard output: $(cat "$tmp/out")"
  [ -s "$tmp/err" ] || fail "$program $args: nothing on standard error"
  # One message, not the message run together with the usage text.
  if grep -q 'Usage:' "$tmp/err"; then
    fail "$program $args: the usage text follows the error: $(cat "$tmp/err")"
  fi
  if grep -Eiq "$PLACEHOLDERS" "$tmp/err"; then
    fail "$program $args names a placeholder product: $(cat "$tmp/err")"
  fi
done <<'TABLE'
orvane-service|--bogus|255
orvane-service|--monitor=abc|255
orvane-service|--ServerAddress|255
orvane-service|--ServerAddress=notaurl|255
orvane-service|--ServerAddress=https://host:99999|255
orvane-service|stray-word|255
orvane-cli|--bogus|255
orvane-cli|--login|255
orvane-cli|--status=bogus|255
orvane-cli|-s extended|255
orvane-cli|stray-word|255
orvane-cli|--status|255
orvane-cli|--ip|255
orvane-cli|--connections=gateway|255
TABLE
# A malformed controller address in the variable is refused as the option's is, before the
# service starts anything.
ORVANE_SERVER_ADDRESS=notaurl run "ORVANE_SERVER_ADDRESS=notaurl orvane-service" "$SERVICE"
[ "$code" -eq 255 ] || fail "ORVANE_SERVER_ADDRESS=notaurl orvane-service: exit code $code, not 255"
grep -q "ORVANE_SERVER_ADDRESS=notaurl: no controller address" "$tmp/err" ||
  fail "ORVANE_SERVER_ADDRESS=notaurl orvane-service does not say why: $(cat "$tmp/err")"
# An option error carries no advice on hyphens and arguments: only where to read the options.
run "orvane-cli --bogus" "$CLI" --bogus
grep -q 'Please check that' "$tmp/err" && fail "orvane-cli --bogus: advice that does not help"
grep -q -- "--help" "$tmp/err" || fail "orvane-cli --bogus does not point at --help"
run "orvane-service --bogus" "$SERVICE" --bogus
grep -q -- "--help" "$tmp/err" || fail "orvane-service --bogus does not point at --help"

# --- manual pages ---------------------------------------------------------------------------
# section <name> <page file>: the roff lines of one section, without its heading.
section() {
  awk -v want="$1" '/^\.SH /{h=$0; sub(/^\.SH +"?/, "", h); sub(/"$/, "", h); on=(h==want); next}
    on' "$2"
}
built="$(cat "$BUILD/build_version/build_version.txt" 2>/dev/null)"
pages=("$BUILD"/packaging/man/*.8.gz)
if [ ! -e "${pages[0]}" ]; then
  echo "no manual pages in $BUILD/packaging/man (help2man missing): their checks are skipped"
else
  for page in "${pages[@]}"; do
    name="$(basename "$page" .8.gz)"
    gzip -dc "$page" >"$tmp/page"
    if grep -Eiq "$PLACEHOLDERS" "$tmp/page"; then
      fail "man $name names a placeholder product: $(grep -Ei "$PLACEHOLDERS" "$tmp/page")"
    fi
    # Each section heading once.
    dup="$(grep -E '^\.SH ' "$tmp/page" | sort | uniq -d)"
    [ -z "$dup" ] || fail "man $name has sections more than once: $dup"
    grep -q '^\.SH ENVIRONMENT' "$tmp/page" || fail "man $name has no ENVIRONMENT section"
    grep -q '^\.SH "EXIT STATUS"' "$tmp/page" || fail "man $name has no EXIT STATUS section"
    # Each environment variable described once: an entry is a line that starts with the name
    # (bold or plain), as help2man writes both the page's own list and the one of --help.
    for variable in $(grep -Eo '\bORVANE_[A-Z0-9_]+\b' "$tmp/page" | sort -u); do
      count="$(grep -Ec "^(\.B +|\\\\fB)?$variable(\$| |,|\\\\)" "$tmp/page")"
      [ "$count" -eq 1 ] || fail "man $name describes $variable $count times"
    done
    # The help's own "Exit status:" paragraph must not come through beside the section.
    if grep -Eiq '^Exit status' "$tmp/page"; then
      fail "man $name: the help's exit status paragraph beside the EXIT STATUS section"
    fi
    # The footer names the release, short enough to read whole beside the date and the page's
    # name on an 80-column terminal; the VERSION section names the build's whole version, the
    # one the program shows and the package carries.
    release="${built%%[+~]*}"
    th="$(grep -m1 '^\.TH ' "$tmp/page")"
    [[ "$th" == *"\"orvane $release\""* ]] ||
      fail "man $name: the footer's source is not 'orvane $release': $th"
    upper="$(tr '[:lower:]' '[:upper:]' <<<"$name")"
    # (man-db renders the page as a reader sees it; without it this part is left out.)
    command -v man >/dev/null || echo "no man: the rendered footer of man $name is not checked"
    for width in $(command -v man >/dev/null && echo 80 100); do
      rendered="$(MANWIDTH=$width MAN_KEEP_FORMATTING= man -l -P cat "$page" 2>/dev/null |
        sed 's/.\x08//g')"
      footer="$(printf '%s\n' "$rendered" | sed '/^ *$/d' | tail -n 1)"
      if ! [[ "$footer" =~ ^orvane\ ${release//./\\.}\ +[A-Z][a-z]+\ [0-9]{4}\ +${upper}\(8\)$ ]]; then
        fail "man $name at $width columns: the footer is not whole: '$footer'"
      fi
      long="$(printf '%s\n' "$rendered" | awk -v w=$width 'length($0) > w')"
      [ -z "$long" ] || fail "man $name at $width columns: lines wider than the terminal: $long"
    done
    section VERSION "$tmp/page" | tr '\n' ' ' | sed 's/\\-/-/g' >"$tmp/version"
    grep -qF -- " $built," "$tmp/version" ||
      fail "man $name: the VERSION section does not name the build's version $built: $(cat "$tmp/version")"
    # Every variable of --help's environment list is in the page's ENVIRONMENT section.
    run "$name --help" "$BUILD/$name" --help
    section ENVIRONMENT "$tmp/page" >"$tmp/environment"
    for variable in $(sed -n '/^Environment:/,/^$/p' "$tmp/out" | grep -Eo '^  [A-Z][A-Z0-9_]+'); do
      grep -Eq "^(\.B +|\\\\fB)?$variable(\$| |,|\\\\)" "$tmp/environment" ||
        fail "man $name: $variable of --help is not in ENVIRONMENT"
    done
    # The description is the page's own: not the --help's usage line or its summary under it,
    # which the page has as SYNOPSIS and NAME.
    section DESCRIPTION "$tmp/page" >"$tmp/description"
    run "$name --help" "$BUILD/$name" --help
    summary="$(sed -n 2p "$tmp/out")"
    if grep -qi 'usage' "$tmp/description" || grep -qF -- "$summary" "$tmp/description"; then
      fail "man $name: the help's usage line or summary inside DESCRIPTION"
    fi
    # Every option of --help is in the OPTIONS section.
    section OPTIONS "$tmp/page" >"$tmp/options"
    for option in $(grep -Eo '^ +(-[a-zA-Z], )?--[A-Za-z0-9]+' "$tmp/out" | grep -Eo -- '--[A-Za-z0-9]+'); do
      grep -q -- "${option//-/\\\\-}" "$tmp/options" ||
        fail "man $name: $option of --help is not in OPTIONS"
    done
    # The watchdog's internal option is not offered as an option.
    if grep -q '^\\fB\\-\\-monitor' "$tmp/page"; then
      fail "man $name lists the internal --monitor option"
    fi
  done
fi

# What orvane-cli's page says it shows is what its commands show: no command shows the
# service's log lines (those are in the journal and the log file).
cli_page="$BUILD/packaging/man/orvane-cli.8.gz"
if [ -e "$cli_page" ]; then
  gzip -dc "$cli_page" | tr '\n' ' ' >"$tmp/cli-page"
  for promise in 'log lines' 'kept in memory'; do
    grep -qi "$promise" "$tmp/cli-page" && fail "man orvane-cli promises '$promise', which no command shows"
  done
fi

if [ "$failures" -ne 0 ]; then
  echo "$failures check(s) failed" >&2
  exit 1
fi
echo "program texts: product names, standard streams, exit codes and manual pages are right"
