/*
 * Asks for confirmation, looks up the service's process id and then picks the way to restart.
 * prepare() ends the command unless the answer is yes. step() uses systemd when the process, or
 * without a process id the unit, belongs to it, and otherwise signals the process.
 */
#include "cli/restart_command.h"

#include <iostream>

#include "cli/answer_reader.h"
#include "cli/api_access.h"
#include "cli/table_output.h"

namespace troubleshooting {

RestartCommand::RestartCommand(const cxxopts::ParseResult& parseResult, ServiceControl control)
    : CommandInterface(parseResult), control_(std::move(control)) {
  requiresLogin_ = false;
}

void RestartCommand::prepare() {
  std::cout << "Are you sure? yes/no";
  lineEnd();
  std::string word;
  // Only "yes" or "y" in lower case goes on; end of input counts as a refusal.
  if (std::cin >> word && (word == "yes" || word == "y")) return;
  errorLine("Operation aborted");
  done_ = true;
  failed_ = true;
}

pid_t RestartCommand::servicePid(std::string& reason) {
  Json::Value answer;
  try {
    const bool answered = requestQuiet(answer, "pid");
    // A service that does not answer is no failure yet: systemd may still restart it.
    done_ = false;
    failed_ = false;
    const Json::Value& pid = member(answer, "pid");
    // Ids of 1 and below are rejected here, as stopProcess() would refuse them too.
    if (answered && pid.isIntegral() && int64Of(pid) > 1) return static_cast<pid_t>(int64Of(pid));
    reason = answered ? "Restart failed: orvane-service reported no usable process id"
                      : "orvane-service not responding";
  } catch (const ApiAccessError& e) {
    reason = e.what();
  }
  return -1;
}

void RestartCommand::fail(const std::string& message) {
  errorLine(message);
  failed_ = true;
}

void RestartCommand::step() {
  std::string reason;
  const pid_t pid = servicePid(reason);
  // Set after servicePid(), which resets done_ and would undo an earlier assignment.
  done_ = true;
  std::string error;
  const bool viaSystemd = pid > 0 ? control_.runsUnderSystemd(pid) : control_.unitActive(error);
  if (viaSystemd) {
    if (!control_.restartUnit(error)) fail("Restart failed: " + error);
    return;
  }
  // Neither a process id nor an active unit is left to act on, so the reason from servicePid() is
  // what the user sees.
  if (pid <= 0) {
    fail(reason);
    return;
  }
  switch (control_.stopProcess(pid, error)) {
    case ServiceControl::StopResult::Stopped:
    case ServiceControl::StopResult::Killed:
      return;
    case ServiceControl::StopResult::NotTheService:
    case ServiceControl::StopResult::Failed:
      fail("Restart failed: " + error);
      return;
  }
}

}  // namespace troubleshooting
