#include "cli/version_command.h"

#include <iostream>

#include "cli/answer_reader.h"
#include "cli/api_access.h"
#include "cli/table_output.h"
#include "src/runtime/build_version.h"

namespace troubleshooting {

VersionCommand::VersionCommand(const cxxopts::ParseResult& parseResult)
    : CommandInterface(parseResult) {
  requiresLogin_ = false;
}

std::string VersionCommand::ownVersionLine() {
  return std::string("orvane-cli ") + core::buildVersion();
}

void VersionCommand::step() {
  std::cout << ownVersionLine();
  lineEnd();
  done_ = true;
  // The service's version is added when it can be asked: a service that is down, or a caller
  // without the API key (not root), still gets the tool's own version and exit code 0.
  Json::Value answer;
  try {
    if (!requestQuiet(answer, "version")) {
      failed_ = false;
      return;
    }
  } catch (const ApiAccessError&) {
    return;
  }
  const Json::Value& version = member(answer, "version");
  if (isPresent(version)) {
    std::cout << "orvane-service " << terminalText(textOf(version));
    lineEnd();
  }
}

}  // namespace troubleshooting
