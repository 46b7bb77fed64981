// The context command: per link, the device-context conditions of its network's policy.
#pragma once

#include "cli/command_interface.h"

namespace troubleshooting {

class ContextCommand : public CommandInterface {
 public:
  using CommandInterface::CommandInterface;

 protected:
  void step() override;
};

}  // namespace troubleshooting
