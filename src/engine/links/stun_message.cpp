/*
 * Builds and parses STUN messages in wire format inside one buffer of fixed size. Init writes the
 * header, then each append adds one attribute and raises the length field, which is the sole
 * record of where the message ends, for writing and reading alike. The Find functions walk the
 * attributes from the front on every call, and Validate checks that the attributes of a message
 * fill it exactly. The integrity attribute is a keyed hash over the bytes before it, so it depends
 * on the order of the appends.
 */
#include "engine/links/stun_message.h"

#include <arpa/inet.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <stun/stunmessage.h>

#include <algorithm>
#include <cstring>

namespace skiffen {

namespace {

constexpr size_t kAttributeHeader = 4;

// Rounds up to a multiple of 4, the alignment of attributes: 5 gives 8, and 8 stays 8.
size_t Padded(size_t length) { return (length + 3) & ~size_t{3}; }

uint16_t Read16(const uint8_t* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }

void Write16(uint8_t* p, uint16_t value) {
  p[0] = static_cast<uint8_t>(value >> 8);
  p[1] = static_cast<uint8_t>(value);
}

std::string Strip(const std::string& text) {
  size_t begin = 0;
  while (begin < text.size() && text[begin] == '"') ++begin;
  size_t end = text.size();
  while (end > begin && (text[end - 1] == '"' || text[end - 1] == '\0')) --end;
  return text.substr(begin, end - begin);
}

}  // namespace

std::string stun::ErrorText(int code) {
  // libnice keeps the table of reason phrases; it answers "Unknown error" for the others.
  return stun_strerror(static_cast<StunError>(code));
}

StunMessage::StunMessage() : buffer_(stun::kMaxMessageSize, 0) {}

void StunMessage::Init(stun::Class messageClass, uint16_t method, const TransactionId& id) {
  const auto c = static_cast<uint16_t>(messageClass);
  // The two class bits sit at bits 4 and 8 of the type, with the method bits spread around them.
  // Method 1 with class 2 gives 0x0001 | 0x0100 = 0x0101, which GetMethod and GetClass split again
  // into 1 and 2.
  const uint16_t type =
      static_cast<uint16_t>((method & 0x000F) | ((method & 0x0070) << 1) |
                            ((method & 0x0F80) << 2) | ((c & 1) << 4) | ((c & 2) << 7));
  Write16(buffer_.data(), type);
  SetLengthField(0);
  std::memcpy(buffer_.data() + 4, id.data(), id.size());
  const uint32_t cookie = htonl(stun::kMagicCookie);
  // The cookie goes in last, as it replaces the first four bytes of the id just copied.
  std::memcpy(buffer_.data() + 4, &cookie, sizeof(cookie));
}

void StunMessage::SetLengthField(size_t bodyLength) {
  Write16(buffer_.data() + 2, static_cast<uint16_t>(bodyLength));
}

uint16_t StunMessage::LengthField() const { return Read16(buffer_.data() + 2); }

size_t StunMessage::Length() const { return stun::kHeaderSize + LengthField(); }

int StunMessage::GetClass() const {
  const uint16_t type = Read16(buffer_.data());
  return ((type >> 4) & 1) | ((type >> 7) & 2);
}

uint16_t StunMessage::GetMethod() const {
  const uint16_t type = Read16(buffer_.data());
  return static_cast<uint16_t>((type & 0x000F) | ((type >> 1) & 0x0070) | ((type >> 2) & 0x0F80));
}

bool StunMessage::Append(uint16_t type, const void* value, size_t length) {
  const size_t offset = Length();
  const size_t end = offset + kAttributeHeader + Padded(length);
  // Everything is checked before the first write, so a refused attribute leaves the message as it
  // was.
  if (length > 0xFFFF || end > buffer_.size() || end - stun::kHeaderSize > 0xFFFF) return false;
  uint8_t* p = buffer_.data() + offset;
  Write16(p, type);
  // The attribute records the unpadded length while the message length counts the padding: a
  // 5-byte value has length 5 but adds 4 + 8 = 12 bytes, the last 3 of them zero.
  Write16(p + 2, static_cast<uint16_t>(length));
  if (length > 0) std::memcpy(p + kAttributeHeader, value, length);
  std::memset(p + kAttributeHeader + length, 0, Padded(length) - length);
  SetLengthField(end - stun::kHeaderSize);
  return true;
}

bool StunMessage::Append32(uint16_t type, uint32_t value) {
  const uint32_t wire = htonl(value);
  return Append(type, &wire, sizeof(wire));
}

bool StunMessage::AppendString(uint16_t type, const std::string& value) {
  return Append(type, value.data(), value.size());
}

bool StunMessage::AppendXorAddress(uint16_t type, const sockaddr_storage& address) {
  uint8_t value[20] = {0};
  const uint16_t cookieHigh = static_cast<uint16_t>(stun::kMagicCookie >> 16);
  if (address.ss_family == AF_INET) {
    const auto& in = reinterpret_cast<const sockaddr_in&>(address);
    value[1] = 0x01;
    Write16(value + 2, ntohs(in.sin_port) ^ cookieHigh);
    const uint32_t addr = ntohl(in.sin_addr.s_addr) ^ stun::kMagicCookie;
    const uint32_t wire = htonl(addr);
    std::memcpy(value + 4, &wire, 4);
    return Append(type, value, 8);
  }
  // The IPv6 mask is read from this message's own header, so Init must have set the transaction id
  // before.
  if (address.ss_family == AF_INET6) {
    const auto& in6 = reinterpret_cast<const sockaddr_in6&>(address);
    value[1] = 0x02;
    Write16(value + 2, ntohs(in6.sin6_port) ^ cookieHigh);
    // The mask is the cookie followed by the transaction id: header bytes 4 to 19.
    for (size_t i = 0; i < 16; ++i) value[4 + i] = in6.sin6_addr.s6_addr[i] ^ buffer_[4 + i];
    return Append(type, value, 20);
  }
  return false;
}

bool StunMessage::AppendMessageIntegrity(const uint8_t* key, size_t keyLength) {
  // The placeholder is appended first so that the length field already counts this attribute,
  // while the hash covers only the bytes before it. With a 12-byte body, offset is 32, the 24-byte
  // attribute raises the length field to 36, and the hash covers 32 bytes. Attributes other than
  // Fingerprint have to be appended earlier, as FindOffset passes over those that follow.
  const size_t offset = Length();
  uint8_t placeholder[stun::kIntegritySize] = {0};
  if (!Append(stun::MessageIntegrity, placeholder, sizeof(placeholder))) return false;
  ComputeMessageIntegrity(buffer_.data(), offset, LengthField(),
                          buffer_.data() + offset + kAttributeHeader, key, keyLength);
  return true;
}

size_t StunMessage::FindOffset(uint16_t type) const {
  const size_t end = std::min(Length(), buffer_.size());
  size_t offset = stun::kHeaderSize;
  bool afterIntegrity = false;
  while (offset + kAttributeHeader <= end) {
    const uint16_t attrType = Read16(buffer_.data() + offset);
    const uint16_t attrLength = Read16(buffer_.data() + offset + 2);
    // An attribute that runs past the end stops the search. 0 can stand for not found because
    // attributes start after the header.
    if (offset + kAttributeHeader + attrLength > end) return 0;
    // The hash does not cover what follows MessageIntegrity, so only Fingerprint is accepted
    // there. The flag is set after this test, which lets MessageIntegrity itself be found.
    if (attrType == type && (!afterIntegrity || type == stun::Fingerprint)) return offset;
    if (attrType == stun::MessageIntegrity) afterIntegrity = true;
    offset += kAttributeHeader + Padded(attrLength);
  }
  return 0;
}

const uint8_t* StunMessage::Find(uint16_t type, uint16_t* length) const {
  const size_t offset = FindOffset(type);
  if (offset == 0) return nullptr;
  if (length != nullptr) *length = Read16(buffer_.data() + offset + 2);
  // This points into buffer_, so the value holds only until the message is next changed.
  return buffer_.data() + offset + kAttributeHeader;
}

stun::FindResult StunMessage::Find32(uint16_t type, uint32_t* value) const {
  uint16_t length = 0;
  const uint8_t* p = Find(type, &length);
  if (p == nullptr) return stun::NotFound;
  if (length != 4) return stun::Invalid;
  uint32_t wire;
  std::memcpy(&wire, p, sizeof(wire));
  *value = ntohl(wire);
  return stun::Success;
}

stun::FindResult StunMessage::FindXorAddress(uint16_t type, sockaddr_storage* address) const {
  uint16_t length = 0;
  const uint8_t* p = Find(type, &length);
  if (p == nullptr) return stun::NotFound;
  // Family and port take the first four bytes, so these must be present before either is read; the
  // exact length is checked per family below.
  if (length < 4) return stun::Invalid;
  const uint16_t port = Read16(p + 2) ^ static_cast<uint16_t>(stun::kMagicCookie >> 16);
  *address = sockaddr_storage{};
  if (p[1] == 0x01) {
    if (length != 8) return stun::Invalid;
    auto* in = reinterpret_cast<sockaddr_in*>(address);
    in->sin_family = AF_INET;
    in->sin_port = htons(port);
    uint32_t wire;
    std::memcpy(&wire, p + 4, 4);
    in->sin_addr.s_addr = htonl(ntohl(wire) ^ stun::kMagicCookie);
    return stun::Success;
  }
  if (p[1] == 0x02) {
    if (length != 20) return stun::Invalid;
    auto* in6 = reinterpret_cast<sockaddr_in6*>(address);
    in6->sin6_family = AF_INET6;
    in6->sin6_port = htons(port);
    for (size_t i = 0; i < 16; ++i) in6->sin6_addr.s6_addr[i] = p[4 + i] ^ buffer_[4 + i];
    return stun::Success;
  }
  return stun::UnsupportedAddress;
}

stun::FindResult StunMessage::FindError(int* code) const {
  uint16_t length = 0;
  const uint8_t* p = Find(stun::ErrorCode, &length);
  if (p == nullptr) return stun::NotFound;
  if (length < 4) return stun::Invalid;
  // The hundreds digit is in the low three bits of the third byte and the rest in the fourth: 4
  // and 38 give 438.
  const int errorClass = p[2] & 0x07;
  const int number = p[3];
  if (errorClass < 3 || errorClass > 6 || number > 99) return stun::Invalid;
  *code = errorClass * 100 + number;
  return stun::Success;
}

// Reads only the first four bytes, so the length can be judged before the body is there.
bool StunMessage::ValidateHeader(const uint8_t* header, std::string* why) {
  const uint16_t type = Read16(header);
  const size_t length = Read16(header + 2);
  if ((type & 0xC000) != 0) {
    *why = "not a STUN message (type " + std::to_string(type) + ")";
    return false;
  }
  if (length % 4 != 0) {
    *why = "length " + std::to_string(length) + " is not a multiple of 4";
    return false;
  }
  if (stun::kHeaderSize + length > stun::kMaxMessageSize) {
    *why = "length " + std::to_string(length) + " does not fit the buffer";
    return false;
  }
  return true;
}

bool StunMessage::Validate(std::string* why) const {
  if (!ValidateHeader(buffer_.data(), why)) return false;
  // ValidateHeader has bounded the length by the buffer size, so the reads below stay inside
  // buffer_. Each step moves on by at least 4 bytes, so even attributes of length 0 cannot hold up
  // the walk.
  const size_t end = Length();
  size_t offset = stun::kHeaderSize;
  while (offset < end) {
    if (offset + kAttributeHeader > end) {
      *why = "attribute header at offset " + std::to_string(offset) + " cut off";
      return false;
    }
    const size_t attrLength = Read16(buffer_.data() + offset + 2);
    const size_t next = offset + kAttributeHeader + Padded(attrLength);
    if (next > end) {
      *why = "attribute " + std::to_string(Read16(buffer_.data() + offset)) + " of length " +
             std::to_string(attrLength) + " runs past the message end " + std::to_string(end);
      return false;
    }
    offset = next;
  }
  return true;
}

void ComputeMessageIntegrity(const uint8_t* message, size_t coverLength, uint16_t lengthField,
                             uint8_t result[stun::kIntegritySize], const uint8_t* key,
                             size_t keyLength) {
  // The covered bytes with the length field replaced, in one piece for the one-shot HMAC.
  std::vector<uint8_t> covered(message, message + std::max<size_t>(coverLength, 4));
  // The length field is replaced in the copy, so the caller's message is not altered. At least
  // four bytes are copied because the field occupies bytes 2 and 3; message must hold that many
  // even when coverLength is smaller.
  Write16(covered.data() + 2, lengthField);
  unsigned int outLength = 0;
  const bool ok = HMAC(EVP_sha1(), key, static_cast<int>(keyLength), covered.data(), covered.size(),
                       result, &outLength) != nullptr;
  if (!ok || outLength != stun::kIntegritySize) std::memset(result, 0, stun::kIntegritySize);
}

void ComputeMessageIntegrity(const uint8_t* message, size_t coverLength, uint16_t lengthField,
                             uint8_t result[stun::kIntegritySize], const LongTermKey& key) {
  ComputeMessageIntegrity(message, coverLength, lengthField, result, key.data(), key.size());
}

LongTermKey ComputeLongTermKey(const std::string& user, const std::string& realm,
                               const std::string& password) {
  // Quotes are stripped first, so a realm gives the same key whether or not it was passed with its
  // quotation marks. The hashed text has the form user:realm:password.
  const std::string text = Strip(user) + ":" + Strip(realm) + ":" + Strip(password);
  LongTermKey key{};
  unsigned int length = 0;
  EVP_Digest(text.data(), text.size(), key.data(), &length, EVP_md5(), nullptr);
  return key;
}

}  // namespace skiffen
