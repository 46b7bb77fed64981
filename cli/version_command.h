// The version command: prints the service's version text.
#pragma once

#include "cli/command_interface.h"

namespace troubleshooting {

class VersionCommand : public CommandInterface {
 public:
  explicit VersionCommand(const cxxopts::ParseResult& parseResult);

 protected:
  void prepare() override {}
  void step() override;
  void finish() override {}
};

}  // namespace troubleshooting
