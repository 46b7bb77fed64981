// The device fingerprint: the identity of this machine towards the controller, which also
// keys the integrity check of the state files.
#pragma once

#include <string>

namespace core {

// Reads the machine identity from the platform; getFingerprint applies the environment
// override and the optional hashing on top of it.
class ICoreFingerprint {
 public:
  virtual ~ICoreFingerprint() = default;

  // The platform's machine identity, or the empty text when it cannot be read.
  virtual std::string readMachineGuid() = 0;

  // ORVANE_FINGERPRINT when set, else readMachineGuid(); with hashed, the SHA-256 of that
  // text as 64 lowercase hex digits. Computed afresh on every call.
  std::string getFingerprint(bool hashed);
};

// The process-wide fingerprint: looked up once (through core::os::LinuxFingerprint) and
// kept for the life of the process. hashed selects the SHA-256 hex form. Thread-safe.
std::string cachedFingerprint(bool hashed);

}  // namespace core
