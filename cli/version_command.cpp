#include "cli/version_command.h"

#include <iostream>

#include "cli/answer_reader.h"
#include "cli/table_output.h"

namespace troubleshooting {

VersionCommand::VersionCommand(const cxxopts::ParseResult& parseResult)
    : CommandInterface(parseResult) {
  requiresLogin_ = false;
}

void VersionCommand::step() {
  Json::Value answer;
  if (!request(answer, "version", 15000)) return;
  const Json::Value& version = member(answer, "version");
  if (isPresent(version)) {
    std::cout << textOf(version);
    lineEnd();
  }
  failed_ = !isPresent(version);
  done_ = true;
}

}  // namespace troubleshooting
