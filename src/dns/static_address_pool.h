// core::StaticAddressPool: hands out the static overlay addresses that replace real addresses
// behind DNS gateways, one address per binding, never two bindings on one address: when the
// range is used up, the least recently used binding gives its address up.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <list>
#include <optional>
#include <string>
#include <unordered_map>

namespace core {

class StaticAddressPool {
 public:
  // An empty pool: it hands out nothing until a range is set.
  StaticAddressPool() = default;

  // IPv4: base, base + 1, ... up to (not including) base with all host bits set; a /31 or /32
  // holds base alone. IPv6: base + 1 up to base with all host bits set, counted per bit; a
  // /128 holds base alone. Throws std::invalid_argument naming the text and prefix when the
  // base does not parse or the prefix is out of range.
  static StaticAddressPool ipv4(const std::string& base, int prefixLength);
  static StaticAddressPool ipv6(const std::string& base, int prefixLength);

  // At most this many bindings at once (besides the range's own size): beyond it the least
  // recently used binding gives its address up, as when the range is used up.
  void setCapacity(size_t capacity) { capacity_ = capacity == 0 ? 1 : capacity; }
  size_t capacity() const { return capacity_; }

  bool isSet() const { return set_; }
  bool isIpv4() const { return ipv4_; }
  int prefixLength() const { return prefixLength_; }
  // The network bytes (4 used for IPv4) as parsed.
  const std::array<uint8_t, 16>& base() const { return base_; }
  // Same family, base and prefix.
  bool sameRange(const StaticAddressPool& other) const;

  struct Grant {
    std::string address;
    bool isNew = false;  // the binding was made by this call
    // The binding that gave its address up to make room.
    std::optional<std::string> evictedKey;
  };
  // The address bound to key (marked as used now), or a new binding. Empty address when the
  // pool has no range.
  Grant acquire(const std::string& key);
  // The address bound to key, without marking it used.
  std::optional<std::string> find(const std::string& key) const;
  // Drops the binding; its address is handed out again only after every unused one.
  void release(const std::string& key);
  // Drops every binding and starts again from the first address.
  void reset();
  size_t size() const { return bindings_.size(); }

 private:
  using Offset = unsigned __int128;
  struct Binding {
    Offset offset;
    std::list<std::string>::iterator lru;
  };

  static StaticAddressPool make(bool ipv4, const std::string& base, int prefixLength);
  std::string addressAt(Offset offset) const;

  bool set_ = false;
  bool ipv4_ = true;
  int prefixLength_ = 0;
  std::array<uint8_t, 16> base_{};
  Offset first_ = 0;  // offset of the first address handed out
  Offset count_ = 0;  // number of addresses
  Offset nextFresh_ = 0;
  size_t capacity_ = SIZE_MAX;
  std::list<Offset> released_;
  std::list<std::string> lru_;  // keys, least recently used first
  std::unordered_map<std::string, Binding> bindings_;
};

}  // namespace core
