// The logout command: logs the service out when it is logged in, and cancels a key login that
// is pending (under way, waiting for its retry, or kept for the next start).
#pragma once

#include "cli/command_interface.h"

namespace troubleshooting {

class LogoutCommand : public CommandInterface {
 public:
  explicit LogoutCommand(const cxxopts::ParseResult& parseResult);

 protected:
  void prepare() override;
  void step() override;

 private:
  bool loggedIn_ = false;
  bool loginPending_ = false;
};

}  // namespace troubleshooting
