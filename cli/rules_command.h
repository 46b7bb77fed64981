// The rules command: per link, the network services the policy rules allow.
#pragma once

#include "cli/command_interface.h"

namespace troubleshooting {

class RulesCommand : public CommandInterface {
 public:
  using CommandInterface::CommandInterface;

 protected:
  void step() override;
};

}  // namespace troubleshooting
