/*
 * Keeps each binding as an offset from the base address and turns it into text only when an
 * address is asked for. A map finds a key's offset, a list orders the keys by last use, and each
 * map entry holds an iterator into that list, so the two must change together. A new key takes an
 * offset never used so far, then a released one, then that of an evicted binding.
 */
#include "dns/static_address_pool.h"

#include <arpa/inet.h>

#include <stdexcept>

namespace core {

namespace {

using Offset = unsigned __int128;

Offset toNumber(const std::array<uint8_t, 16>& bytes, size_t length) {
  Offset value = 0;
  for (size_t i = 0; i < length; ++i) value = (value << 8) | bytes[i];
  return value;
}

}  // namespace

StaticAddressPool StaticAddressPool::make(bool ipv4, const std::string& base, int prefixLength) {
  StaticAddressPool pool;
  const int bits = ipv4 ? 32 : 128;
  if (prefixLength < 0 || prefixLength > bits ||
      inet_pton(ipv4 ? AF_INET : AF_INET6, base.c_str(), pool.base_.data()) != 1) {
    throw std::invalid_argument(std::string("static ") + (ipv4 ? "IPv4" : "IPv6") +
                                " range not valid: \"" + base + "\"/" +
                                std::to_string(prefixLength));
  }
  pool.set_ = true;
  pool.ipv4_ = ipv4;
  pool.prefixLength_ = prefixLength;
  // Prefix 0 is a case of its own because shifting a 128-bit value by 128 is undefined. Otherwise
  // an IPv4 /29 gives (1 << 3) - 1 = 7.
  const Offset hostBits = prefixLength == 0 ? (ipv4 ? Offset{0xFFFFFFFFu} : ~Offset{0})
                                            : (Offset{1} << (bits - prefixLength)) - 1;
  const Offset start = toNumber(pool.base_, ipv4 ? 4 : 16);
  const Offset last = start | hostBits;
  // IPv4 starts at base and never reaches the last address; IPv6 starts after base and
  // reaches it. A range of one address holds base.
  pool.first_ = !ipv4 && last > start ? 1 : 0;
  pool.count_ = last > start ? last - start : 1;
  return pool;
}

StaticAddressPool StaticAddressPool::ipv4(const std::string& base, int prefixLength) {
  return make(true, base, prefixLength);
}

StaticAddressPool StaticAddressPool::ipv6(const std::string& base, int prefixLength) {
  return make(false, base, prefixLength);
}

bool StaticAddressPool::sameRange(const StaticAddressPool& other) const {
  return set_ == other.set_ && ipv4_ == other.ipv4_ && prefixLength_ == other.prefixLength_ &&
         base_ == other.base_;
}

std::string StaticAddressPool::addressAt(Offset offset) const {
  std::array<uint8_t, 16> bytes = base_;
  const size_t length = ipv4_ ? 4 : 16;
  Offset carry = offset;
  for (size_t i = length; i-- > 0 && carry != 0;) {
    const Offset sum = Offset{bytes[i]} + (carry & 0xFF);
    bytes[i] = static_cast<uint8_t>(sum);
    carry = (carry >> 8) + (sum >> 8);
  }
  char text[INET6_ADDRSTRLEN];
  inet_ntop(ipv4_ ? AF_INET : AF_INET6, bytes.data(), text, sizeof(text));
  return text;
}

StaticAddressPool::Grant StaticAddressPool::acquire(const std::string& key) {
  Grant grant;
  if (!set_) return grant;
  auto found = bindings_.find(key);
  if (found != bindings_.end()) {
    // splice moves the node without invalidating the iterator that the binding holds.
    lru_.splice(lru_.end(), lru_, found->second.lru);
    grant.address = addressAt(found->second.offset);
    return grant;
  }
  Offset offset;
  if (bindings_.size() < capacity_ && nextFresh_ < count_) {
    offset = first_ + nextFresh_++;
  } else if (bindings_.size() < capacity_ && !released_.empty()) {
    offset = released_.front();
    released_.pop_front();
  } else {
    // Every address is bound, or as many bindings as allowed are: the least recently used
    // binding gives its address up.
    const std::string victim = lru_.front();
    offset = bindings_.at(victim).offset;
    bindings_.erase(victim);
    lru_.pop_front();
    grant.evictedKey = victim;
  }
  lru_.push_back(key);
  bindings_.emplace(key, Binding{offset, std::prev(lru_.end())});
  grant.address = addressAt(offset);
  grant.isNew = true;
  return grant;
}

std::optional<std::string> StaticAddressPool::find(const std::string& key) const {
  auto found = bindings_.find(key);
  if (found == bindings_.end()) return std::nullopt;
  return addressAt(found->second.offset);
}

void StaticAddressPool::release(const std::string& key) {
  auto found = bindings_.find(key);
  if (found == bindings_.end()) return;
  released_.push_back(found->second.offset);
  // The list node goes first, because its iterator is read from the map entry erased next.
  lru_.erase(found->second.lru);
  bindings_.erase(found);
}

void StaticAddressPool::reset() {
  // The counter and the released list must restart together, or one offset could be handed out
  // twice. Range and capacity stay.
  nextFresh_ = 0;
  released_.clear();
  lru_.clear();
  bindings_.clear();
}

}  // namespace core
