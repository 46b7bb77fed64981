// The version command: prints orvane-cli's own version, then the service's when it answers.
#pragma once

#include "cli/command_interface.h"

namespace troubleshooting {

class VersionCommand : public CommandInterface {
 public:
  explicit VersionCommand(const cxxopts::ParseResult& parseResult);

  // "orvane-cli <version>": the first line, printed whatever the service does.
  static std::string ownVersionLine();

 protected:
  void step() override;
};

}  // namespace troubleshooting
