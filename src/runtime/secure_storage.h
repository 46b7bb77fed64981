// core::ISecureStorage: a small key/value store whose values are encrypted for this machine
// before they reach the disk, and whose key names are stored only as hashes.
#pragma once

#include <string>

namespace core {

class SharedPreferences;

class ISecureStorage {
 public:
  virtual ~ISecureStorage() = default;

  // True when the key holds a value beyond its type tag (decrypts to tell).
  virtual bool hasValue(const std::string& key) = 0;
  virtual void remove(const std::string& key) = 0;
  virtual void clear() = 0;
  // Whether the hashed key is stored (never decrypts).
  virtual bool contains(const std::string& key) = 0;
  // The decrypted raw value ("" when absent).
  virtual std::string getRaw(const std::string& key) = 0;
  // Encrypts and stores the raw value; an empty raw value removes the key.
  virtual void putRaw(const std::string& key, const std::string& raw) = 0;

  void setString(const std::string& key, const std::string& value);
  // The stored text; defValue when absent. Throws when the key holds another type.
  std::string getString(const std::string& key, const std::string& defValue);
  void setBool(const std::string& key, bool value);
  // The stored boolean; defValue when absent. Throws when the key holds another type.
  bool getBool(const std::string& key, bool defValue);

 protected:
  ISecureStorage(std::string fileName, SharedPreferences* store)
      : fileName_(std::move(fileName)), store_(store) {}

  std::string fileName_;
  SharedPreferences* store_;  // owned by the shared-preferences registry
};

}  // namespace core
