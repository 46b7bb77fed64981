// core::SharedPreferences: a small named key/value store kept in one integrity-protected state
// file, one store per file name shared by all its users; core::Editor collects changes to commit.
#pragma once

#include <json/json.h>

#include <cstdint>
#include <memory>
#include <string>

namespace core {

class Editor {
 public:
  virtual ~Editor() = default;
  virtual void putString(const std::string& key, const std::string& value) = 0;
  virtual void putInt(const std::string& key, std::int32_t value) = 0;
  virtual void putInt64(const std::string& key, std::int64_t value) = 0;
  virtual void putBool(const std::string& key, bool value) = 0;
  virtual void remove(const std::string& key) = 0;
  virtual void clear() = 0;
  // Applies clear, then the puts, then the removals, and rewrites the file (under the store's
  // lock); true when the file was written.
  virtual bool commit() = 0;
};

class SharedPreferences {
 public:
  // The store of that file name, created and loaded at the first call; the registry owns it
  // until process exit. Safe from any thread.
  static SharedPreferences* getSharedPreferences(const std::string& fileName);

  virtual ~SharedPreferences() = default;
  // A key is empty when absent, null, or an empty array or object; empty keys give the default.
  // A value of another type fails with the JSON library's error.
  virtual std::string getString(const std::string& key, const std::string& defValue) = 0;
  virtual std::int32_t getInt(const std::string& key, std::int32_t defValue) = 0;
  virtual std::int64_t getInt64(const std::string& key, std::int64_t defValue) = 0;
  virtual bool getBool(const std::string& key, bool defValue) = 0;
  virtual bool contains(const std::string& key) = 0;
  virtual std::unique_ptr<Editor> edit() = 0;
};

}  // namespace core
