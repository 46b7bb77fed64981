/*
 * Shows the service's condition in one of two forms, chosen by the mode that prepare() stores
 * before step() runs. "extended" queries each module by its own route and prints one row apiece,
 * whether it answers or not. Any other mode makes a single "status" request, from which
 * printStatus() writes the general lines and printParts() the state of each part. Texts from the
 * service that go directly to the output pass through terminalText() first, while times go through
 * formatTimestamp().
 */
#include "cli/status_command.h"

#include <cctype>
#include <iostream>
#include <map>
#include <utility>
#include <vector>

#include "cli/answer_reader.h"
#include "cli/table_output.h"
#include "cli/time_service.h"

namespace troubleshooting {

namespace {

constexpr std::int32_t kTimeoutMs = 15000;
constexpr const char* kTimeFormat = "%F %T";

// Pairs each request route with the label of its row; the rows appear in this order.
const std::vector<std::pair<const char*, const char*>>& moduleTable() {
  static const std::vector<std::pair<const char*, const char*>> table = {
      {"status?module=push", "push module"},
      {"status?module=logger", "logger module"},
      {"status?module=server", "server module"},
      {"status?module=tap", "tunnel module"},
      {"status?module=link", "link module"},
      {"status?module=core", "core module"},
      {"status?module=dns", "dns module"},
      {"status?module=history", "history module"},
      {"status?module=version_updater", "version updater module"},
  };
  return table;
}

}  // namespace

StatusCommand::StatusCommand(const cxxopts::ParseResult& parseResult)
    : CommandInterface(parseResult) {
  requiresLogin_ = false;
}

std::string StatusCommand::loginStateText(const std::string& state) {
  static const std::map<std::string, std::string> texts = {
      {"LoggedOut", "Logged Out"},       {"LoginProgress", "Login in Progress"},
      {"LoggedIn", "Logged In"},         {"LogoutProgress", "Logout in Progress"},
      {"TokenExpired", "Token Expired"},
  };
  const auto found = texts.find(state);
  // A state without an entry is shown as the service wrote it, so an unfamiliar one stays visible.
  // It needs terminalText() because, unlike the texts above, it comes from outside.
  return found == texts.end() ? terminalText(state) : found->second;
}

std::string StatusCommand::pendingLoginLine(const Json::Value& pending) {
  const std::string attempt = textOf(member(pending, "attempt"));
  std::string line = "Pending Login: ";
  // For "waiting" with a lastFailure of "timeout" the line reads "Pending Login: next attempt at
  // <time> (last attempt: timeout)". Any attempt value other than "running" and "waiting", a
  // missing one included, takes the last branch.
  if (attempt == "running") {
    line += "asking the controller";
  } else if (attempt == "waiting") {
    line +=
        "next attempt at " + formatTimestamp(textOf(member(pending, "nextAttempt")), kTimeFormat);
  } else {
    line += "tried again at the next start";
  }
  const std::string failure = textOf(member(pending, "lastFailure"));
  if (!failure.empty()) line += " (last attempt: " + terminalText(failure) + ")";
  return line;
}

void StatusCommand::prepare() { mode_ = parseResult_["status"].as<std::string>(); }

void StatusCommand::step() {
  if (mode_ == "extended") {
    bool anyAnswered = false;
    for (const auto& [route, label] : moduleTable()) {
      // Declared inside the loop so that no module's row can show fields left from the one before.
      Json::Value answer;
      if (requestQuiet(answer, route)) {
        printModuleRow(label, answer);
        anyAnswered = true;
      } else {
        printCell(label, 20);
        printCell("!! not responding !!", 20);
        lineEnd();
      }
    }
    // Set whether or not modules answered: the round is complete after one pass, and failed_ alone
    // carries the bad outcome.
    done_ = true;
    // Modules that do not answer are part of the result; a service that answers on none of
    // them is not running (or not reached) at all.
    if (!anyAnswered) {
      failed_ = true;
      errorLine("orvane-service not responding");
    }
    return;
  }
  Json::Value answer;
  if (!request(answer, "status", kTimeoutMs)) return;
  // The status is a result whatever it says (a part that is down included): exit code 0 once
  // it is printed. An answer that lacks the status itself is an error.
  if (printStatus(answer)) {
    // The parts are printed only after the general lines succeeded, so an answer without its
    // status ends in the error alone.
    printParts(member(answer, "parts"));
  } else {
    failed_ = true;
    errorLine("orvane-service answered /status without its status");
  }
  done_ = true;
}

bool StatusCommand::printStatus(const Json::Value& answer) {
  // All three fields are checked before the first output. A false result therefore means that
  // nothing was printed, which lets step() report the error without half a status above it.
  if (!isPresent(member(answer, "launchTime")) || !isPresent(member(answer, "loginState")) ||
      !isPresent(member(answer, "status"))) {
    return false;
  }
  std::cout << "Launch Time: "
            << formatTimestamp(textOf(member(answer, "launchTime")), kTimeFormat);
  lineEnd();
  const Json::Value& restart = member(answer, "lastRestart");
  if (isPresent(restart)) {
    std::cout << "Last Restart: " << formatTimestamp(textOf(member(restart, "time")), kTimeFormat)
              << " (settings changed by the organisation: "
              << terminalText(textOf(member(restart, "cause"))) << ")";
    lineEnd();
  }
  std::string status = terminalText(textOf(member(answer, "status")));
  // An empty text has no first character to change. The cast to unsigned char is needed because
  // toupper is undefined for negative values, which a plain char can hold for non-ASCII bytes.
  if (!status.empty()) {
    status[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(status[0])));
  }
  std::cout << "Status: " << status;
  lineEnd();
  std::cout << "Login State: " << loginStateText(textOf(member(answer, "loginState")));
  lineEnd();
  // loginTime and keyLogin are optional: without them their lines are left out and the status
  // still counts as complete.
  if (isPresent(member(answer, "loginTime"))) {
    std::cout << "Login Time: "
              << formatTimestamp(textOf(member(answer, "loginTime")), kTimeFormat);
    lineEnd();
  }
  if (isPresent(member(answer, "keyLogin"))) {
    std::cout << pendingLoginLine(member(answer, "keyLogin"));
    lineEnd();
  }
  return true;
}

void StatusCommand::printParts(const Json::Value& parts) {
  struct PartLabel {
    const char* key;
    const char* label;
    const char* downText;
  };
  // The array fixes the order of the lines, whatever the order in the answer. DNS has its own
  // wording for the case that it is not up.
  static const PartLabel kParts[] = {{"controller", "Controller", "DOWN"},
                                     {"push", "Push", "DOWN"},
                                     {"tunnel", "Tunnel", "DOWN"},
                                     {"dns", "DNS", "not configured"}};
  for (const auto& [key, label, downText] : kParts) {
    const Json::Value& part = member(parts, key);
    // A part the service does not mention gets no line, so it is not mistaken for one that is
    // down.
    if (!isPresent(part)) continue;
    const Json::Value& up = member(part, "up");
    const Json::Value& trying = member(part, "trying");
    // up is tested before trying, so a part with both set shows as working. isBool() comes first
    // because asBool() throws for a text; a value of another type simply counts as not set.
    if (up.isBool() && up.asBool()) {
      std::cout << label << ": working";
    } else if (trying.isBool() && trying.asBool()) {
      // Tried for the first time, no answer yet: not known to be down.
      std::cout << label << ": trying, no answer yet";
      if (isPresent(member(part, "since"))) {
        std::cout << " (since " << formatTimestamp(textOf(member(part, "since")), kTimeFormat)
                  << ")";
      }
    } else {
      const std::string reason = terminalText(textOf(member(part, "reason")));
      // A push part with up false and the reason "timeout" prints "Push: DOWN - timeout"; without
      // a reason the dash is left out too.
      std::cout << label << ": " << downText << (reason.empty() ? "" : " - " + reason);
      if (isPresent(member(part, "since"))) {
        std::cout << " (since " << formatTimestamp(textOf(member(part, "since")), kTimeFormat)
                  << ")";
      }
    }
    lineEnd();
  }
}

void StatusCommand::printModuleRow(const std::string& label, const Json::Value& answer) {
  printCell(label, 40);
  const Json::Value& status = member(answer, "status");
  const Json::Value& notConfigured = member(answer, "notConfigured");
  // A status of "running" gives "ok, running", and an answer without a status gives a plain "ok",
  // since the reply itself shows that the module works. notConfigured is shown only together with
  // a status.
  if (isPresent(status) && isPresent(notConfigured)) {
    // The module answers, yet what it is for is not in effect: said with the whole reason (the
    // last cell of the row is not cut).
    std::cout << wholeCellText(
        "ok, " + textOf(status) + "; system resolver not configured: " + textOf(notConfigured), 40);
  } else if (isPresent(status)) {
    printCell("ok, " + textOf(status), 40);
  } else {
    printCell("ok", 40);
  }
  lineEnd();
}

}  // namespace troubleshooting
