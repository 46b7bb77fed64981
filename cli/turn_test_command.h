// The TURN test command: the results of the relay tests recorded in the connection history.
#pragma once

#include "cli/command_interface.h"

namespace troubleshooting {

class TurnTestCommand : public CommandInterface {
 public:
  using CommandInterface::CommandInterface;

 protected:
  void step() override;
};

}  // namespace troubleshooting
