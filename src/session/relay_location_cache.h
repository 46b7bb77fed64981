// core::RelayLocationCache: the locations of relay addresses as the controller gave them, kept
// with their age and evicted least recently used first.
#pragma once

#include <json/json.h>

#include <cstdint>
#include <list>
#include <string>
#include <unordered_map>

namespace core {

class RelayLocationCache {
 public:
  enum class Lookup { Missing, Valid, Aged };

  explicit RelayLocationCache(std::uint64_t capacity) : capacity_(capacity) {}

  // Valid: location is set and the entry becomes the most recently used. Aged: the entry was
  // older than maxAgeMs and is gone. Missing: no entry.
  Lookup lookup(const std::string& address, std::uint64_t nowMs, std::uint64_t maxAgeMs,
                Json::Value& location);
  // Stores (replacing an entry of that address) as the most recently used; evicts the least
  // recently used entry beyond the capacity.
  void put(const std::string& address, const Json::Value& location, std::uint64_t timeMs);
  void clear();
  std::size_t size() const { return index_.size(); }
  std::uint64_t capacity() const { return capacity_; }
  bool contains(const std::string& address) const { return index_.count(address) != 0; }

 private:
  struct Entry {
    std::string address;
    Json::Value location;
    std::uint64_t timeMs = 0;
  };

  std::uint64_t capacity_;
  std::list<Entry> entries_;  // most recently used first
  std::unordered_map<std::string, std::list<Entry>::iterator> index_;
};

}  // namespace core
