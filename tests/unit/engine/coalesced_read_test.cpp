// Cutting a read that holds several datagrams (UDP receive offload) into its DTLS records.
#include "engine/links/coalesced_read.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace skiffen {
namespace {

// The nonce length handed to Split. A rest of exactly this many bytes that is no record ends the
// cut with End::Nonce; the rests of other lengths in the cases below end with End::NotDtls.
constexpr size_t kNonce = 128;

// A DTLS record: application data (23), version FE FD, epoch and sequence, the body's length,
// then the body filled with `fill`.
std::string Record(size_t body, char fill = 'r', unsigned char type = 23) {
  std::string r;
  r += static_cast<char>(type);
  r += static_cast<char>(0xFE);
  r += static_cast<char>(0xFD);
  // Two bytes of epoch and six of sequence number; their value plays no part in the cutting.
  r += std::string(8, '\1');
  // The length is big-endian and leaves out the 13 header bytes. A body of 1187 is written as 04
  // A3 and makes a record of 1200 bytes. Two bytes hold at most 65535.
  r += static_cast<char>(body >> 8);
  r += static_cast<char>(body & 0xFF);
  r += std::string(body, fill);
  return r;
}

// A STUN binding request with a body of `body` bytes (a multiple of 4).
std::string Stun(size_t body) {
  // Type, body length and the cookie 21 12 A4 42, followed by 12 bytes of transaction id: a header
  // of 20 bytes, so Stun(80) is 100 bytes long. The bytes are given as a list because a string
  // literal would end at its first zero. A4 needs the cast, since it does not fit a signed char.
  std::string s = {0x00, 0x01, static_cast<char>(body >> 8), static_cast<char>(body & 0xFF),
                   0x21, 0x12, static_cast<char>(0xA4),      0x42};
  s += std::string(12, 't');
  s += std::string(body, 'a');
  return s;
}

// One read and what Split must make of it. `restOffset` is where the part not consumed begins: the
// size of the read when it ends Whole, otherwise the start of the piece that stopped the cut. STUN
// messages that were stepped over count as consumed.
struct SplitCase {
  const char* name;
  std::string read;
  std::vector<size_t> records;  // the lengths handed on, in order
  size_t stun;
  CoalescedRead::End end;
  size_t restOffset;
};

class CoalescedReadTest : public ::testing::TestWithParam<SplitCase> {};

TEST_P(CoalescedReadTest, CutsOnRecordBoundariesAndStopsAtWhatIsNotARecord) {
  const SplitCase& c = GetParam();
  // A copy exactly as long as the read: AddressSanitizer catches a read past its end.
  std::vector<char> buffer(c.read.begin(), c.read.end());
  std::vector<size_t> lengths;
  const char* previousEnd = buffer.data();
  const auto summary = CoalescedRead::Split(
      buffer.data(), buffer.size(), kNonce, [&](const char* record, uint32_t length) {
        // A gap is allowed here, since a STUN message between two records is skipped without a
        // call.
        EXPECT_GE(record, previousEnd) << "records come in order and do not overlap";
        EXPECT_LE(record + length, buffer.data() + buffer.size());
        EXPECT_TRUE(CoalescedRead::LooksLikeDtls(record, length));
        previousEnd = record + length;
        lengths.push_back(length);
      });
  EXPECT_EQ(lengths, c.records);
  EXPECT_EQ(summary.records, c.records.size());
  EXPECT_EQ(summary.stunMessages, c.stun);
  EXPECT_EQ(static_cast<int>(summary.end), static_cast<int>(c.end));
  EXPECT_EQ(summary.restOffset, c.restOffset);
}

using End = CoalescedRead::End;
// Three records of 1200 bytes and one of 313, 3913 bytes in all.
const std::string kGsoRun = Record(1187) + Record(1187) + Record(1187) + Record(300);

// Truncated means a valid header whose length runs past the read. In LastRecordRunsPastTheRead the
// second header claims 513 bytes and only 300 are there, so the cut stops at 113, the end of the
// first record. Twelve bytes of a record are less than a header and give NotDtls instead. The
// names become part of the test names, so they must be unique and made of letters, digits or
// underscores.
INSTANTIATE_TEST_SUITE_P(
    Reads, CoalescedReadTest,
    ::testing::Values(
        SplitCase{"OneRecord", Record(1187), {1200}, 0, End::Whole, 1200},
        SplitCase{"EmptyRecord", Record(0), {13}, 0, End::Whole, 13},
        SplitCase{
            "SeveralOfOneSizeAndAShortLast", kGsoRun, {1200, 1200, 1200, 313}, 0, End::Whole, 3913},
        SplitCase{"HandshakeRecordsOfSeveralTypes",
                  Record(50, 'h', 22) + Record(1, 'c', 20) + Record(40, 'f', 22),
                  {63, 14, 53},
                  0,
                  End::Whole,
                  130},
        SplitCase{"TrailingStunIsCountedNotHandedOn",
                  Record(1187) + Record(1187) + Stun(80),
                  {1200, 1200},
                  1,
                  End::Whole,
                  2500},
        SplitCase{"StunBetweenRecordsIsSteppedOver",
                  Record(87) + Stun(68) + Record(87),
                  {100, 100},
                  1,
                  End::Whole,
                  288},
        SplitCase{
            "TrailingNonce", Record(1187) + std::string(kNonce, 'n'), {1200}, 0, End::Nonce, 1200},
        SplitCase{"TruncatedHeaderAtTheEnd",
                  Record(100) + Record(100).substr(0, 12),
                  {113},
                  0,
                  End::NotDtls,
                  113},
        SplitCase{"LastRecordRunsPastTheRead",
                  Record(100) + Record(500).substr(0, 300),
                  {113},
                  0,
                  End::Truncated,
                  113},
        SplitCase{"LengthFieldLargerThanAnyRead",
                  Record(65535).substr(0, 2000),
                  {},
                  0,
                  End::Truncated,
                  0},
        SplitCase{"StunRunningPastTheRead",
                  Record(20) + Stun(200).substr(0, 100),
                  {33},
                  0,
                  End::Truncated,
                  33},
        SplitCase{"ContentTypeOutsideDtls",
                  Record(100) + Record(100, 'x', 26),
                  {113},
                  0,
                  End::NotDtls,
                  113},
        SplitCase{"VersionByteNotDtls",
                  Record(100) + "\x17\x03\x03" + std::string(20, 'z'),
                  {113},
                  0,
                  End::NotDtls,
                  113},
        SplitCase{"TrailingGarbage",
                  kGsoRun + std::string(7, '\0'),
                  {1200, 1200, 1200, 313},
                  0,
                  End::NotDtls,
                  3913},
        SplitCase{"NothingButGarbage", std::string(200, 'g'), {}, 0, End::NotDtls, 0},
        SplitCase{"Empty", std::string(), {}, 0, End::Whole, 0}),
    [](const ::testing::TestParamInfo<SplitCase>& info) { return info.param.name; });

TEST(CoalescedRead, OneRecordOnlyWhenTheLengthFieldMatchesTheRead) {
  const std::string r = Record(500);
  EXPECT_TRUE(CoalescedRead::IsOneRecord(r.data(), r.size()));
  // The header still claims 513 bytes while the read has 512.
  EXPECT_FALSE(CoalescedRead::IsOneRecord(r.data(), r.size() - 1));
  const std::string two = r + r;
  // Two whole records are 1026 bytes, but the first length field accounts for only 513 of them.
  EXPECT_FALSE(CoalescedRead::IsOneRecord(two.data(), two.size()));
  // 0x17 is 23, a valid content type, so the first byte alone would pass for a record. The version
  // bytes, which are 0x17 too, give it away.
  const std::string nonce(kNonce, '\x17');
  EXPECT_FALSE(CoalescedRead::IsOneRecord(nonce.data(), nonce.size()));
}

TEST(CoalescedRead, StunNeedsTheCookieZeroTopBitsAndAWordLength) {
  const std::string s = Stun(8);
  EXPECT_TRUE(CoalescedRead::LooksLikeStun(s.data(), s.size()));
  // 20 header bytes and a body of 8. The call takes no size, so the caller must know beforehand
  // that a header is there.
  EXPECT_EQ(CoalescedRead::StunMessageLength(s.data()), 28u);
  EXPECT_FALSE(CoalescedRead::LooksLikeStun(s.data(), 19)) << "shorter than a header";
  std::string bad = s;
  bad[7] = 0x43;
  EXPECT_FALSE(CoalescedRead::LooksLikeStun(bad.data(), bad.size())) << "cookie";
  // Starting again from the good message leaves one wrong field in each check, so a refusal can
  // have only that cause.
  bad = s;
  // 0x40 sets the second highest bit of the first byte; both top bits must be zero in STUN.
  bad[0] = 0x40;
  EXPECT_FALSE(CoalescedRead::LooksLikeStun(bad.data(), bad.size())) << "top bits";
  bad = s;
  // Byte 3 is the low byte of the length, and 9 is not a multiple of 4.
  bad[3] = 9;
  EXPECT_FALSE(CoalescedRead::LooksLikeStun(bad.data(), bad.size())) << "length not words";
  // A record starts with 0x17, whose top two bits are zero as in STUN, so the top bits alone
  // cannot tell the two apart. The bytes where the cookie would be are all 1 here.
  const std::string r = Record(100);
  EXPECT_FALSE(CoalescedRead::LooksLikeStun(r.data(), r.size()));
}

}  // namespace
}  // namespace skiffen
