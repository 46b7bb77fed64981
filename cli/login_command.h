// The login command: logs the service in with a headless login key and shows the overlay
// address it got.
#pragma once

#include <string>

#include "cli/command_interface.h"

namespace troubleshooting {

class LoginCommand : public CommandInterface {
 public:
  explicit LoginCommand(const cxxopts::ParseResult& parseResult);

 protected:
  void prepare() override;
  void step() override;

 private:
  std::string loginKeyText_;
};

}  // namespace troubleshooting
