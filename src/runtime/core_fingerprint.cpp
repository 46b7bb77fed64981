/*
 * Finds the text that identifies this machine, taking an environment variable before the
 * platform's own reading, and keeps it unhashed for later callers.
 */
#include "runtime/core_fingerprint.h"

#include <iostream>
#include <mutex>

#include "runtime/os/linux_fingerprint.h"
#include "runtime/system_utils.h"
#include "runtime/text_utils.h"

namespace core {

namespace {

constexpr const char* kFingerprintVariable = "ORVANE_FINGERPRINT";

// Guards keptFingerprint; both live for the whole process.
std::mutex fingerprintMutex;
std::string keptFingerprint;

}  // namespace

std::string ICoreFingerprint::getFingerprint(bool hashed) {
  std::string fingerprint = SystemUtils::getEnv(kFingerprintVariable);
  if (fingerprint.empty()) fingerprint = readMachineGuid();
  if (fingerprint.empty()) {
    std::cerr << "getFingerprint error: empty fingerprint" << std::endl;
  }
  return hashed ? TextUtils::sha256(fingerprint) : fingerprint;
}

std::string cachedFingerprint(bool hashed) {
  std::string raw;
  {
    std::lock_guard<std::mutex> lock(fingerprintMutex);
    // Empty means not yet read, so a reading that failed is tried again at the next call.
    if (keptFingerprint.empty()) {
      os::LinuxFingerprint reader;
      keptFingerprint = reader.getFingerprint(false);
    }
    // Copied under the lock, so that hashing can run after it is released.
    raw = keptFingerprint;
  }
  return hashed ? TextUtils::sha256(raw) : raw;
}

}  // namespace core
