#!/bin/sh
# Every JSON text the service and orvane-cli read goes through core::readJson
# (src/runtime/json_reader.cpp), which catches the reader's exceptions and bounds the nesting.
# This check fails when any other source file of theirs uses the JSON library's reader itself.
# Usage: check-json-reader.sh [source folder]
set -eu
root=${1:-$(dirname "$0")/..}
cd "$root"
found=$(grep -rnE --include='*.cpp' --include='*.h' \
  'CharReaderBuilder|Json::CharReader|Json::Reader|parseFromStream|Json::Features|>> *[A-Za-z_]*(json|Json|JSON)' \
  src cli | grep -v '^src/runtime/json_reader\.cpp:' || true)
if [ -n "$found" ]; then
  echo "JSON read outside core::readJson (use core::readJson or core::CoreUtils::parseJson):"
  echo "$found"
  exit 1
fi
echo "JSON is read only through core::readJson"
