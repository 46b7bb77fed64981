#include "service/os/systemd_notifier.h"

#include <spdlog/spdlog.h>
#include <systemd/sd-daemon.h>

#include <cstring>

namespace core::os {

namespace {

// STATUS= ends at the line end: a status text is one line.
std::string oneLine(std::string text) {
  for (char& c : text) {
    if (c == '\n' || c == '\r') c = ' ';
  }
  return text;
}

}  // namespace

void SystemdNotifier::ready(const std::string& status) {
  MutexLock lock(mutex_);
  lastStatus_ = oneLine(status);
  send("READY=1\nSTATUS=" + lastStatus_);
}

void SystemdNotifier::status(const std::string& status) {
  MutexLock lock(mutex_);
  const std::string line = oneLine(status);
  if (line == lastStatus_) return;
  lastStatus_ = line;
  send("STATUS=" + line);
}

void SystemdNotifier::stopping() {
  MutexLock lock(mutex_);
  lastStatus_ = "Stopping";
  send("STOPPING=1\nSTATUS=" + lastStatus_);
}

void SystemdNotifier::restarting(const std::string& status) {
  MutexLock lock(mutex_);
  lastStatus_ = oneLine(status);
  send("RELOADING=1\nSTATUS=" + lastStatus_);
}

bool SystemdNotifier::send(const std::string& assignments) {
  // NOTIFY_SOCKET stays in the environment: every status line goes to the same socket.
  const int result = sd_notify(0, assignments.c_str());
  if (result < 0) {
    spdlog::debug("sd_notify failed: {}", std::strerror(-result));
    return false;
  }
  return result > 0;
}

}  // namespace core::os
