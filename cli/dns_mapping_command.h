// The DNS command: the service's DNS mappings, per-gateway settings, compatibility host names,
// connected gateways or bypass list.
#pragma once

#include <string>

#include "cli/command_interface.h"

namespace troubleshooting {

class DnsMappingCommand : public CommandInterface {
 public:
  using CommandInterface::CommandInterface;

 protected:
  void prepare() override;
  void step() override;

 private:
  std::string option_;
};

}  // namespace troubleshooting
