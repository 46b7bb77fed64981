#!/bin/sh
# Module actions and log levels are used by name (src/runtime/actions/*_actions.h,
# src/runtime/log_level.h), never as bare numbers. This check fails, naming file:line, when a
# source or test file of the modules:
#  - sends, schedules, subscribes to or asks for an action given as a number right after its
#    module (ModuleType::Server, 203): a number inside that module's own block of actions, or a
#    publication (105, 127, 218, 303, 402) that any module may receive;
#  - dispatches on one (getAction() == 203, action == 203, ["action"] == 203, and case 203: or
#    case 5: in a file that switches on an action);
#  - hands one to a test helper that takes an action first (ask(700, ...), request(300)) or
#    after its module or fixture (requests(ModuleType::Dns, 900), requestsTo(core, 303));
#  - logs at a level written as a number (log(3, ...)), or sends an error event with one.
# Numbers outside the action blocks (ports, sizes, HTTP statuses, a test's made-up action 999,
# the framework tests' actions 1 to 10 of modules other than the Logger) and the engine, which
# has no module actions, are not looked at.
# Usage: check-action-names.sh [source folder]
set -eu
root=${1:-$(dirname "$0")/..}
cd "$root"

# The action blocks of the modules, by module name.
logger='([1-9]|10)'
push='30[0-6]'
server='(20[0-9]|21[0-9]|22[0-9]|23[0-4])'
tap='(10[2-9]|11[0-9]|12[0-7])'
linkmanager='(40[0-6]|50[0-9]|51[0-6])'
ui='60[0-3]'
core='7[0-2][0-9]'
history='80[0-5]'
dns='90[0-8]'
updater='100[0-5]'
publication='(105|127|218|303|402)'
any="($tap|$server|$push|$linkmanager|$ui|$core|$history|$dns|$updater)"
end='([^0-9.A-Za-z_]|$)'

module_send="ModuleType::(Logger, *$logger|Push, *$push|Server, *$server|Tap, *$tap|LinkManager, *$linkmanager|UI, *$ui|Core, *$core|ConnectionHistory, *$history|Dns, *$dns|VersionUpdater, *$updater|[A-Za-z]+, *$publication)$end"
dispatch="(getAction\(\) *[!=]= *$any$end|[^A-Za-z_]action *[!=]= *$any$end|\[\"action\"\] *[!=]= *$any$end)"
# Case labels only in files that switch on an action: elsewhere the same numbers are HTTP
# statuses, DNS types and the like.
case_label="case +($any|$logger) *:"
helpers='ask|send|request|requests|waitForRequests|script|scriptText|hold|release|heldCount|first|seenWithAction|coreRequests|requestsTo|lastParams|waitFor|createSubscription|subscribe|findSubscription|sendCBT|sendCBTDelayed|sendLinkedCBT|createCBT|askLinkManager|recordActionTime'
test_ask="[^A-Za-z_]($helpers)\( *([A-Za-z_][A-Za-z_0-9:.>()-]*, *)?$any *[,)]"
log_level='([^A-Za-z_.:]|->|\.)log\( *[0-9]+ *,|(sendErrorEvent|reportException)\(.*, *[0-9] *,'

sources() {
  grep -rlE --include='*.cpp' --include='*.h' "$1" src tests |
    grep -vE '^(src|tests/unit|tests/e2e|tests/support)/engine/' || true
}
matches() {
  # $1: pattern; the rest: files. Comment lines are not looked at.
  pattern=$1
  shift
  [ "$#" -gt 0 ] || return 0
  grep -nHE "$pattern" "$@" | grep -vE '^[^:]+:[0-9]+: *//' || true
}
# shellcheck disable=SC2046 # file names of the repository have no blanks
found=$(
  matches "$module_send|$dispatch|$test_ask|$log_level" $(sources "$module_send|$dispatch|$test_ask|$log_level")
  matches "$case_label" $(sources 'getAction\(\)|switch \(action\)')
)
if [ -n "$found" ]; then
  echo "Action numbers or log levels written as numbers (use the names of"
  echo "src/runtime/actions/*_actions.h and src/runtime/log_level.h):"
  echo "$found"
  exit 1
fi
echo "Module actions and log levels are used by name"
