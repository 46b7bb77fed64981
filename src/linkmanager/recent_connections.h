// core::RecentList and core::LruConnections: bounded most-recent-first lists (the peers this
// device connected to most recently, the ids of the links it forgot last).
#pragma once

#include <json/json.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <string>
#include <unordered_map>
#include <utility>

namespace core {

// A bounded list of (key, value) entries, the most recent first, with a hash map from key to
// entry. Putting a key that is present moves it to the front with its new value; a put that
// makes the list longer than its capacity drops the least recent entry.
template <typename Key, typename Value, typename Hash = std::hash<Key>>
class RecentList {
 public:
  explicit RecentList(std::size_t capacity) : capacity_(capacity) {}

  void put(const Key& key, Value value) {
    entries_.emplace_front(key, std::move(value));
    auto found = index_.find(key);
    if (found != index_.end()) entries_.erase(found->second);
    index_[key] = entries_.begin();
    if (index_.size() > capacity_) {
      index_.erase(entries_.back().first);
      entries_.pop_back();
    }
  }
  bool remove(const Key& key) {
    auto found = index_.find(key);
    if (found == index_.end()) return false;
    entries_.erase(found->second);
    index_.erase(found);
    return true;
  }
  bool contains(const Key& key) const { return index_.count(key) != 0; }
  // The value of a key (it stays where it is in the order); null when absent.
  Value* find(const Key& key) {
    auto found = index_.find(key);
    return found == index_.end() ? nullptr : &found->second->second;
  }
  void clear() {
    entries_.clear();
    index_.clear();
  }
  std::size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }
  void setCapacity(std::size_t capacity) { capacity_ = capacity; }
  // Front (most recent) to back.
  const std::list<std::pair<Key, Value>>& entries() const { return entries_; }

 private:
  std::size_t capacity_;
  std::list<std::pair<Key, Value>> entries_;
  std::unordered_map<Key, typename std::list<std::pair<Key, Value>>::iterator, Hash> index_;
};

// The key of a recent connection: the peer's addresses, its port and the transport.
struct LruKey {
  std::string remoteIpv6;
  std::string remoteIpv4;
  std::int32_t remotePort = 0;
  std::int32_t transportId = 0;
  bool operator==(const LruKey& other) const {
    return remoteIpv6 == other.remoteIpv6 && remoteIpv4 == other.remoteIpv4 &&
           remotePort == other.remotePort && transportId == other.transportId;
  }
};

struct LruKeyHash {
  std::size_t operator()(const LruKey& key) const;
};

// The peers this device connected to itself, most recent first; each value is the JSON object
// {"LinkRemoteIpv6", "LinkRemoteIpv4", "LinkRemotePort", "LinkTransportId"}.
class LruConnections : public RecentList<LruKey, Json::Value, LruKeyHash> {
 public:
  explicit LruConnections(std::size_t capacity) : RecentList(capacity) {}
  // The key of a stored value; throws the JSON library's error when the port or the transport
  // is not a number.
  static LruKey keyOf(const Json::Value& value);
  static Json::Value valueOf(const LruKey& key);
  // The values, front first.
  Json::Value toJson() const;
};

}  // namespace core
