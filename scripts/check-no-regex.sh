#!/bin/sh
# libstdc++'s std::regex recurses once per character it matches: over a long text (an argument,
# a message from a peer or the controller) it overflows the stack. The service and orvane-cli
# therefore use no regular expression of the standard library: this check fails when a source
# file of theirs (src/, cli/, and tests/support/, which the test programs run beside them)
# includes <regex> or names one of its types or functions. Tests may use one over their own
# bounded texts. cxxopts, which parses both command lines, is built without its regular
# expressions (CXXOPTS_NO_REGEX, cmake/dependencies.cmake).
# Usage: check-no-regex.sh [source folder]
set -eu
root=${1:-$(dirname "$0")/..}
cd "$root"
found=$(grep -rnE --include='*.cpp' --include='*.h' --include='*.hpp' \
  '#include *<regex>|std::(w?regex|basic_regex|w?[cs]?match|w?[cs]?regex_(iterator|token_iterator)|regex_(match|search|replace)|regex_constants)\b' \
  src cli tests/support || true)
if [ -n "$found" ]; then
  echo "std::regex in the programs' sources (scan the text instead):"
  echo "$found"
  exit 1
fi
if ! grep -q 'target_compile_definitions(orvane_cxxopts INTERFACE CXXOPTS_NO_REGEX)' \
  cmake/dependencies.cmake; then
  echo "cxxopts is no longer built without its regular expressions (cmake/dependencies.cmake)"
  exit 1
fi
echo "no std::regex in the programs' sources"
