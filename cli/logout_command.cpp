/*
 * Asks the service for its login state first, then requests a disconnect only when a login or a
 * pending key login was found. prepare() leaves its findings in two flags and step() reads them,
 * so the order of the two matters. With both flags false, step() sends nothing.
 */
#include "cli/logout_command.h"

#include <iostream>

#include "cli/answer_reader.h"
#include "cli/table_output.h"

namespace troubleshooting {

LogoutCommand::LogoutCommand(const cxxopts::ParseResult& parseResult)
    : CommandInterface(parseResult) {
  requiresLogin_ = false;
  explainedStatus_ = 501;  // a headless service's refusal, said in step()
}

void LogoutCommand::prepare() {
  Json::Value answer;
  if (!request(answer, "status", 15000)) return;
  const std::string state = textOf(member(answer, "loginState"));
  loggedIn_ = state == "LoggedIn" || state == "TokenExpired";
  // A keyLogin entry counts whatever loginState says: LoggedOut with keyLogin present still sets
  // this flag, so step() sends the disconnect.
  loginPending_ = state == "LoginProgress" || isPresent(member(answer, "keyLogin"));
}

void LogoutCommand::step() {
  if (loggedIn_ || loginPending_) {
    Json::Value answer;
    if (!request(answer, "disconnect", 15000)) {
      // A service given its login key at start (headless) does not log out on request.
      if (int32Of(member(answer, "status-code")) == 501) {
        errorLine(
            "orvane-service was started with a login key and does not log out on request: stop "
            "the service, or start it without the key and log in with orvane-cli --login");
      }
      return;
    }
    std::cout << (loggedIn_ ? "success"
                            : "Pending login cancelled: the stored login key is forgotten");
  } else {
    std::cout << "User is already logged out.";
  }
  lineEnd();
  done_ = true;
}

}  // namespace troubleshooting
