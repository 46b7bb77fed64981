// skiffen::FlowTable: the conversations seen on one link bundle in one direction, with their
// byte counts, so replies pass the access rules and idle flows age out.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <functional>
#include <vector>

#include <absl/container/flat_hash_map.h>
#include <absl/hash/hash.h>

#include "runtime/annotated_mutex.h"

namespace skiffen {

// A flow by both ends: the device's side (on a gateway, the served host) and the peer's side,
// so that a flow one host opened lets nothing through to another.
struct FlowKey {
  uint8_t protocol = 0;                  // IPv4 protocol or IPv6 next header
  uint16_t localPort = 0;                // host order; 0 unless TCP or UDP
  uint32_t remoteIpv4 = 0;               // network order; 0 for IPv6 flows
  std::array<uint8_t, 16> remoteIpv6{};  // all zero for IPv4 flows
  uint16_t remotePort = 0;               // host order; 0 unless TCP or UDP
  uint32_t localIpv4 = 0;                // network order; 0 for IPv6 flows
  std::array<uint8_t, 16> localIpv6{};   // all zero for IPv4 flows

  friend bool operator==(const FlowKey& a, const FlowKey& b) {
    return a.protocol == b.protocol && a.localPort == b.localPort && a.remoteIpv4 == b.remoteIpv4 &&
           a.remotePort == b.remotePort && a.localIpv4 == b.localIpv4 &&
           SameAddress6(a.remoteIpv6, b.remoteIpv6) && SameAddress6(a.localIpv6, b.localIpv6);
  }
  // Two IPv6 addresses compared as two words each, without a call (every look-up of a flow
  // compares them).
  static bool SameAddress6(const std::array<uint8_t, 16>& a, const std::array<uint8_t, 16>& b) {
    uint64_t x[2];
    uint64_t y[2];
    std::memcpy(x, a.data(), 16);
    std::memcpy(y, b.data(), 16);
    return ((x[0] ^ y[0]) | (x[1] ^ y[1])) == 0;
  }
  template <typename H>
  friend H AbslHashValue(H h, const FlowKey& k) {
    return H::combine(std::move(h), k.protocol, k.localPort, k.remoteIpv4, k.remoteIpv6,
                      k.remotePort, k.localIpv4, k.localIpv6);
  }
};

// A flow key with its hash, taken once for the look-ups of one packet in a filter's two
// tables (every table hashes keys alike). Made from a key where one is given: it refers to
// the key, which must outlive it.
struct HashedFlowKey {
  HashedFlowKey(const FlowKey& flowKey) : key(flowKey), hash(absl::Hash<FlowKey>{}(flowKey)) {}
  const FlowKey& key;
  size_t hash;
};

// TCP header flags the flow states follow.
constexpr uint8_t kTcpFin = 0x01;
constexpr uint8_t kTcpSyn = 0x02;
constexpr uint8_t kTcpRst = 0x04;
constexpr uint8_t kTcpAck = 0x10;

struct FlowEntry {
  int64_t lastSeen = 0;         // seconds on the table's clock: the opening direction's last packet
  int64_t lastActive = 0;       // seconds: the last packet either way
  uint64_t amountReceived = 0;  // bytes from the peer
  uint64_t amountSent = 0;      // bytes to the peer
  // A packet came in the direction that did not open the flow. A TCP flow is established
  // once its handshake completed (`confirmed`: the opener's ACK after the answer); any other
  // flow once it is a stream, still active kStreamSeconds after its first answer (a query
  // and its answer are not), as a connection tracker confirms an entry. A full table never
  // puts out an established flow.
  bool answered = false;
  bool stream = false;
  bool confirmed = false;  // TCP: the opener acknowledged the answer
  bool tcp = false;
  int64_t answeredAt = 0;  // seconds: the first answer
  // A TCP flow that saw FIN or RST: it ends soon after its last packet.
  bool closing = false;
};

// How many flows the tables keep, so that a flood of new flows (one datagram to each of many
// ports) costs bounded memory. 0 means no bound.
struct FlowLimits {
  size_t perTable = 0;  // flows of one table
  // Flows of all tables of the process. While they are all taken, a table holds at most its
  // share (the total over the tables that hold flows, at least kKeptWhateverTheTotal): one
  // below its share gets room from the table that holds most, one at its share from itself.
  size_t total = 0;
  // A flow that never saw a packet in the other direction ends after this many seconds.
  uint32_t unansweredUdpSeconds = 0;
  // A TCP flow that saw FIN or RST ends this many seconds after its last packet; 0: as any.
  uint32_t closingSeconds = 0;
  // A TCP flow answered but whose handshake never completed (half-open) ends this many
  // seconds after its last packet; 0: as any.
  uint32_t halfOpenSeconds = 0;
};

class FlowTable {
 public:
  // Whole seconds of a monotonic clock: idle times must not jump with the wall clock.
  using Clock = std::function<int64_t()>;
  static int64_t SteadySeconds();
  // A flow other than TCP still active this many seconds after its first answer is a stream.
  static constexpr int64_t kStreamSeconds = 2;
  // A table's share of the total is never less than this many flows.
  static constexpr size_t kKeptWhateverTheTotal = 64;

  // `guard`: the lock of the owner that keeps this table with others (a bundle's PacketFilter
  // and its two tables), so that a packet takes one lock for all of them; it guards the
  // table's state, and the owner holds it for every call that requires it. Without one, the
  // table guards itself with a lock of its own (a table used alone).
  explicit FlowTable(uint32_t timeoutSeconds, Clock clock = &FlowTable::SteadySeconds,
                     FlowLimits limits = {}, core::Mutex* guard = nullptr);
  ~FlowTable();
  FlowTable(const FlowTable&) = delete;
  FlowTable& operator=(const FlowTable&) = delete;

  // How opening a flow under the guard came out. kWantsRoom: the table is below its share of
  // a full process total; the caller lets go of the guard, calls ReclaimFor and opens again
  // with what that did.
  enum class Opening { kOpened, kRefused, kWantsRoom };
  enum class Reclaim { kNotTried, kDone, kFailed };

  bool Contains(const FlowKey& key) const ABSL_EXCLUSIVE_LOCKS_REQUIRED(guard);
  // Counts a packet in the direction that opened the flow (`tcpFlags` those of a TCP
  // packet, else 0): refreshes lastSeen, inserting the flow when it is new. A new flow in a
  // full table first makes room, as a connection tracker does: flows that are closing go
  // first, then those never answered or half-open, then answered ones that are no stream,
  // the longest idle first, up to an eighth of the table; an established flow is never put
  // out for a new one. When all tables together are full, a table below its share takes the
  // room from the table that holds most (kWantsRoom), never from its own flows; when that
  // found nothing (`reclaim` kFailed), from its own unconfirmed flows. kRefused when no room
  // could be made: the flow is not recorded and its packet should not pass.
  Opening OpenHeld(const FlowKey& key, uint32_t received, uint32_t sent, uint8_t tcpFlags,
                   Reclaim reclaim) ABSL_EXCLUSIVE_LOCKS_REQUIRED(guard);
  // OpenHeld for a present flow only: whether it was present.
  bool Refresh(const HashedFlowKey& key, uint32_t received, uint32_t sent, uint8_t tcpFlags)
      ABSL_EXCLUSIVE_LOCKS_REQUIRED(guard);
  // OpenHeld with the guard taken here, and let go of while room is taken from other tables.
  bool Open(const FlowKey& key, uint32_t received, uint32_t sent, uint8_t tcpFlags)
      ABSL_LOCKS_EXCLUDED(guard);
  // Counts a packet of a present flow in the answering direction: the flow is answered from
  // then on; lastSeen stays, so a flow ages by its opening side. Whether it was present.
  bool Answer(const HashedFlowKey& key, uint32_t received, uint32_t sent, uint8_t tcpFlags)
      ABSL_EXCLUSIVE_LOCKS_REQUIRED(guard);
  // Adds bytes to a present flow without changing its state (later fragments of a datagram
  // whose first fragment was counted). Whether it was present.
  bool AddIfPresent(const FlowKey& key, uint32_t received, uint32_t sent)
      ABSL_EXCLUSIVE_LOCKS_REQUIRED(guard);
  // Removes every flow (force) or those idle for strictly longer than the timeout, flows
  // without an answer idle for longer than the limits allow, and closed TCP flows.
  void Expire(bool force) ABSL_EXCLUSIVE_LOCKS_REQUIRED(guard);
  // pred(protocol, remotePort, localPort) → true removes the flow.
  void EraseIf(const std::function<bool(uint8_t, uint16_t, uint16_t)>& pred)
      ABSL_EXCLUSIVE_LOCKS_REQUIRED(guard);
  // fn(protocol, remotePort, localPort, bytesSent, bytesReceived) for at most `count` flows,
  // those with the most bytes first.
  void ForEachTop(size_t count,
                  const std::function<void(uint8_t, uint16_t, uint16_t, uint64_t, uint64_t)>& fn)
      const ABSL_EXCLUSIVE_LOCKS_REQUIRED(guard);
  size_t Size() const ABSL_EXCLUSIVE_LOCKS_REQUIRED(guard);
  double Timeout() const { return timeout; }
  // Flows removed to make room for new ones since the table was made.
  uint64_t Evicted() const ABSL_EXCLUSIVE_LOCKS_REQUIRED(guard);
  // For the analysis: the caller holds `held`, which is this table's guard.
  void GuardHeld(const core::Mutex& held) const ABSL_EXCLUSIVE_LOCKS_REQUIRED(held)
      ABSL_ASSERT_EXCLUSIVE_LOCK(guard) {
    static_cast<void>(held);
  }
  // Ended flows, then those an eviction picks, of the tables other than `asking` that hold
  // most: whether any went. Takes the list of tables, then one table's guard at a time; the
  // caller holds no table's guard.
  static bool ReclaimFor(const FlowTable* asking, int64_t now);
  // Flows of every table of the process.
  static size_t TotalFlows();
  // What one table may hold while the tables together hold `total`: the share of each table
  // that holds flows (counting one more when `asking` holds none yet).
  static size_t Share(size_t total, bool asking);

 private:
  // Makes room for one more flow: kOpened when there is room. kWantsRoom: the table is below
  // its share of a full total and the room should come from the table that holds most.
  Opening MakeRoom(int64_t now, Reclaim reclaim) ABSL_EXCLUSIVE_LOCKS_REQUIRED(guard);
  // Whether the table holds as many flows as it may: its own bound, or its share of a full
  // total.
  bool OverBound() const ABSL_EXCLUSIVE_LOCKS_REQUIRED(guard);
  // Puts out up to an eighth of the table among the flows not established; how many went.
  size_t Evict() ABSL_EXCLUSIVE_LOCKS_REQUIRED(guard);
  // Removes the flows that ended at `now`; how many went.
  size_t RemoveEnded(int64_t now) ABSL_EXCLUSIVE_LOCKS_REQUIRED(guard);
  // Inserts a new flow, keeping the counts of the process right.
  absl::flat_hash_map<FlowKey, FlowEntry>::iterator Insert(const FlowKey& key)
      ABSL_EXCLUSIVE_LOCKS_REQUIRED(guard);
  // Whether `entry` has run out of time at `now` (not counting the table's whole timeout).
  bool Ended(const FlowEntry& entry, int64_t now) const;
  static void Follow(FlowEntry& entry, uint8_t tcpFlags, bool opening);
  // Counts a packet of the opening direction in a present flow.
  static void CountOpening(const FlowKey& key, FlowEntry& entry, int64_t now, uint32_t received,
                           uint32_t sent, uint8_t tcpFlags);
  // Notes an answer (`answering`) or any packet of the flow at `now`.
  static void NoteActivity(const FlowKey& key, FlowEntry& entry, int64_t now, bool answering);
  static bool Established(const FlowKey& key, const FlowEntry& entry);
  // Keeps the process total right.
  template <typename P>
  void RemoveIf(const P& pred) ABSL_EXCLUSIVE_LOCKS_REQUIRED(guard);

  const double timeout;  // seconds
  const Clock clock;
  const FlowLimits limits;
  // The table's own lock, used only when no guard was given.
  core::Mutex ownGuard;
  // Taken after the list of tables (ReclaimFor), never with another table's guard held.
  core::Mutex& guard;
  absl::flat_hash_map<FlowKey, FlowEntry> flows ABSL_GUARDED_BY(guard);
  uint64_t evicted ABSL_GUARDED_BY(guard) = 0;
  int64_t lastSweep ABSL_GUARDED_BY(guard) = 0;  // when a new flow last looked for ended ones
  // flows.size(), for other tables to read without the guard.
  std::atomic<size_t> held{0};
  static std::atomic<size_t> allFlows;
  static std::atomic<size_t> tablesWithFlows;
};

}  // namespace skiffen
