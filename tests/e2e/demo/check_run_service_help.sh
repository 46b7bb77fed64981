#!/usr/bin/env bash
# Checks that scripts/run-service.sh --help shows the service's options from an existing build
# without installing or building anything: cmake and apt-get are stand-ins here that leave a
# mark and fail.
# Arguments: the source folder and the build folder (which holds orvane-service).
set -euo pipefail
SOURCE="${1:?usage: check_run_service_help.sh <source folder> <build folder>}"
BUILD="${2:?usage: check_run_service_help.sh <source folder> <build folder>}"
fail() { echo "check_run_service_help: $*" >&2; exit 1; }
tmp="$(mktemp -d)"
trap 'rm -rf "$tmp"' EXIT
for tool in cmake apt-get; do
  printf '#!/bin/sh\ntouch "%s/%s-ran"\nexit 1\n' "$tmp" "$tool" >"$tmp/$tool"
  chmod +x "$tmp/$tool"
done
out="$(cd "$tmp" && PATH="$tmp:$PATH" BUILD_DIR="$(realpath --relative-to="$SOURCE" "$BUILD")" \
  "$SOURCE/scripts/run-service.sh" --help 2>&1)" || fail "--help exited with $?: $out"
for option in --ServerAddress --loginKey --noIpv6 --version; do
  grep -q -- "$option" <<<"$out" || fail "--help does not show $option: $out"
done
for tool in cmake apt-get; do
  [ ! -e "$tmp/$tool-ran" ] || fail "--help ran $tool"
done
echo "scripts/run-service.sh --help: the service's options, nothing built"
