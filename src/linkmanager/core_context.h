// core::ICoreContext: the device facts that posture policies test (account password, screen
// lock, antivirus products, disk encryption), as the platform layer reads them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "linkmanager/policy.h"
#include "runtime/enums.h"

namespace core {

class ICoreContext {
 public:
  virtual ~ICoreContext() = default;

  // Each fact is absent (nullopt) when it cannot be read on this machine.
  virtual std::optional<bool> hasPassword() = 0;
  // Seconds until the screen locks; policy::kNoLockTime when it never locks.
  virtual std::optional<std::int32_t> screenSaverTimeout() = 0;
  // The products detected, in the product table's order.
  virtual std::vector<AntivirusType> antivirusIds() = 0;
  // The last known state when the disk cannot be queried; absent when it never could be.
  virtual std::optional<bool> mainDiskEncrypted() = 0;

  // The four facts in the order above, as the posture test takes them: an absent fact counts as
  // a requirement not met (no password, no screen lock, no encryption) and is marked unknown.
  policy::PostureFacts postureFacts();
};

// Tells whether the disk holding the root file system is encrypted.
class IDiskEncryptionChecker {
 public:
  virtual ~IDiskEncryptionChecker() = default;
  // `failed` is set when the question could not be answered (the result is then false).
  virtual bool isMainDiskEncrypted(bool& failed) = 0;
  // Why the last question could not be answered.
  virtual std::string failureReason() const { return {}; }
  // Whether the last question had no answer as a matter of course, with nothing for an
  // administrator to mend (a container's root file system lies on no disk of its own).
  virtual bool failureExpected() const { return false; }
};

}  // namespace core
