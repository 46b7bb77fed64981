// The STUN codec against the RFC 5769 test vectors and against a message of our own whose
// bytes and MESSAGE-INTEGRITY were computed independently (Python's hmac and hashlib).
#include "engine/links/stun_message.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace skiffen {
namespace {

// Checks the STUN codec in both directions: known messages are decoded from hex, and messages
// built attribute by attribute are read back or compared with hex. FromHex skips characters that
// are not hex digits and drops an unpaired last digit; Load copies the resulting bytes into a
// StunMessage, whose length then comes from its own header. KeyFor picks the HMAC key of a vector,
// and IntegrityHolds recomputes the MAC under that key and compares it with the one in the
// message. The tests share only constants, so their order does not matter.
std::vector<uint8_t> FromHex(const std::string& text) {
  std::vector<uint8_t> bytes;
  std::string digits;
  for (char c : text) {
    if (isxdigit(static_cast<unsigned char>(c))) digits += c;
  }
  for (size_t i = 0; i + 1 < digits.size(); i += 2) {
    bytes.push_back(static_cast<uint8_t>(std::stoi(digits.substr(i, 2), nullptr, 16)));
  }
  return bytes;
}

// Writes the high nibble first, in lower case and without separators (0x1f becomes "1f"), so the
// result compares directly with the lower-case literals in the tests.
std::string ToHex(const uint8_t* p, size_t n) {
  static const char* digits = "0123456789abcdef";
  std::string text;
  for (size_t i = 0; i < n; ++i) {
    text += digits[p[i] >> 4];
    text += digits[p[i] & 15];
  }
  return text;
}

// Only the bytes are handed over, not their count: Length() and the attribute lookups depend on
// the length field inside the copied header. The input must fit the message's buffer, since its
// size is not checked here.
StunMessage Load(const std::vector<uint8_t>& bytes) {
  StunMessage message;
  std::memcpy(message.Data(), bytes.data(), bytes.size());
  return message;
}

// Whether the MESSAGE-INTEGRITY of `message` verifies under `key`, computed the way a
// received message is checked.
bool IntegrityHolds(const StunMessage& message, const std::vector<uint8_t>& key) {
  const size_t offset = message.FindOffset(stun::MessageIntegrity);
  // The 20-byte header occupies offset 0, so no attribute can start there and 0 can stand for "not
  // found".
  if (offset == 0) return false;
  uint8_t computed[stun::kIntegritySize];
  // The MAC covers the bytes before the attribute, but with a length field that already counts it:
  // offset - 20 for the body so far plus 24 for the attribute gives offset + 4. In vector 2.1 the
  // attribute starts at 76, so the length hashed is 80, although the header says 88 because
  // FINGERPRINT follows.
  ComputeMessageIntegrity(message.Data(), offset, static_cast<uint16_t>(offset + 4), computed,
                          key.data(), key.size());
  return std::memcmp(computed, message.Data() + offset + 4, sizeof(computed)) == 0;
}

const std::string kShortTermPassword = "VOgYmcXo6WrTqBz/QlBxDz";

// One published message with the class and method it must decode to. The adjacent hex literals are
// joined before FromHex sees them; in 2.4 a break falls in the middle of a byte, so the pieces
// only make sense together and in order.
struct Vector {
  const char* name;
  const char* hex;
  int messageClass;
  uint16_t method;
};

// RFC 5769 sections 2.1 to 2.3 (short-term credential) and 2.4 (long-term credential).
const Vector kVectors[] = {
    {"2.1 request",
     "000100582112a442b7e7a701bc34d686fa87dfae802200105354554e207465737420636c69656e74"
     "002400046e0001ff80290008932ff9b151263b36000600096576746a3a68367659202020"
     "000800149aeaa70cbfd8cb56781ef2b5b2d3f249c1b571a280280004e57a3bcf",
     stun::Request, stun::Binding},
    {"2.2 IPv4 response",
     "0101003c2112a442b7e7a701bc34d686fa87dfae8022000b7465737420766563746f7220"
     "002000080001a147e112a643000800142b91f599fd9e90c38c7489f92af9ba53f06be7d7"
     "80280004c07d4c96",
     stun::SuccessResponse, stun::Binding},
    {"2.3 IPv6 response",
     "010100482112a442b7e7a701bc34d686fa87dfae8022000b7465737420766563746f7220"
     "002000140002a1470113a9faa5d3f179bc25f4b5bed2b9d900080014a382954e4be67bf1"
     "1784c97c8292c275bfe3ed4180280004c8fb0b4c",
     stun::SuccessResponse, stun::Binding},
    {"2.4 long-term request",
     "000100602112a44278ad3433c6ad72c029da412e00060012e3839ee38388e383aae38383e382afe3"
     "82b900000015001c662f2f3439396b393534643"
     "64f4c33346f4c39465354767936347341"
     "0014000b6578616d706c652e6f72670000080014f67024656dd64a3e02b8e0712e85c9a28ca89666",
     stun::Request, stun::Binding},
};

std::vector<uint8_t> KeyFor(const Vector& v) {
  // rfind with position 0 can match only at the start, which makes this a prefix test on the
  // vector's name.
  if (std::string(v.name).rfind("2.4", 0) == 0) {
    // USERNAME "マトリックス", REALM "example.org", password "TheMatrIX" after SASLprep.
    const LongTermKey key = ComputeLongTermKey(
        "\xe3\x83\x9e\xe3\x83\x88\xe3\x83\xaa\xe3\x83\x83"
        "\xe3\x82\xaf\xe3\x82\xb9",
        "example.org", "TheMatrIX");
    return {key.begin(), key.end()};
  }
  // With short-term credentials the password bytes are the HMAC key themselves; only the long-term
  // case hashes user name, realm and password into one.
  return {kShortTermPassword.begin(), kShortTermPassword.end()};
}

TEST(StunMessageTest, Rfc5769VectorsParseAndTheirIntegrityVerifies) {
  for (const Vector& v : kVectors) {
    SCOPED_TRACE(v.name);
    const std::vector<uint8_t> bytes = FromHex(v.hex);
    StunMessage message = Load(bytes);
    std::string why;
    // Validation comes first and is an ASSERT, because the lookups below walk the attributes by
    // the lengths written in the message.
    ASSERT_TRUE(message.Validate(&why)) << why;
    EXPECT_EQ(message.Length(), bytes.size());
    EXPECT_EQ(message.GetClass(), v.messageClass);
    EXPECT_EQ(message.GetMethod(), v.method);
    EXPECT_TRUE(IntegrityHolds(message, KeyFor(v)));

    // Every covered byte counts: one flipped bit in the body breaks the check.
    StunMessage tampered = Load(bytes);
    // Byte 24 is the first value byte of the first attribute, after 20 bytes of message header and
    // 4 of attribute header. No type or length changes, so MESSAGE-INTEGRITY is still found and
    // the failure comes from the MAC comparison.
    tampered.Data()[24] ^= 0x01;
    EXPECT_FALSE(IntegrityHolds(tampered, KeyFor(v)));
    // A wrong key never verifies.
    std::vector<uint8_t> wrong = KeyFor(v);
    wrong[0] ^= 0x80;
    EXPECT_FALSE(IntegrityHolds(message, wrong));
  }
}

TEST(StunMessageTest, AttributesAfterIntegrityAreNotCoveredAndNotFoundExceptFingerprint) {
  const Vector& request = kVectors[0];
  std::vector<uint8_t> bytes = FromHex(request.hex);
  bytes[bytes.size() - 1] ^= 0xFF;  // the FINGERPRINT value comes after MESSAGE-INTEGRITY
  StunMessage message = Load(bytes);
  EXPECT_TRUE(IntegrityHolds(message, KeyFor(request)));
  // FINGERPRINT is still found although its value no longer matches the message: Find looks an
  // attribute up without checking the CRC.
  EXPECT_NE(message.Find(stun::Fingerprint, nullptr), nullptr);

  // An attribute appended after MESSAGE-INTEGRITY is not protected: it is not found.
  StunMessage built;
  TransactionId id{};
  built.Init(stun::Request, stun::Refresh, id);
  const uint8_t key[4] = {1, 2, 3, 4};
  ASSERT_TRUE(built.AppendMessageIntegrity(key, sizeof(key)));
  // The append itself succeeds; it is the lookup that stops at MESSAGE-INTEGRITY. A receiver
  // therefore cannot take a lifetime from bytes the MAC does not cover.
  ASSERT_TRUE(built.Append32(stun::Lifetime, 0));
  uint32_t lifetime = 7;
  EXPECT_EQ(built.Find32(stun::Lifetime, &lifetime), stun::NotFound);
}

TEST(StunMessageTest, XorMappedAddressesOfTheVectorsDecode) {
  StunMessage v4 = Load(FromHex(kVectors[1].hex));
  sockaddr_storage address{};
  // The port is XORed with the upper half of the cookie: 0xa147 ^ 0x2112 = 0x8055 = 32853. The
  // IPv4 address is XORed with the whole cookie: 0xe112a643 ^ 0x2112a442 = 0xc0000201, which is
  // 192.0.2.1.
  ASSERT_EQ(v4.FindXorAddress(stun::XorMappedAddress, &address), stun::Success);
  const auto& in = reinterpret_cast<const sockaddr_in&>(address);
  char text[INET6_ADDRSTRLEN] = {0};
  inet_ntop(AF_INET, &in.sin_addr, text, sizeof(text));
  EXPECT_STREQ(text, "192.0.2.1");
  EXPECT_EQ(ntohs(in.sin_port), 32853);

  StunMessage v6 = Load(FromHex(kVectors[2].hex));
  // An IPv6 address is 16 bytes, so the 12 transaction id bytes continue the mask after the 4
  // cookie bytes. Decoding therefore needs the header of the message the attribute came in.
  ASSERT_EQ(v6.FindXorAddress(stun::XorMappedAddress, &address), stun::Success);
  const auto& in6 = reinterpret_cast<const sockaddr_in6&>(address);
  inet_ntop(AF_INET6, &in6.sin6_addr, text, sizeof(text));
  EXPECT_STREQ(text, "2001:db8:1234:5678:11:2233:4455:6677");
  EXPECT_EQ(ntohs(in6.sin6_port), 32853);

  // Encoding is the inverse of decoding, under the message's own cookie and id.
  StunMessage built;
  TransactionId id{};
  // These id bytes differ from the vector's, so the encoded address differs too and the round trip
  // works only if both directions use this message's id.
  for (size_t i = 0; i < id.size(); ++i) id[i] = static_cast<uint8_t>(0xA0 + i);
  built.Init(stun::Request, stun::Connect, id);
  ASSERT_TRUE(built.AppendXorAddress(stun::XorPeerAddress, address));
  sockaddr_storage back{};
  ASSERT_EQ(built.FindXorAddress(stun::XorPeerAddress, &back), stun::Success);
  // Comparing the whole sockaddr_in6 also covers family, port, flow information and scope, not
  // just the address.
  EXPECT_EQ(std::memcmp(&back, &address, sizeof(sockaddr_in6)), 0);
}

TEST(StunMessageTest, OwnAllocateVectorIsBuiltByteForByte) {
  // Independently computed: MD5("orvane:orvane.test:orvane-turn-secret") and the HMAC-SHA1
  // over the message with its final length, transaction id bytes 0x14 to 0x1F.
  const LongTermKey key = ComputeLongTermKey("orvane", "orvane.test", "orvane-turn-secret");
  EXPECT_EQ(ToHex(key.data(), key.size()), "08e674ee7d737c968ee425868ef20976");

  TransactionId id{};
  // Sixteen bytes, 0x10 to 0x1F, are passed in, but the cookie takes the place of the first four,
  // so the wire shows 0x14 onwards.
  for (size_t i = 0; i < id.size(); ++i) id[i] = static_cast<uint8_t>(0x10 + i);
  StunMessage message;
  message.Init(stun::Request, stun::Allocate, id);
  // The value is written in network byte order: the protocol number 6 (TCP) lands in the first
  // byte, followed by three zero bytes.
  ASSERT_TRUE(message.Append32(stun::RequestedTransport, 0x06000000));
  ASSERT_TRUE(message.AppendString(stun::Software, "Orvane-Turn-Client"));
  ASSERT_TRUE(message.AppendString(stun::Username, "orvane"));
  ASSERT_TRUE(message.AppendString(stun::Realm, "orvane.test"));
  ASSERT_TRUE(message.AppendString(stun::Nonce, "abcdef0123456789"));
  ASSERT_TRUE(message.AppendMessageIntegrity(key.data(), key.size()));
  // The length field 0x0068 is 104: 8 + 24 + 12 + 16 + 20 + 24 bytes for the six attributes. Each
  // attribute states its unpadded length and is then filled with zeros to a multiple of 4; the
  // 18-byte software text, for example, takes 4 + 18 + 2.
  EXPECT_EQ(ToHex(message.Data(), message.Length()),
            "000300682112a4421415161718191a1b1c1d1e1f0019000406000000802200124f7276616e652d5475"
            "726e2d436c69656e740000000600066f7276616e6500000014000b6f7276616e652e74657374000015"
            "0010616263646566303132333435363738390008001435edc30b6f511f1cde42562d1e022a0ee686c6"
            "27");
}

TEST(StunMessageTest, LongTermKeyIgnoresSurroundingQuotesAndTrailingNul) {
  const LongTermKey plain = ComputeLongTermKey("orvane", "orvane.test", "orvane-turn-secret");
  // The explicit length 22 keeps the two NULs, at which a plain C string would end. They stand
  // behind the closing quote, so that quote is recognised as trailing only once the NULs are out
  // of the way.
  const LongTermKey quoted = ComputeLongTermKey("\"\"orvane\"", "orvane.test\"",
                                                std::string("\"orvane-turn-secret\"\0\0", 22));
  EXPECT_EQ(plain, quoted);
  // Quotes inside a text are part of it.
  EXPECT_NE(plain, ComputeLongTermKey("orv\"ane", "orvane.test", "orvane-turn-secret"));
}

// The two class bits sit inside the method bits, at 0x0010 and 0x0100. An error response sets
// both, so method 3 gives 0x0113; an indication sets only the lower one, so method 0x00C gives
// 0x001C.
TEST(StunMessageTest, TypeEncodingFollowsMethodAndClassBits) {
  struct Case {
    stun::Class messageClass;
    uint16_t method;
    uint16_t type;
  } cases[] = {
      {stun::Request, stun::Allocate, 0x0003},
      {stun::SuccessResponse, stun::Allocate, 0x0103},
      {stun::ErrorResponse, stun::Allocate, 0x0113},
      {stun::Request, stun::Refresh, 0x0004},
      {stun::SuccessResponse, stun::CreatePermission, 0x0108},
      {stun::Indication, stun::ConnectionAttempt, 0x001C},
      {stun::Request, stun::ConnectionBind, 0x000B},
  };
  for (const Case& c : cases) {
    StunMessage message;
    message.Init(c.messageClass, c.method, TransactionId{});
    EXPECT_EQ((message.Data()[0] << 8) | message.Data()[1], c.type);
    EXPECT_EQ(message.GetClass(), c.messageClass);
    EXPECT_EQ(message.GetMethod(), c.method);
    // The cookie replaces the first four of the sixteen id bytes.
    EXPECT_EQ(ToHex(message.Data() + 4, 4), "2112a442");
  }
}

// Each input breaks one rule of the framing. In the third, the body holds 8 bytes while its
// attribute needs 4 for the header and 8 for the value.
TEST(StunMessageTest, MalformedMessagesAreRefusedBeforeAnyAttributeIsRead) {
  struct Case {
    const char* name;
    const char* hex;
  } cases[] = {
      {"length not a multiple of 4", "010100052112a442000000000000000000000000"},
      {"top bits set (not STUN)", "410100002112a442000000000000000000000000"},
      {"attribute runs past the end",
       "010100082112a442000000000000000000000000000d0008"
       "00000258"},
      {"last attribute without its padding",
       "010100082112a442000000000000000000000000000d0005"
       "00000258"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> bytes = FromHex(c.hex);
    StunMessage message = Load(bytes);
    std::string why;
    EXPECT_FALSE(message.Validate(&why));
    EXPECT_FALSE(why.empty());
  }
  // A header whose declared body would not fit is refused on the header alone.
  std::string why;
  // Only 8 bytes exist here, so the check has to decide without reading past the cookie. The
  // temporary vector lives until the end of the full expression, which keeps the pointer valid
  // during the call.
  EXPECT_FALSE(StunMessage::ValidateHeader(FromHex("0101ffff2112a442").data(), &why));
  // A message with length 0 is whole after its header.
  StunMessage empty = Load(FromHex("010100002112a442000000000000000000000000"));
  EXPECT_TRUE(empty.Validate(&why)) << why;
  EXPECT_EQ(empty.Length(), 20u);
}

TEST(StunMessageTest, ErrorCodesAndTheirReasons) {
  StunMessage message;
  message.Init(stun::ErrorResponse, stun::Refresh, TransactionId{});
  // After two zero bytes come the class and the number: 4 * 100 + 38 = 438. The reason text
  // follows and does not affect the code.
  const uint8_t staleNonce[] = {0, 0, 4, 38, 'S', 't', 'a', 'l', 'e'};
  ASSERT_TRUE(message.Append(stun::ErrorCode, staleNonce, sizeof(staleNonce)));
  int code = 0;
  ASSERT_EQ(message.FindError(&code), stun::Success);
  EXPECT_EQ(code, 438);
  EXPECT_EQ(stun::ErrorText(401), "Unauthorized");
  EXPECT_EQ(stun::ErrorText(438), "Stale Nonce");

  StunMessage bad;
  bad.Init(stun::ErrorResponse, stun::Refresh, TransactionId{});
  const uint8_t badClass[] = {0, 0, 1, 0};  // class 1 is no error class
  ASSERT_TRUE(bad.Append(stun::ErrorCode, badClass, sizeof(badClass)));
  EXPECT_EQ(bad.FindError(&code), stun::Invalid);
  StunMessage none;
  none.Init(stun::ErrorResponse, stun::Refresh, TransactionId{});
  // A missing attribute and a malformed one give different results, so callers can tell them
  // apart.
  EXPECT_EQ(none.FindError(&code), stun::NotFound);
}

TEST(StunMessageTest, AppendRefusesWhatDoesNotFit) {
  StunMessage message;
  message.Init(stun::Request, stun::Allocate, TransactionId{});
  const std::vector<uint8_t> big(60000, 0x55);
  EXPECT_TRUE(message.Append(stun::Software, big.data(), big.size()));
  // 60024 bytes are in use and this attribute needs 6004 more, 66028 in total. The limit of 65552
  // is the 20-byte header plus 65532, the largest multiple of 4 a 16-bit length can hold.
  EXPECT_FALSE(message.Append(stun::Software, big.data(), 6000)) << "would pass 65552 bytes";
  // A refused append must leave the message as it was, so the length still counts only the first
  // attribute.
  EXPECT_EQ(message.Length(), 20u + 4 + 60000);
}

}  // namespace
}  // namespace skiffen
