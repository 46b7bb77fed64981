// The NAT command: has the service test the NAT type on every local interface and shows it.
#pragma once

#include "cli/command_interface.h"

namespace troubleshooting {

class NatCommand : public CommandInterface {
 public:
  using CommandInterface::CommandInterface;

 protected:
  void step() override;
};

}  // namespace troubleshooting
