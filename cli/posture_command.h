// The posture command: the device posture facts the service collects for its access policies.
#pragma once

#include "cli/command_interface.h"

namespace troubleshooting {

class PostureCommand : public CommandInterface {
 public:
  using CommandInterface::CommandInterface;

 protected:
  void step() override;
};

}  // namespace troubleshooting
