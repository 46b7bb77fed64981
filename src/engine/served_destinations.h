// skiffen::ServedDestinations: the destinations a packet from a peer may have to be written to
// the device: this device's own overlay addresses and, when it serves others, the ranges it
// serves and the addresses its resolver gave each client. Everything else a peer sends (our
// underlay address, another network behind a gateway) is dropped and counted.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include <absl/container/flat_hash_map.h>

#include "engine/descriptors.h"

namespace skiffen {

class ServedDestinations {
 public:
  // Addresses the resolver's answers are remembered for, in all; the oldest half goes when full.
  static constexpr size_t kMaxAnswered = 16384;

  // This device's overlay addresses as text ("" when it has none of that family).
  void SetOwn(const std::string& ip4, const std::string& ip6);
  // Whether this device is a gateway: only then are its resolver's answers to clients learnt.
  void SetGateway(bool gateway) { gateway_ = gateway; }
  // The IPv4 ranges this device serves to its peers (its own gateway ranges); IPv6 entries and
  // texts that are not addresses are left out.
  void SetRanges(const std::vector<RouteDescriptor>& ranges);

  // A packet the device sends to a peer: when it is an answer of this device's resolver (UDP
  // from an own address, port 53) and this device is a gateway, every address record it holds
  // is remembered as served to the client it goes to.
  void NoteResolverAnswer(const uint8_t* packet, size_t length);

  // Whether a packet from a peer (its source already checked as the peer's) goes to a
  // destination this device serves that source. The packet is a whole IPv4 or IPv6 header.
  bool Accepts(const uint8_t* packet, size_t length);

  // Accepts, counting and logging (throttled) what it refuses; `linkId` names the link.
  bool Admit(const uint8_t* packet, size_t length, const std::string& linkId);
  uint64_t Drops() const { return drops_.load(); }
  size_t AnsweredCount();

 private:
  struct Range {
    uint32_t mask = 0;     // host byte order
    uint32_t network = 0;  // host byte order, masked
  };
  // (client address, served address), both 16 bytes (IPv4 in the first four), and the family.
  using Key = std::array<uint8_t, 33>;
  static Key MakeKey(const uint8_t* client, const uint8_t* served, size_t size);
  void Remember(const Key& key, int64_t now);
  bool IsOwn(const uint8_t* address, bool v6) const;

  std::atomic<bool> gateway_{false};
  std::atomic<uint64_t> drops_{0};
  // The own addresses are read without the lock (every packet from a peer asks): own6_ is
  // written before hasOwn6_ is set, and only while no packet flows (the tunnel's set-up).
  std::atomic<uint32_t> own4_{0};  // network byte order; 0: none
  std::array<uint8_t, 16> own6_{};
  std::atomic<bool> hasOwn6_{false};
  std::atomic<bool> hasRanges_{false};
  // Guards ranges_ and answered_; never held with another lock.
  std::mutex mutex_;
  std::vector<Range> ranges_;
  // When each pair was last answered (seconds of the steady clock).
  absl::flat_hash_map<Key, int64_t> answered_;
};

// The address records (A and AAAA, class IN) of a DNS answer message, each as its 4 or 16
// bytes in `out`; false when the message cannot be read (what was read stays in `out`).
bool ReadAnswerAddresses(const uint8_t* message, size_t length,
                         std::vector<std::vector<uint8_t>>& out);

}  // namespace skiffen
