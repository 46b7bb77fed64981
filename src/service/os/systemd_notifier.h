// core::os::SystemdNotifier: tells systemd, through sd_notify, that the service is ready, what it
// is doing in one line (STATUS=, which `systemctl status` shows) and that it stops. Run without
// NOTIFY_SOCKET (not by systemd, or not as a Type=notify unit) every call does nothing.
#pragma once

#include <string>

#include "runtime/annotated_mutex.h"

namespace core::os {

class SystemdNotifier {
 public:
  // READY=1 with the first status line.
  void ready(const std::string& status);
  // The status line, sent only when it differs from the last one sent.
  void status(const std::string& status);
  // STOPPING=1 with the status line "Stopping".
  void stopping();
  // RELOADING=1 with the status line: the process stops in order and starts again as itself
  // (same process id), whose READY=1 ends the reload.
  void restarting(const std::string& status);

 private:
  // Sends the assignments; false when systemd was not told (no socket, or the send failed).
  static bool send(const std::string& assignments);

  core::Mutex mutex_;  // orders the sends
  std::string lastStatus_ ABSL_GUARDED_BY(mutex_);
};

}  // namespace core::os
