// core::os::LinuxSecureStorage: the secure storage of Linux — values sealed with AES-256-GCM
// under a key derived (HKDF) from the installation's "secure.key" and this machine's id.
#pragma once

#include <mutex>
#include <string>

#include "runtime/secure_storage.h"

namespace core::os {

class LinuxSecureStorage : public ISecureStorage {
 public:
  // Where the key material comes from; empty fields take the installation's own.
  struct KeySource {
    std::string keyFile;    // default: "secure.key" in the state folder
    std::string machineId;  // default: the machine id of core::os::LinuxFingerprint
  };

  static constexpr const char* kKeyFileName = "secure.key";
  static constexpr unsigned char kBlobVersion = 1;

  explicit LinuxSecureStorage(const std::string& fileName);
  LinuxSecureStorage(const std::string& fileName, KeySource source);

  bool hasValue(const std::string& key) override;
  void remove(const std::string& key) override;
  void clear() override;
  bool contains(const std::string& key) override;
  std::string getRaw(const std::string& key) override;
  void putRaw(const std::string& key, const std::string& raw) override;

 private:
  // The 32-byte AES key, derived at first use; creates the key file when missing.
  std::string sealingKey();
  std::string encrypt(const std::string& plain, const std::string& hashedKey);
  std::string decrypt(const std::string& blob, const std::string& hashedKey);

  KeySource source_;
  std::mutex keyMutex_;  // guards derivedKey_
  std::string derivedKey_;
};

}  // namespace core::os
