#include "cli/login_command.h"

#include <iostream>

#include "cli/answer_reader.h"
#include "cli/status_command.h"
#include "cli/table_output.h"

namespace troubleshooting {

namespace {

constexpr std::int32_t kLoginTimeoutMs = 25000;
constexpr std::int32_t kRequestTimeoutMs = 15000;

const char* failureSuffix(std::int64_t status) {
  switch (status) {
    case 401:
      return ": Invalid login key";
    case 409:
      return ": Gateway key already used on a different machine";
    case 429:
      return ": Too many login attempts, please wait a few seconds and try again";
    default:
      return "";
  }
}

// A key login that is not done yet, as the status reports it, and how to stop it.
void printPendingLogin(const Json::Value& pending) {
  std::cout << StatusCommand::pendingLoginLine(pending);
  lineEnd();
  std::cout << "orvane-service keeps trying with the stored login key; orvane-cli --status shows "
               "how it goes, orvane-cli --logout cancels it";
  lineEnd();
}

}  // namespace

LoginCommand::LoginCommand(const cxxopts::ParseResult& parseResult)
    : CommandInterface(parseResult) {
  requiresLogin_ = false;
  explainsFailures_ = true;  // every failed login ends with "Login failed (status)"
}

void LoginCommand::prepare() {
  Json::Value answer;
  if (!request(answer, "status", kRequestTimeoutMs)) return;
  const std::string state = textOf(member(answer, "loginState"));
  if (state == "LoggedIn") {
    // What the command asks for holds already: a result, as a logout of a logged-out service
    // is. The key given was not used, which the line says.
    std::cout << "orvane-service is already logged in (the key given was not used): logout "
                 "before attempting to login with another key";
    lineEnd();
    done_ = true;
    return;
  }
  if (state == "LoginProgress" || state == "LogoutProgress") {
    errorLine(std::string(state == "LoginProgress" ? "A login is already under way"
                                                   : "A logout is under way") +
              ": wait for it, or cancel it with orvane-cli --logout");
    done_ = true;
    failed_ = true;
    return;
  }
  loginKeyText_ = parseResult_["login"].as<std::string>();
  if (loginKeyText_.empty()) {
    errorLine("Login failed: the login key is empty");
    done_ = true;
    failed_ = true;
  }
}

void LoginCommand::step() {
  Json::Value answer;
  done_ = true;
  if (requestReportingNoTimeout(answer, "login?key=" + percentEncode(loginKeyText_),
                                kLoginTimeoutMs)) {
    if (request(answer, "ip", kRequestTimeoutMs) && isPresent(member(answer, "IPV4"))) {
      std::cout << "Login successful, overlay ip: " << terminalText(textOf(member(answer, "IPV4")));
      lineEnd();
      failed_ = false;
    } else {
      errorLine("Login successful but failed to get overlay ip");
      failed_ = true;
    }
    return;
  }
  failed_ = true;
  if (truthOf(member(answer, "timed-out"))) {
    // The service took the login but has not finished it: a controller that does not answer
    // takes the connection's own retries, longer than this wait.
    errorLine("Login not finished after " + std::to_string(kLoginTimeoutMs / 1000) +
              " s: orvane-service is still waiting for the controller");
    Json::Value status;
    if (!requestQuiet(status, "status")) return;
    if (isPresent(member(status, "keyLogin"))) {
      printPendingLogin(member(status, "keyLogin"));
    } else {
      std::cout << "Login State: " << terminalText(textOf(member(status, "loginState")));
      lineEnd();
    }
    return;
  }
  const std::int64_t status = int64Of(member(answer, "status-code"));
  errorLine("Login failed (" + std::to_string(status) + ")" + failureSuffix(status));
  // A failure that keeps the key (a controller in trouble): say that it is tried again.
  Json::Value state;
  if (status != 0 && requestQuiet(state, "status") && isPresent(member(state, "keyLogin"))) {
    printPendingLogin(member(state, "keyLogin"));
  }
}

}  // namespace troubleshooting
