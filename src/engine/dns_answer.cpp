/*
 * Extracts the addresses from a DNS answer with a bounds-checked reader. The packet-level function
 * finds the message behind the UDP header, has the message-level one walk the questions and answer
 * records, then pairs each address with its bounded lifetime. The reader's position is the only
 * state of the walk, so fields must be read in wire order.
 */
#include "engine/dns_answer.h"

#include <algorithm>
#include <cstring>

#include "engine/ip_offsets.h"

namespace skiffen {
namespace {

constexpr uint16_t kTypeA = 1;
constexpr uint16_t kTypeAAAA = 28;
constexpr uint16_t kClassIn = 1;
constexpr size_t kUdpHeader = 8;

// A DNS message read front to back; a read that would run past its end fails and leaves the
// reader spent.
class MessageReader {
 public:
  MessageReader(const uint8_t* message, size_t length) : message_(message), length_(length) {}

  // Comparing with what is left, after checking the position, keeps the subtraction from wrapping.
  // On a spent reader even a count of 0 fails.
  bool Has(size_t count) const { return at_ <= length_ && count <= length_ - at_; }
  const uint8_t* Here() const { return message_ + at_; }
  bool Skip(size_t count) {
    if (!Has(count)) return Spend();
    at_ += count;
    return true;
  }
  bool Read16(uint16_t& value) {
    if (!Has(2)) return Spend();
    // Network byte order: bytes 0x01 0x2C give 300.
    value = static_cast<uint16_t>(message_[at_] << 8 | message_[at_ + 1]);
    at_ += 2;
    return true;
  }
  bool Read32(uint32_t& value) {
    uint16_t high = 0;
    uint16_t low = 0;
    if (!Read16(high) || !Read16(low)) return false;
    value = static_cast<uint32_t>(high) << 16 | low;
    return true;
  }
  // Past a name: its labels up to the empty one, or up to a pointer, which ends it. A name is
  // at most 255 bytes of labels.
  bool SkipName() {
    // 127 one-byte labels and the empty one fill 255 bytes (127 * 2 + 1), so 128 rounds suffice
    // for the longest name.
    for (int labels = 0; labels < 128 && Has(1); ++labels) {
      const uint8_t size = message_[at_];
      if (size == 0) return Skip(1);
      // The pointer is stepped over, not followed, so pointers that form a loop cannot trap the
      // reader.
      if ((size & 0xC0) == 0xC0) return Skip(2);
      if ((size & 0xC0) != 0) return Spend();
      if (!Skip(1u + size)) return false;
    }
    return Spend();
  }

 private:
  bool Spend() {
    at_ = length_ + 1;
    return false;
  }

  const uint8_t* message_;
  size_t length_;
  size_t at_ = 0;
};

}  // namespace

bool ReadAnswerAddresses(const uint8_t* message, size_t length,
                         std::vector<std::vector<uint8_t>>& out, std::vector<uint32_t>* ttls) {
  if (length < 12 || (message[2] & 0x80) == 0) return false;  // not an answer
  MessageReader reader(message, length);
  uint16_t questions = 0;
  uint16_t answers = 0;
  // These four calls cannot fail, as the 12 bytes they cover were checked above.
  reader.Skip(4);
  reader.Read16(questions);
  reader.Read16(answers);
  reader.Skip(4);
  for (unsigned i = 0; i < questions; ++i) {
    if (!reader.SkipName() || !reader.Skip(4)) return false;  // type and class
  }
  for (unsigned i = 0; i < answers; ++i) {
    uint16_t type = 0;
    uint16_t klass = 0;
    uint32_t ttl = 0;
    uint16_t size = 0;
    if (!reader.SkipName() || !reader.Read16(type) || !reader.Read16(klass) ||
        !reader.Read32(ttl) || !reader.Read16(size) || !reader.Has(size)) {
      return false;
    }
    // Other records, such as a CNAME ahead of the addresses, are stepped over by their size.
    if (klass == kClassIn && ((type == kTypeA && size == 4) || (type == kTypeAAAA && size == 16))) {
      out.emplace_back(reader.Here(), reader.Here() + size);
      if (ttls != nullptr) ttls->push_back(ttl);
    }
    reader.Skip(size);
  }
  return true;
}

std::vector<AnsweredAddress> ReadUdpAnswerAddresses(const PacketFlow& flow, const uint8_t* packet,
                                                    size_t length) {
  std::vector<AnsweredAddress> answered;
  if (!flow.valid || flow.key.protocol != kProtoUdp || !flow.portsRead) return answered;
  const size_t message = static_cast<size_t>(flow.transportOffset) + kUdpHeader;
  // An empty message passes here and is turned down by the 12-byte check in ReadAnswerAddresses.
  if (length < message) return answered;
  std::vector<std::vector<uint8_t>> addresses;
  std::vector<uint32_t> ttls;
  // The result is ignored on purpose: when the message breaks off in its third record, the
  // addresses of the first two still count.
  ReadAnswerAddresses(packet + message, length - message, addresses, &ttls);
  answered.reserve(addresses.size());
  for (size_t i = 0; i < addresses.size(); ++i) {
    AnsweredAddress address;
    address.size = static_cast<uint8_t>(addresses[i].size());
    // Fits the 16-byte array, since only sizes 4 and 16 are collected.
    std::memcpy(address.bytes.data(), addresses[i].data(), addresses[i].size());
    // A TTL of 5 becomes 60, 300 stays, and 604800 becomes 86400.
    address.seconds = std::clamp<int64_t>(ttls[i], kMinAnswerSeconds, kMaxAnswerSeconds);
    answered.push_back(address);
  }
  return answered;
}

}  // namespace skiffen
