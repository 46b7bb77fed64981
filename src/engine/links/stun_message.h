// skiffen::StunMessage: one STUN message (RFC 5389 layout, TURN and TURN-TCP methods and
// attributes) in its own buffer, built attribute by attribute or received whole and checked
// before any attribute is read; plus the MESSAGE-INTEGRITY and long-term key computations.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace skiffen {

namespace stun {

constexpr size_t kHeaderSize = 20;
// The largest message whose length field is a multiple of 4.
constexpr size_t kMaxMessageSize = 65552;
constexpr uint32_t kMagicCookie = 0x2112A442;
constexpr size_t kTransactionIdSize = 12;
constexpr size_t kIntegritySize = 20;
constexpr size_t kLongTermKeySize = 16;

enum Class : int { Request = 0, Indication = 1, SuccessResponse = 2, ErrorResponse = 3 };

enum Method : uint16_t {
  Binding = 0x001,
  Allocate = 0x003,
  Refresh = 0x004,
  CreatePermission = 0x008,
  Connect = 0x00A,
  ConnectionBind = 0x00B,
  ConnectionAttempt = 0x00C,
};

enum Attribute : uint16_t {
  Username = 0x0006,
  MessageIntegrity = 0x0008,
  ErrorCode = 0x0009,
  Lifetime = 0x000D,
  XorPeerAddress = 0x0012,
  Realm = 0x0014,
  Nonce = 0x0015,
  XorRelayedAddress = 0x0016,
  RequestedTransport = 0x0019,
  XorMappedAddress = 0x0020,
  ConnectionId = 0x002A,
  Software = 0x8022,
  Fingerprint = 0x8028,
};

// Results of the Find operations, numbered as STUN libraries usually number them.
enum FindResult : int { Success = 0, NotFound = 1, Invalid = 2, UnsupportedAddress = 4 };

// Reason text of a STUN error code ("Unauthorized", "Stale Nonce", ...).
std::string ErrorText(int code);

}  // namespace stun

using TransactionId = std::array<uint8_t, 16>;
using LongTermKey = std::array<uint8_t, stun::kLongTermKeySize>;

class StunMessage {
 public:
  StunMessage();

  // Starts a message: type from class and method, length 0, bytes 4 to 19 of the header from
  // `id`, then the magic cookie over bytes 4 to 7 (so the wire transaction id is id[4..15]).
  void Init(stun::Class messageClass, uint16_t method, const TransactionId& id);

  // Appends one attribute, zero-padded to a multiple of 4. False when it does not fit.
  bool Append(uint16_t type, const void* value, size_t length);
  bool Append32(uint16_t type, uint32_t value);
  bool AppendString(uint16_t type, const std::string& value);
  // XOR-encoded IPv4 or IPv6 address.
  bool AppendXorAddress(uint16_t type, const sockaddr_storage& address);
  // Reserves MESSAGE-INTEGRITY as the last attribute and fills it with the HMAC under `key`.
  bool AppendMessageIntegrity(const uint8_t* key, size_t keyLength);

  // The first attribute of `type`; attributes after MESSAGE-INTEGRITY (but FINGERPRINT) are
  // not protected by it and so not found. Only call on a built or validated message.
  const uint8_t* Find(uint16_t type, uint16_t* length) const;
  stun::FindResult Find32(uint16_t type, uint32_t* value) const;
  stun::FindResult FindXorAddress(uint16_t type, sockaddr_storage* address) const;
  stun::FindResult FindError(int* code) const;
  // Offset of the attribute's header within the message, or 0 when absent.
  size_t FindOffset(uint16_t type) const;

  int GetClass() const;
  uint16_t GetMethod() const;
  const uint8_t* Id() const { return buffer_.data() + 8; }
  // Whole length: header and attributes.
  size_t Length() const;
  uint16_t LengthField() const;

  uint8_t* Data() { return buffer_.data(); }
  const uint8_t* Data() const { return buffer_.data(); }
  size_t Capacity() const { return buffer_.size(); }

  // Checks a received message against its declared length and the buffer: the length field
  // is a multiple of 4 and fits, the two top bits of the type are zero, and the attributes
  // fill the body exactly. False with the reason in `why`.
  bool Validate(std::string* why) const;
  // The same check for a header alone, before its body is read.
  static bool ValidateHeader(const uint8_t* header, std::string* why);

 private:
  void SetLengthField(size_t bodyLength);

  std::vector<uint8_t> buffer_;
};

// MESSAGE-INTEGRITY (RFC 5389 section 15.4): HMAC-SHA1 under `key` over the message's type,
// `lengthField` as two big-endian bytes, then message bytes 4 up to `coverLength` (the
// offset of the MESSAGE-INTEGRITY attribute).
void ComputeMessageIntegrity(const uint8_t* message, size_t coverLength, uint16_t lengthField,
                             uint8_t result[stun::kIntegritySize], const uint8_t* key,
                             size_t keyLength);
void ComputeMessageIntegrity(const uint8_t* message, size_t coverLength, uint16_t lengthField,
                             uint8_t result[stun::kIntegritySize], const LongTermKey& key);

// Long-term credential key: MD5 of user ":" realm ":" password, each text first stripped of
// leading double quotes and of trailing double quotes and NUL characters.
LongTermKey ComputeLongTermKey(const std::string& user, const std::string& realm,
                               const std::string& password);

}  // namespace skiffen
