// The routes command: the connected links with their route state ("connected"), or the devices of
// the organisation this device may reach ("available").
#pragma once

#include <string>

#include "cli/command_interface.h"

namespace troubleshooting {

class RoutesCommand : public CommandInterface {
 public:
  using CommandInterface::CommandInterface;

 protected:
  void prepare() override;
  void step() override;

 private:
  std::string option_;
};

}  // namespace troubleshooting
