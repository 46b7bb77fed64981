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
  // The key's last good copy lies beside it under this suffix: it replaces a key file that is
  // damaged or lost, so that the stored login survives.
  static constexpr const char* kLastGoodSuffix = ".last-good";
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
  // The 32-byte AES key, derived at first use; creates the key file when missing, and replaces
  // a damaged or missing one from its last good copy when there is one.
  std::string sealingKey();
  std::string encrypt(const std::string& plain, const std::string& hashedKey);
  std::string decrypt(const std::string& blob, const std::string& hashedKey);
  static bool decryptWith(const std::string& key, const std::string& blob,
                          const std::string& hashedKey, std::string& plain);
  // A value that the key file does not open but its last good copy does: the key file is put
  // back from the copy (the damaged one set aside) and the copy's key is used from now on.
  bool openWithLastGoodCopy(const std::string& blob, const std::string& hashedKey,
                            std::string& plain);
  // The key opened a value: the last good copy is made (or mended) from it once.
  void keyProven();
  void writeCopy(const std::string& secret);
  std::string keyPath() const;
  std::string copyPath() const;
  std::string machineId() const;

  KeySource source_;
  std::mutex keyMutex_;  // guards derivedKey_, secret_ and copyChecked_
  std::string derivedKey_;
  std::string secret_;
  bool copyChecked_ = false;
};

}  // namespace core::os
