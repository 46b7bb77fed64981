// Stops or restarts orvane-service for the restart command: through systemd when the service
// runs as its unit, otherwise by signalling the one process the local API names.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

namespace troubleshooting {

class ServiceControl {
 public:
  struct Settings {
    std::string systemctl = "/usr/bin/systemctl";
    std::string unit = "orvane-service.service";
    std::string processName = "orvane-service";  // as /proc/<pid>/comm shows it
    std::string procRoot = "/proc";
    std::chrono::milliseconds stopTimeout{30000};  // after SIGTERM, before SIGKILL
    std::chrono::milliseconds killTimeout{5000};   // after SIGKILL
  };

  enum class StopResult { Stopped, Killed, NotTheService, Failed };

  ServiceControl() = default;
  explicit ServiceControl(Settings settings);

  // True when the process lives in the service unit's control group.
  bool runsUnderSystemd(pid_t pid) const;
  // True when systemd reports the unit active.
  bool unitActive(std::string& error) const;
  // systemctl restart of the unit; false with a message when it could not be done.
  bool restartUnit(std::string& error) const;
  // SIGTERM to the process, SIGKILL when it is still there after stopTimeout. The process is
  // held through a pidfd and must carry the service's name, so a reused pid is never hit.
  StopResult stopProcess(pid_t pid, std::string& error) const;

 private:
  // Runs systemctl with the arguments (no shell) and returns its exit code, -1 when it could
  // not be run (error says why).
  int runSystemctl(const std::vector<std::string>& arguments, std::string& error) const;

  Settings settings_;
};

}  // namespace troubleshooting
