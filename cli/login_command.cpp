#include "cli/login_command.h"

#include <iostream>

#include "cli/answer_reader.h"
#include "cli/table_output.h"

namespace troubleshooting {

namespace {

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

}  // namespace

LoginCommand::LoginCommand(const cxxopts::ParseResult& parseResult)
    : CommandInterface(parseResult) {
  requiresLogin_ = false;
}

void LoginCommand::prepare() {
  Json::Value answer;
  if (!request(answer, "status", 15000)) return;
  if (textOf(member(answer, "loginState")) == "LoggedIn") {
    std::cout << "RO-VUZ Irerez client is already logged in, logout before attempting to login";
    lineEnd();
    done_ = true;
    failed_ = true;
    return;
  }
  loginKeyText_ = parseResult_["login"].as<std::string>();
  if (loginKeyText_.empty()) {
    std::cout << "Login failed: the login key is empty";
    lineEnd();
    done_ = true;
    failed_ = true;
  }
}

void LoginCommand::step() {
  Json::Value answer;
  if (request(answer, "login?key=" + percentEncode(loginKeyText_), 25000)) {
    if (request(answer, "ip", 15000) && isPresent(member(answer, "IPV4"))) {
      std::cout << "Login successful, RO-VUZ Irerez ip: " << textOf(member(answer, "IPV4"));
      lineEnd();
      failed_ = false;
    } else {
      std::cout << "Login successful but failed to get RO-VUZ Irerez ip";
      lineEnd();
      failed_ = true;
    }
  } else {
    const std::int64_t status = int64Of(member(answer, "status-code"));
    std::cout << "Login failed (" << status << ")" << failureSuffix(status);
    lineEnd();
    failed_ = true;
  }
  done_ = true;
}

}  // namespace troubleshooting
