// The history command: the service's connection history for one address, as raw JSON, or every
// event with a small table of its own.
#pragma once

#include <string>

#include "cli/command_interface.h"

namespace troubleshooting {

class HistoryCommand : public CommandInterface {
 public:
  using CommandInterface::CommandInterface;

 protected:
  void prepare() override;
  void step() override;

 private:
  std::string option_;
};

}  // namespace troubleshooting
