#!/usr/bin/env bash
# Both programs answer an argument too long to be meant (beyond 4096 bytes, up to the 128 KiB
# Linux lets one argument have), and a value that long of one of their ORVANE_ variables, with
# one clear error on standard error: the argument's place and option or the variable's name,
# and its length, never the text itself, and exit code 255. Neither crashes:
# their option parser once matched each argument with a regular expression that recursed per
# character. Arguments of 4096 bytes are not refused for their length.
# Arguments: the build folder (orvane-service, orvane-cli).
set -uo pipefail
BUILD="$(cd "${1:?usage: check_long_arguments.sh <build folder>}" && pwd)"
failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}
for program in orvane-service orvane-cli; do
  [ -x "$BUILD/$program" ] || { echo "no $BUILD/$program" >&2; exit 1; }
done

tmp="$(mktemp -d)"
trap 'rm -rf "$tmp"' EXIT
# orvane-cli finds no service here: nothing listens on the port.
export ORVANE_STATE_DIR="$tmp" ORVANE_PUBLIC_DIR="$tmp" ORVANE_AUTH_KEY=check-key ORVANE_UI_PORT=9

# letters <count>: that many letters (not all the same, so that a shown part can be found).
letters() { head -c "$1" /dev/zero | tr '\0' 'q' | sed 's/qqqqqqq/qwertyz/g'; }

# run <program> <args...>: standard output, standard error and exit code in $tmp/out,
# $tmp/err and $code; bounded in time.
run() {
  local program="$1"
  shift
  (cd "$tmp" && timeout 20 "$BUILD/$program" "$@" >"$tmp/out" 2>"$tmp/err" </dev/null)
  code=$?
}

# refused <label> <expected place and option> <length> <program> <args...>
refused() {
  local label="$1" named="$2" length="$3"
  shift 3
  run "$@"
  [ "$code" -eq 255 ] || fail "$label: exit code $code, not 255 ($(head -c 300 "$tmp/err"))"
  [ ! -s "$tmp/out" ] || fail "$label: wrote to standard output"
  grep -qF -- "$named is $length bytes long" "$tmp/err" ||
    fail "$label: the error does not name $named and $length bytes: $(head -c 300 "$tmp/err")"
  local size
  size=$(wc -c <"$tmp/err")
  [ "$size" -lt 400 ] || fail "$label: $size bytes on standard error: the argument is echoed"
  grep -q 'qwertyzqwertyzqwertyzqwertyz' "$tmp/err" && fail "$label: the argument's text is echoed"
}

for size in 4097 20000 30000 122880 131000; do
  text="$(letters "$size")"
  refused "orvane-cli --status=<$size>" "argument 1 (--status=...)" $((size + 9)) \
    orvane-cli "--status=$text"
  refused "orvane-cli --<$size>" "argument 1 (--qwertyzqwertyzqw...)" $((size + 2)) \
    orvane-cli "--$text"
  refused "orvane-cli --curl <$size>" "argument 2 (the value of --curl)" "$size" \
    orvane-cli --curl "$text"
  refused "orvane-cli --login <$size>" "argument 2 (the value of --login)" "$size" \
    orvane-cli --login "$text"
  refused "orvane-cli --ip <$size>" "argument 2" "$size" orvane-cli --ip "$text"
  refused "orvane-service --<$size>" "argument 1 (--qwertyzqwertyzqw...)" $((size + 2)) \
    orvane-service "--$text"
  refused "orvane-service --loginKey=<$size>" "argument 1 (--loginKey=...)" $((size + 11)) \
    orvane-service "--loginKey=$text"
  refused "orvane-service --loginKey <$size>" "argument 3 (the value of --loginKey)" "$size" \
    orvane-service --noIpv6 --loginKey "$text"
  refused "orvane-service --ServerAddress=<$size>" "argument 1 (--ServerAddress=...)" \
    $((size + 16)) orvane-service "--ServerAddress=https://$(letters $((size - 8)))"
done

# The programs' own variables have the same bound, checked before any is read: named, with
# their length, never echoed.
for size in 4097 122880; do
  text="$(letters "$size")"
  ORVANE_LOGIN_KEY="$text" refused "ORVANE_LOGIN_KEY=<$size> orvane-service" \
    "the environment variable ORVANE_LOGIN_KEY" "$size" orvane-service
  ORVANE_FINGERPRINT="$text" refused "ORVANE_FINGERPRINT=<$size> orvane-service --noIpv6" \
    "the environment variable ORVANE_FINGERPRINT" "$size" orvane-service --noIpv6
  ORVANE_AUTH_KEY="$text" refused "ORVANE_AUTH_KEY=<$size> orvane-cli --status" \
    "the environment variable ORVANE_AUTH_KEY" "$size" orvane-cli --status
done

# Within the bound: refused for what else is wrong, not for the length. (--bogus keeps the
# service from starting.)
key="$(letters 4096)"
run orvane-service --loginKey "$key" --bogus
[ "$code" -eq 255 ] || fail "orvane-service --loginKey <4096> --bogus: exit code $code"
grep -q 'bytes long' "$tmp/err" && fail "orvane-service refuses a 4096-byte key: $(cat "$tmp/err")"
grep -q 'bogus' "$tmp/err" || fail "orvane-service --bogus not named: $(cat "$tmp/err")"
run orvane-cli --login "$key"
[ "$code" -eq 255 ] || fail "orvane-cli --login <4096>: exit code $code"
grep -q 'bytes long' "$tmp/err" && fail "orvane-cli refuses a 4096-byte key: $(cat "$tmp/err")"

if [ "$failures" -ne 0 ]; then
  echo "$failures check(s) failed" >&2
  exit 1
fi
echo "long arguments: both programs refuse them with their length and exit code 255"
