// The netstat command: the traffic flows the service's links carry, one row per connection.
#pragma once

#include "cli/command_interface.h"

namespace troubleshooting {

class NetstatCommand : public CommandInterface {
 public:
  using CommandInterface::CommandInterface;

 protected:
  void step() override;
};

}  // namespace troubleshooting
