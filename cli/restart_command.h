// The restart command: after a confirmation, restarts orvane-service through systemd when it
// runs as its unit, otherwise ends the service's process for its supervisor to start again.
#pragma once

#include "cli/command_interface.h"
#include "cli/os/service_control.h"

namespace troubleshooting {

class RestartCommand : public CommandInterface {
 public:
  explicit RestartCommand(const cxxopts::ParseResult& parseResult,
                          ServiceControl control = ServiceControl());

 protected:
  void prepare() override;
  void step() override;

 private:
  // The service's process id as its local API reports it; -1 when it cannot be had (why, in
  // reason).
  pid_t servicePid(std::string& reason);
  void fail(const std::string& message);

  ServiceControl control_;
};

}  // namespace troubleshooting
