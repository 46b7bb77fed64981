/*
 * Holds each store as a JSON object in memory, loaded from its file once and rewritten in full at
 * each commit. getSharedPreferences finds or creates the store in a registry; getters read its
 * memory under the store's mutex. An editor gathers changes privately, without a lock, and commit
 * hands them to the store's apply, which changes memory and file under one lock. Other users
 * therefore see either none or all of a commit's changes.
 */
#include "runtime/shared_preferences.h"

#include <map>
#include <mutex>
#include <set>

#include "runtime/core_utils.h"

namespace core {

namespace {

// An empty string, 0 and false are set values here, so a getter returns them and not the default.
bool isEmptyValue(const Json::Value& value) {
  return value.isNull() || ((value.isArray() || value.isObject()) && value.empty());
}

class SharedPreferencesImpl;

// Buffers changes for one store, which it does not own. The buffers have no lock, so one editor
// belongs to one thread at a time.
class EditorImpl : public Editor {
 public:
  explicit EditorImpl(SharedPreferencesImpl* store) : store_(store) {}

  void putString(const std::string& key, const std::string& value) override { put(key, value); }
  void putInt(const std::string& key, std::int32_t value) override { put(key, value); }
  void putInt64(const std::string& key, std::int64_t value) override {
    // The cast names the JSON library's own 64-bit type, so the choice of Json::Value constructor
    // does not depend on how std::int64_t is defined.
    put(key, Json::Int64(value));
  }
  void putBool(const std::string& key, bool value) override { put(key, value); }
  void remove(const std::string& key) override { removed_.insert(key); }
  // Earlier puts of this editor survive, because apply clears the store before it adds the pending
  // values.
  void clear() override { clear_ = true; }
  bool commit() override;

 private:
  void put(const std::string& key, const Json::Value& value) {
    pending_[key] = value;
    // The last call for a key wins: remove then put drops the removal here, while put then remove
    // leaves both recorded and apply removes last.
    removed_.erase(key);
  }

  SharedPreferencesImpl* store_;
  Json::Value pending_{Json::objectValue};
  std::set<std::string> removed_;
  bool clear_ = false;
};

class SharedPreferencesImpl : public SharedPreferences {
 public:
  explicit SharedPreferencesImpl(std::string fileName) : fileName_(std::move(fileName)) {
    Json::Value loaded;
    // A missing, short, tampered or unparsable file leaves the store empty (the reader logs).
    if (CoreUtils::jsonFromDisk(fileName_, loaded) && loaded.isObject()) {
      values_ = std::move(loaded);
    }
  }

  std::string getString(const std::string& key, const std::string& defValue) override {
    std::lock_guard<std::mutex> lock(mutex_);
    // The reference points into values_, or to the library's shared null value for an absent key,
    // so the lock is held until the result has been copied out.
    const Json::Value& v = lookup(key);
    return isEmptyValue(v) ? defValue : v.asString();
  }
  std::int32_t getInt(const std::string& key, std::int32_t defValue) override {
    std::lock_guard<std::mutex> lock(mutex_);
    const Json::Value& v = lookup(key);
    return isEmptyValue(v) ? defValue : v.asInt();
  }
  std::int64_t getInt64(const std::string& key, std::int64_t defValue) override {
    std::lock_guard<std::mutex> lock(mutex_);
    const Json::Value& v = lookup(key);
    return isEmptyValue(v) ? defValue : v.asInt64();
  }
  bool getBool(const std::string& key, bool defValue) override {
    std::lock_guard<std::mutex> lock(mutex_);
    const Json::Value& v = lookup(key);
    return isEmptyValue(v) ? defValue : v.asBool();
  }
  bool contains(const std::string& key) override {
    std::lock_guard<std::mutex> lock(mutex_);
    return !isEmptyValue(lookup(key));
  }
  std::unique_ptr<Editor> edit() override { return std::make_unique<EditorImpl>(this); }

  // Memory is changed before the file is written and is not rolled back: on false, readers already
  // see the new values, and the next successful commit writes them too.
  bool apply(bool clear, const Json::Value& pending, const std::set<std::string>& removed) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (clear) values_ = Json::Value(Json::objectValue);
    for (const auto& key : pending.getMemberNames()) values_[key] = pending[key];
    for (const auto& key : removed) values_.removeMember(key);
    return CoreUtils::jsonToDisk(fileName_, values_);
  }

 private:
  // The const lookup never inserts an absent key.
  const Json::Value& lookup(const std::string& key) const {
    const Json::Value& all = values_;
    return all[key];
  }

  const std::string fileName_;
  // Guards values_ and the file: two writers never interleave their commits.
  std::mutex mutex_;
  Json::Value values_{Json::objectValue};
};

// Defined here because it needs the complete SharedPreferencesImpl. The buffers are not emptied,
// so a second commit applies the same changes again.
bool EditorImpl::commit() { return store_->apply(clear_, pending_, removed_); }

std::mutex& registryMutex() {
  static std::mutex mutex;
  return mutex;
}

std::map<std::string, std::unique_ptr<SharedPreferencesImpl>>& registry() {
  static std::map<std::string, std::unique_ptr<SharedPreferencesImpl>> stores;
  return stores;
}

}  // namespace

// Loading happens under the registry lock, so two first callers cannot create two stores. The name
// is compared as text: two spellings of one path give two separate stores.
SharedPreferences* SharedPreferences::getSharedPreferences(const std::string& fileName) {
  std::lock_guard<std::mutex> lock(registryMutex());
  auto& stores = registry();
  auto it = stores.find(fileName);
  if (it == stores.end()) {
    it = stores.emplace(fileName, std::make_unique<SharedPreferencesImpl>(fileName)).first;
  }
  return it->second.get();
}

}  // namespace core
