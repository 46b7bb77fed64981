#include "cli/logout_command.h"

#include <iostream>

#include "cli/table_output.h"

namespace troubleshooting {

LogoutCommand::LogoutCommand(const cxxopts::ParseResult& parseResult)
    : CommandInterface(parseResult) {
  requiresLogin_ = false;
}

void LogoutCommand::prepare() { loggedIn_ = isLoggedIn(); }

void LogoutCommand::step() {
  if (loggedIn_) {
    Json::Value answer;
    if (!request(answer, "disconnect", 15000)) return;
    std::cout << "success";
  } else {
    std::cout << "User is already logged out.";
  }
  lineEnd();
  done_ = true;
}

}  // namespace troubleshooting
