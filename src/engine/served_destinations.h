// skiffen::ServedDestinations: the destinations a packet from a peer may have to be written to
// the device: this device's own overlay addresses and, when it serves others, the ranges it
// serves and the addresses its resolver gave each client. Everything else a peer sends (our
// underlay address, another network behind a gateway) is dropped and counted.
//
// What the resolver gives a client is opened for that client alone, for the record's TTL
// (bounded) or as long as the client keeps using it. Each client holds a bounded number of
// such pairs: a client that asks for more loses its own least recently used ones, and a full
// table never gives up another client's pair that is in use. Which names the resolver answers
// a peer with addresses is the DNS module's decision (a gateway answers only the names the
// organisation routes to it).
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include <absl/container/flat_hash_map.h>

#include "engine/descriptors.h"
#include "engine/dns_answer.h"
#include "engine/links/packet_flow.h"
#include "runtime/annotated_mutex.h"
#include "runtime/log_throttle.h"

namespace skiffen {

class ServedDestinations {
 public:
  // Pairs (client, address) the resolver's answers are remembered for, in all.
  static constexpr size_t kMaxAnswered = 16384;
  // Pairs one client address may hold; past it, its own least recently used go.
  static constexpr size_t kMaxPerClient = 2048;
  // An answer's TTL is held within these bounds (seconds): a TTL of 0 still lets the client
  // connect, and a week-long TTL does not keep an unused pair for a week.
  static constexpr int64_t kMinPairSeconds = kMinAnswerSeconds;
  static constexpr int64_t kMaxPairSeconds = kMaxAnswerSeconds;
  // A pair a packet used this recently is in use: it stays past its TTL, and no other
  // client's answers can push it out.
  static constexpr int64_t kInUseSeconds = 300;

  // The clock in seconds; tests give their own.
  using Clock = int64_t (*)();

  ServedDestinations();
  explicit ServedDestinations(Clock clock);

  // This device's overlay addresses as text ("" when it has none of that family).
  void SetOwn(const std::string& ip4, const std::string& ip6);
  // Whether this device is a gateway: only then are its resolver's answers to clients learnt.
  void SetGateway(bool gateway) { gateway_ = gateway; }
  // The IPv4 ranges this device serves to its peers (its own gateway ranges); IPv6 entries and
  // texts that are not addresses are left out.
  void SetRanges(const std::vector<RouteDescriptor>& ranges) ABSL_LOCKS_EXCLUDED(mutex_);

  // A packet the device sends to a peer (`flow` read from it as outbound) and the address
  // records of the DNS answer it carries (ReadUdpAnswerAddresses): when it is an answer of
  // this device's resolver (UDP from an own address, port 53) and this device is a gateway,
  // every address is remembered as served to the client it goes to, for the record's TTL.
  void NoteResolverAnswer(const PacketFlow& flow, const std::vector<AnsweredAddress>& addresses)
      ABSL_LOCKS_EXCLUDED(mutex_);

  // Whether a packet from a peer (its source already checked as the peer's) goes to a
  // destination this device serves that source. The packet is a whole IPv4 or IPv6 header.
  bool Accepts(const uint8_t* packet, size_t length) ABSL_LOCKS_EXCLUDED(mutex_);

  // Accepts, counting and logging (throttled) what it refuses; `linkId` names the link.
  bool Admit(const uint8_t* packet, size_t length, const std::string& linkId);
  uint64_t Drops() const { return drops_.load(); }
  // Answers whose addresses were not remembered: the table was full of pairs in use.
  uint64_t AnswersNotKept() const { return notKept_.load(); }
  size_t AnsweredCount() ABSL_LOCKS_EXCLUDED(mutex_);

 private:
  struct Range {
    uint32_t mask = 0;     // host byte order
    uint32_t network = 0;  // host byte order, masked
  };
  // (client address, served address), both 16 bytes (IPv4 in the first four), and the family.
  using Key = std::array<uint8_t, 33>;
  // The client part of a key: its address and the family.
  using ClientKey = std::array<uint8_t, 17>;
  struct Pair {
    int64_t expires = 0;  // the pair is gone at this second unless used before
    int64_t lastUse = 0;  // the last answer or packet that used it
  };

  static Key MakeKey(const uint8_t* client, const uint8_t* served, size_t size);
  static ClientKey ClientOf(const Key& key);
  // False when the pair could not be kept (the table is full of other clients' pairs in use).
  bool Remember(const Key& key, int64_t now, int64_t expires) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mutex_);
  void Erase(absl::flat_hash_map<Key, Pair>::iterator it) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mutex_);
  // Makes room for one more pair of `client`: its own least recently used when it holds its
  // share, else expired pairs and the least recently used of those not in use. False when
  // nothing could go.
  bool MakeRoom(const ClientKey& client, int64_t now) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mutex_);
  bool InServedRange(uint32_t hostOrder) const ABSL_EXCLUSIVE_LOCKS_REQUIRED(mutex_);
  bool IsOwn(const uint8_t* address, bool v6) const;

  const Clock clock_;
  std::atomic<bool> gateway_{false};
  std::atomic<uint64_t> drops_{0};
  std::atomic<uint64_t> notKept_{0};
  // The own addresses are read without the lock (every packet from a peer asks): own6_ is
  // written before hasOwn6_ is set, and only while no packet flows (the tunnel's set-up).
  std::atomic<uint32_t> own4_{0};  // network byte order; 0: none
  std::array<uint8_t, 16> own6_{};
  std::atomic<bool> hasOwn6_{false};
  std::atomic<bool> hasRanges_{false};
  // Never held with another lock.
  core::Mutex mutex_;
  std::vector<Range> ranges_ ABSL_GUARDED_BY(mutex_);
  absl::flat_hash_map<Key, Pair> answered_ ABSL_GUARDED_BY(mutex_);
  // How many pairs each client holds.
  absl::flat_hash_map<ClientKey, size_t> perClient_ ABSL_GUARDED_BY(mutex_);
  // While the table is full: the second before which no pair can go for another client's.
  int64_t noRoomUntil_ ABSL_GUARDED_BY(mutex_) = 0;
  core::LogThrottle logThrottle_{std::chrono::minutes(1)};
};

}  // namespace skiffen
