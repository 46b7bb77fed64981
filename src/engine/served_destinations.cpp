#include "engine/served_destinations.h"

#include <arpa/inet.h>

#include <algorithm>
#include <chrono>
#include <cstring>

#include "engine/byte_order.h"
#include "engine/engine_log.h"
#include "engine/ip_offsets.h"

namespace skiffen {
namespace {

constexpr uint16_t kServedResolverPort = 53;
constexpr uint16_t kServedTypeA = 1;
constexpr uint16_t kServedTypeAAAA = 28;
constexpr uint16_t kServedClassIn = 1;

int64_t ServedClockSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// The offset just past the name at `at`, or 0 when it runs past the message.
size_t SkipAnswerName(const uint8_t* message, size_t length, size_t at) {
  // A name is at most 255 bytes of labels; a pointer ends it.
  for (int labels = 0; at < length && labels < 128; ++labels) {
    const uint8_t size = message[at];
    if (size == 0) return at + 1;
    if ((size & 0xC0) == 0xC0) return at + 2 <= length ? at + 2 : 0;
    if ((size & 0xC0) != 0) return 0;
    at += 1 + size;
  }
  return 0;
}

}  // namespace

bool ReadAnswerAddresses(const uint8_t* message, size_t length,
                         std::vector<std::vector<uint8_t>>& out) {
  if (length < 12 || (message[2] & 0x80) == 0) return false;  // not an answer
  const auto questions = static_cast<unsigned>(ReadBigEndian(message + 4, 2));
  const auto answers = static_cast<unsigned>(ReadBigEndian(message + 6, 2));
  size_t at = 12;
  for (unsigned i = 0; i < questions; ++i) {
    at = SkipAnswerName(message, length, at);
    if (at == 0 || at + 4 > length) return false;
    at += 4;
  }
  for (unsigned i = 0; i < answers; ++i) {
    at = SkipAnswerName(message, length, at);
    if (at == 0 || at + 10 > length) return false;
    const auto type = static_cast<uint16_t>(ReadBigEndian(message + at, 2));
    const auto klass = static_cast<uint16_t>(ReadBigEndian(message + at + 2, 2));
    const auto size = static_cast<size_t>(ReadBigEndian(message + at + 8, 2));
    at += 10;
    if (at + size > length) return false;
    if (klass == kServedClassIn &&
        ((type == kServedTypeA && size == 4) || (type == kServedTypeAAAA && size == 16))) {
      out.emplace_back(message + at, message + at + size);
    }
    at += size;
  }
  return true;
}

void ServedDestinations::SetOwn(const std::string& ip4, const std::string& ip6) {
  in_addr address4{};
  std::array<uint8_t, 16> address6{};
  const bool has4 = !ip4.empty() && inet_pton(AF_INET, ip4.c_str(), &address4) == 1;
  const bool has6 = !ip6.empty() && inet_pton(AF_INET6, ip6.c_str(), address6.data()) == 1;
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
    range.mask = prefix == 0 ? 0 : 0xFFFFFFFFu << ((32 - prefix) % 32);
    range.network = ntohl(address.s_addr) & range.mask;
    fresh.push_back(range);
  }
  std::lock_guard<std::mutex> lock(mutex_);
  hasRanges_ = !fresh.empty();
  ranges_ = std::move(fresh);
}

ServedDestinations::Key ServedDestinations::MakeKey(const uint8_t* client, const uint8_t* served,
                                                    size_t size) {
  Key key{};
  std::memcpy(key.data(), client, size);
  std::memcpy(key.data() + 16, served, size);
  key[32] = static_cast<uint8_t>(size);
  return key;
}

void ServedDestinations::Remember(const Key& key, int64_t now) {
  if (answered_.size() >= kMaxAnswered && !answered_.contains(key)) {
    // Full: the older half goes, so that the newest answers (the ones clients use now) stay.
    std::vector<int64_t> times;
    times.reserve(answered_.size());
    for (const auto& entry : answered_) times.push_back(entry.second);
    auto middle = times.begin() + static_cast<std::ptrdiff_t>(times.size() / 2);
    std::nth_element(times.begin(), middle, times.end());
    const int64_t cut = *middle;
    for (auto it = answered_.begin(); it != answered_.end();) {
      if (it->second <= cut) {
        answered_.erase(it++);
      } else {
        ++it;
      }
    }
  }
  answered_[key] = now;
}

void ServedDestinations::NoteResolverAnswer(const uint8_t* packet, size_t length) {
  if (!gateway_ || length < 20) return;
  const bool v6 = IpVersion(packet) == 6;
  size_t header = 0;
  if (v6) {
    if (length < 48 || packet[6] != kProtoUdp) return;
    header = 40;
  } else {
    header = static_cast<size_t>(packet[0] & 0x0F) * 4;
    // Only a whole datagram or its first piece holds the start of the message.
    const bool laterPiece = (ReadBigEndian(packet + 6, 2) & 0x1FFF) != 0;
    if (packet[9] != kProtoUdp || header < 20 || length < header + 8 || laterPiece) return;
  }
  if (ReadBigEndian(packet + header, 2) != kServedResolverPort) return;
  const size_t size = v6 ? 16 : 4;
  const uint8_t* source = packet + (v6 ? 8 : 12);
  const uint8_t* client = packet + (v6 ? 24 : 16);
  if (!IsOwn(source, v6)) return;
  std::vector<std::vector<uint8_t>> addresses;
  ReadAnswerAddresses(packet + header + 8, length - header - 8, addresses);
  if (addresses.empty()) return;
  const int64_t now = ServedClockSeconds();
  std::lock_guard<std::mutex> lock(mutex_);
  for (const auto& address : addresses) {
    // A client of one family may be given addresses of the other only through a mapping
    // elsewhere; the pair is kept for the client's own family.
    if (address.size() != size) continue;
    Remember(MakeKey(client, address.data(), size), now);
  }
}

bool ServedDestinations::Accepts(const uint8_t* packet, size_t length) {
  const unsigned version = IpVersion(packet);
  if ((version == 4 && length < 20) || (version == 6 && length < 40)) return false;
  if (version != 4 && version != 6) return false;
  if (IsOwn(packet + (version == 4 ? 16 : 24), version == 6)) return true;
  if (!hasRanges_ && !gateway_) return false;
  std::lock_guard<std::mutex> lock(mutex_);
  if (version == 4) {
    uint32_t destination;
    std::memcpy(&destination, packet + 16, 4);
    const uint32_t host = ntohl(destination);
    for (const auto& range : ranges_) {
      if ((host & range.mask) == range.network) return true;
    }
  }
  if (!gateway_ || answered_.empty()) return false;
  const size_t size = version == 4 ? 4 : 16;
  auto it = answered_.find(
      MakeKey(packet + (version == 4 ? 12 : 8), packet + (version == 4 ? 16 : 24), size));
  if (it == answered_.end()) return false;
  it->second = ServedClockSeconds();  // in use: kept when the table is thinned out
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
  if (LogOccurrence(drops)) {
    SKIFFEN_LOG(spdlog::level::warn,
                "Dropped packet from link {} to a destination this device does not serve ({} so "
                "far)",
                linkId, drops);
  }
  return false;
}

size_t ServedDestinations::AnsweredCount() {
  std::lock_guard<std::mutex> lock(mutex_);
  return answered_.size();
}

}  // namespace skiffen
