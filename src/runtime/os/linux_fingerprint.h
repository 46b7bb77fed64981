// Reads this machine's identity on Linux: the systemd/D-Bus machine id, or a random id
// generated once and kept in the state folder when the system has none.
#pragma once

#include <string>

#include "runtime/core_fingerprint.h"

namespace core::os {

class LinuxFingerprint : public ICoreFingerprint {
 public:
  // Where the identity is looked for; tests point these at their own files.
  struct Paths {
    std::string machineId = "/etc/machine-id";
    std::string dbusMachineId = "/var/lib/dbus/machine-id";
    // Empty: the state folder's "machine_id" (ORVANE_FOLDER_PATH + "machine_id").
    std::string fallbackFile;
  };

  LinuxFingerprint() = default;
  explicit LinuxFingerprint(Paths paths) : paths_(std::move(paths)) {}

  // The first non-empty of machine-id, dbus machine-id and the kept fallback id; creates the
  // fallback id (32 random lowercase hex digits) when none exists yet. Never empty unless
  // the random source fails.
  std::string readMachineGuid() override;

 private:
  std::string fallbackPath() const;

  Paths paths_;
};

}  // namespace core::os
