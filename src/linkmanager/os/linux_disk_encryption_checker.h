// core::os::LinuxDiskEncryptionChecker: finds the block device of the root file system and
// tells whether it lies on a dm-crypt (LUKS) device, following device-mapper stacks (LVM on
// LUKS) through sysfs.
#pragma once

#include <string>
#include <utility>

#include "linkmanager/core_context.h"

namespace core::os {

class LinuxDiskEncryptionChecker : public IDiskEncryptionChecker {
 public:
  // Where the system's files are; tests point these at a fixture tree.
  struct Paths {
    std::string mountInfo = "/proc/self/mountinfo";
    std::string sysDir = "/sys";
    std::string devDir = "/dev";
  };

  LinuxDiskEncryptionChecker() = default;
  explicit LinuxDiskEncryptionChecker(Paths paths) : paths_(std::move(paths)) {}

  bool isMainDiskEncrypted(bool& failed) override;
  std::string failureReason() const override { return reason_; }
  bool failureExpected() const override { return expected_; }

 private:
  // The sysfs folder of the root file system's block device; empty (with `reason`, and
  // `expected` for a root that is on no disk by design) when none.
  std::string rootDeviceDir(std::string& reason, bool& expected) const;

  Paths paths_;
  std::string reason_;
  bool expected_ = false;
};

}  // namespace core::os
