/*
 * Stores typed values as one raw string with a type tag in front, "S" for text and "B" for a
 * boolean, on top of the getRaw and putRaw of a derived class.
 */
#include "runtime/secure_storage.h"

#include "runtime/sys_exception.h"

namespace core {

void ISecureStorage::setString(const std::string& key, const std::string& value) {
  // The tag keeps an empty text storable: "" becomes "S", which does not remove the key and reads
  // back as "", not as defValue.
  putRaw(key, "S" + value);
}

std::string ISecureStorage::getString(const std::string& key, const std::string& defValue) {
  const std::string raw = getRaw(key);
  if (raw.empty()) return defValue;
  // The raw value is a secret: the message names the type error only.
  if (raw[0] != 'S') throw SKIFFEN_EXCEPTION_NOERR("getString called on invalid type");
  return raw.substr(1);
}

void ISecureStorage::setBool(const std::string& key, bool value) {
  putRaw(key, value ? "B1" : "B0");
}

bool ISecureStorage::getBool(const std::string& key, bool defValue) {
  const std::string raw = getRaw(key);
  if (raw.empty()) return defValue;
  if (raw[0] != 'B') throw SKIFFEN_EXCEPTION_NOERR("getBool called on invalid type");
  return raw.substr(1) == "1";
}

}  // namespace core
