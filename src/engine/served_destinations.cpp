/*
 * Decides, for packets that arrive from a peer, whether their destination may be delivered: an own
 * address, an address in a served IPv4 range, or one that a resolver answer opened for that very
 * client. NoteResolverAnswer stores (client, address) pairs, and Accepts looks them up with the
 * packet's source as the client and renews those it finds. Pairs and per-client counts change
 * together under one mutex, while own addresses and the gateway flag are read without it. Expired
 * pairs are not swept by a timer: they go when a lookup or a search for room meets them.
 */
#include "engine/served_destinations.h"

#include <arpa/inet.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstring>

#include "engine/engine_log.h"
#include "engine/ip_offsets.h"

namespace skiffen {
namespace {

// The steady clock does not jump when the wall clock is set, so expiry times stay comparable.
int64_t ServedClockSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace

ServedDestinations::ServedDestinations() : ServedDestinations(&ServedClockSeconds) {}

ServedDestinations::ServedDestinations(Clock clock) : clock_(clock) {}

void ServedDestinations::SetOwn(const std::string& ip4, const std::string& ip6) {
  in_addr address4{};
  std::array<uint8_t, 16> address6{};
  const bool has4 = !ip4.empty() && inet_pton(AF_INET, ip4.c_str(), &address4) == 1;
  const bool has6 = !ip6.empty() && inet_pton(AF_INET6, ip6.c_str(), address6.data()) == 1;
  // 0 stands for no IPv4 address, so an empty or unparsable text makes IsOwn refuse every IPv4
  // address.
  own4_ = has4 ? address4.s_addr : 0;
  hasOwn6_ = false;
  own6_ = address6;
  hasOwn6_ = has6;
}

void ServedDestinations::SetRanges(const std::vector<RouteDescriptor>& ranges) {
  std::vector<Range> fresh;
  for (const auto& route : ranges) {
    in_addr address{};
    if (!route.ipv4 || inet_pton(AF_INET, route.vip.c_str(), &address) != 1) continue;
    const uint32_t prefix = std::min<uint32_t>(route.prefixLen, 32);
    Range range;
    // Prefix 20 shifts by 12 and gives 0xFFFFF000; 32 shifts by 0 and keeps all bits. Prefix 0 is
    // handled apart, because shifting a 32-bit value by 32 is undefined.
    range.mask = prefix == 0 ? 0 : 0xFFFFFFFFu << ((32 - prefix) % 32);
    range.network = ntohl(address.s_addr) & range.mask;
    fresh.push_back(range);
  }
  core::MutexLock lock(mutex_);
  hasRanges_ = !fresh.empty();
  ranges_ = std::move(fresh);
}

ServedDestinations::Key ServedDestinations::MakeKey(const uint8_t* client, const uint8_t* served,
                                                    size_t size) {
  // Zero-filled because the whole array is hashed and compared: an IPv4 pair leaves bytes 4 to 15
  // and 20 to 31 unwritten. The size in the last byte keeps an IPv4 pair distinct from an IPv6
  // pair with the same bytes.
  Key key{};
  std::memcpy(key.data(), client, size);
  std::memcpy(key.data() + 16, served, size);
  key[32] = static_cast<uint8_t>(size);
  return key;
}

ServedDestinations::ClientKey ServedDestinations::ClientOf(const Key& key) {
  ClientKey client{};
  std::memcpy(client.data(), key.data(), 16);
  client[16] = key[32];
  return client;
}

bool ServedDestinations::InServedRange(uint32_t hostOrder) const {
  for (const auto& range : ranges_) {
    if ((hostOrder & range.mask) == range.network) return true;
  }
  return false;
}

// Pairs must leave answered_ through here, or the client's count would drift from what it holds.
// The count is settled first, as the key is read through the iterator, and a client with no pairs
// left loses its entry.
void ServedDestinations::Erase(absl::flat_hash_map<Key, Pair>::iterator it) {
  auto client = perClient_.find(ClientOf(it->first));
  if (client != perClient_.end() && --client->second == 0) perClient_.erase(client);
  answered_.erase(it);
}

bool ServedDestinations::MakeRoom(const ClientKey& client, int64_t now) {
  // Several go at once, so that a client asking for one name after another does not scan the
  // table at every answer.
  constexpr size_t kThinning = 8;
  const auto holds = perClient_.find(client);
  // Decided before the scan, because erasing expired pairs can lower the count or remove the
  // client's entry; `holds` is not used after that, and the count is looked up again.
  const bool ownShare = holds != perClient_.end() && holds->second >= kMaxPerClient;
  // A table found full of pairs in use stays so until the first of them expires or is idle
  // long enough: until then a scan would find nothing.
  if (!ownShare && now < noRoomUntil_) return false;
  std::vector<std::pair<int64_t, Key>> candidates;
  int64_t firstFree = INT64_MAX;
  for (auto it = answered_.begin(); it != answered_.end();) {
    // Stepped on before the erase, which invalidates only the iterator of the erased pair.
    auto current = it++;
    if (current->second.expires <= now) {
      Erase(current);
      continue;
    }
    const int64_t idleAt = current->second.lastUse + kInUseSeconds;
    firstFree = std::min({firstFree, current->second.expires, idleAt});
    // A client at its share competes only with itself, so even its pairs in use may go. Otherwise
    // any client's pair qualifies once idle for kInUseSeconds: last used at 1000, it can go from
    // 1300.
    if (ownShare ? ClientOf(current->first) == client : idleAt <= now) {
      candidates.emplace_back(current->second.lastUse, current->first);
    }
  }
  const size_t limit = ownShare ? kMaxPerClient : kMaxAnswered;
  const auto stillHolds = perClient_.find(client);
  const size_t held =
      ownShare ? (stillHolds == perClient_.end() ? 0 : stillHolds->second) : answered_.size();
  if (held < limit) return true;  // expired pairs made the room
  if (candidates.empty()) {
    noRoomUntil_ = firstFree;
    return false;
  }
  // The least recently used go: an eighth of the share or of the table.
  const size_t go = std::min(candidates.size(), std::max<size_t>(1, limit / kThinning));
  // Only a partition is needed: the `go` oldest end up in front, in no particular order, without
  // sorting all candidates.
  std::nth_element(candidates.begin(), candidates.begin() + static_cast<std::ptrdiff_t>(go - 1),
                   candidates.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  for (size_t i = 0; i < go; ++i) {
    auto it = answered_.find(candidates[i].second);
    if (it != answered_.end()) Erase(it);
  }
  return true;
}

// Refreshing a known pair needs no room, so it succeeds even when the table is full. Only a new
// pair is checked against both limits.
bool ServedDestinations::Remember(const Key& key, int64_t now, int64_t expires) {
  auto found = answered_.find(key);
  if (found != answered_.end()) {
    // Answered again: it lasts for the newer TTL, or longer when it was given longer.
    found->second.expires = std::max(found->second.expires, expires);
    found->second.lastUse = now;
    return true;
  }
  const ClientKey client = ClientOf(key);
  const auto holds = perClient_.find(client);
  if ((holds != perClient_.end() && holds->second >= kMaxPerClient) ||
      answered_.size() >= kMaxAnswered) {
    if (!MakeRoom(client, now)) return false;
  }
  answered_.emplace(key, Pair{expires, now});
  ++perClient_[client];
  return true;
}

void ServedDestinations::NoteResolverAnswer(const PacketFlow& flow,
                                            const std::vector<AnsweredAddress>& addresses) {
  // From the resolver's port: the flow's local port is the packet's source port.
  if (addresses.empty() || !gateway_ || !flow.valid || flow.key.protocol != kProtoUdp ||
      !flow.portsRead || flow.key.localPort != kDnsServerPort) {
    return;
  }
  const bool v6 = flow.version == 6;
  const size_t size = v6 ? 16 : 4;
  // IPv4 addresses are taken as raw bytes, since IsOwn and the keys built in Accepts compare bytes
  // in packet order.
  const auto* source =
      v6 ? flow.key.localIpv6.data() : reinterpret_cast<const uint8_t*>(&flow.key.localIpv4);
  const auto* client =
      v6 ? flow.key.remoteIpv6.data() : reinterpret_cast<const uint8_t*>(&flow.key.remoteIpv4);
  if (!IsOwn(source, v6)) return;
  const int64_t now = clock_();
  size_t notKept = 0;
  {
    core::MutexLock lock(mutex_);
    for (const AnsweredAddress& address : addresses) {
      // A client of one family may be given addresses of the other only through a mapping
      // elsewhere; the pair is kept for the client's own family.
      if (address.size != size) continue;
      if (!v6) {
        uint32_t served;
        std::memcpy(&served, address.bytes.data(), 4);
        if (InServedRange(ntohl(served))) continue;  // open to every peer already
      }
      if (!Remember(MakeKey(client, address.bytes.data(), size), now, now + address.seconds)) {
        ++notKept;
      }
    }
  }
  // Logging happens after the lock is released, so packets being checked do not wait for it.
  if (notKept == 0) return;
  const uint64_t total = notKept_ += notKept;
  if (const auto held = logThrottle_.pass("full")) {
    SKIFFEN_LOG(spdlog::level::warn, "skiffen::ServedDestinations::NoteResolverAnswer",
                "Resolver answer addresses not opened to their client: {} pairs in use fill the "
                "table ({} addresses so far, {} such lines held back)",
                kMaxAnswered, total, *held);
  }
}

bool ServedDestinations::Accepts(const uint8_t* packet, size_t length) {
  const unsigned version = IpVersion(packet);
  if ((version == 4 && length < 20) || (version == 6 && length < 40)) return false;
  if (version != 4 && version != 6) return false;
  if (IsOwn(packet + (version == 4 ? 16 : 24), version == 6)) return true;
  // With no ranges and no gateway role only own addresses can match, so the packet is refused
  // without taking the lock.
  if (!hasRanges_ && !gateway_) return false;
  core::MutexLock lock(mutex_);
  if (version == 4) {
    uint32_t destination;
    std::memcpy(&destination, packet + 16, 4);
    if (InServedRange(ntohl(destination))) return true;
  }
  if (!gateway_ || answered_.empty()) return false;
  const size_t size = version == 4 ? 4 : 16;
  // The packet's source is the client and its destination the served address, at offsets 12 and 16
  // in IPv4, 8 and 24 in IPv6. The order must match that in NoteResolverAnswer.
  auto it = answered_.find(
      MakeKey(packet + (version == 4 ? 12 : 8), packet + (version == 4 ? 16 : 24), size));
  if (it == answered_.end()) return false;
  const int64_t now = clock_();
  if (it->second.expires <= now) {
    Erase(it);
    return false;
  }
  // In use: kept while the client uses it, whatever the answer's TTL said.
  it->second.lastUse = now;
  // Use extends the expiry but never shortens it: a pair due to expire at 1060 and used at 1050
  // now lasts until 1350, while one due at 5000 keeps that time.
  it->second.expires = std::max(it->second.expires, now + kInUseSeconds);
  return true;
}

bool ServedDestinations::IsOwn(const uint8_t* address, bool v6) const {
  if (v6) return hasOwn6_.load() && std::memcmp(address, own6_.data(), 16) == 0;
  const uint32_t own = own4_.load();
  return own != 0 && std::memcmp(address, &own, 4) == 0;
}

bool ServedDestinations::Admit(const uint8_t* packet, size_t length, const std::string& linkId) {
  if (Accepts(packet, length)) return true;
  const uint64_t drops = ++drops_;
  // The count says how many went unlogged between two lines.
  if (logThrottle_.pass("refused")) {
    SKIFFEN_LOG(spdlog::level::warn, "skiffen::ServedDestinations::Admit",
                "Dropped packet from link {} to a destination this device does not serve ({} so "
                "far)",
                linkId, drops);
  }
  return false;
}

// Expired pairs that nothing has removed yet are still counted.
size_t ServedDestinations::AnsweredCount() {
  core::MutexLock lock(mutex_);
  return answered_.size();
}

}  // namespace skiffen
