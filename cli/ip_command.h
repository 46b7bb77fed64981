// The ip command: the device's overlay IPv4 and IPv6 addresses and its host name in the overlay.
#pragma once

#include "cli/command_interface.h"

namespace troubleshooting {

class IpCommand : public CommandInterface {
 public:
  using CommandInterface::CommandInterface;

 protected:
  void step() override;
};

}  // namespace troubleshooting
