// The DNS wire codec against a table of wire fixtures: every record type, compression both
// ways, pointer loops, the label and name limits, trailing and missing bytes, and the exact
// error texts.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "dns/dns_message.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Builds DNS messages byte by byte and holds the codec to them in both directions. Small helpers
// are joined with this operator into headers, questions and records, so the expected bytes never
// come from the encoder under test. Two tables drive the parameterised tests: one decodes, dumps
// and re-encodes each record type, the other expects an exact error text for each malformed
// message. The single tests after them cover compression, size limits, the bare buffer and the
// message dump. Pointer offsets in the fixtures are counted from the first header byte, so a
// change to an earlier part of a message moves them.
Bytes operator+(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}
// Network byte order, high byte first: 0x1234 becomes 12 34.
Bytes u16(uint16_t v) { return {uint8_t(v >> 8), uint8_t(v)}; }
Bytes u32(uint32_t v) { return {uint8_t(v >> 24), uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)}; }
// One length byte and then the text, which is the form of both a name label and a TXT or HINFO
// string. The length is cut to eight bits, so the text must stay within 255 bytes; an empty text
// gives a single zero byte.
Bytes str(const std::string& s) {
  Bytes b{uint8_t(s.size())};
  b.insert(b.end(), s.begin(), s.end());
  return b;
}
// Wire name without compression: "a.corp" -> 01 'a' 04 'corp' 00.
Bytes name(const std::string& text) {
  Bytes b;
  size_t start = 0;
  // For "a.corp" the first pass takes "a" and moves start to 2, the second finds no dot, takes
  // "corp" and moves start to 7, past the end. An empty text skips the loop and leaves just the
  // root byte.
  while (start < text.size()) {
    size_t dot = text.find('.', start);
    if (dot == std::string::npos) dot = text.size();
    b = b + str(text.substr(start, dot - start));
    start = dot + 1;
  }
  return b + Bytes{0};
}
// The two top bits mark a pointer and the other 14 hold the offset, so offset 12 gives C0 0C. An
// offset above 0x3FFF would run into the mark.
Bytes ptr(uint16_t offset) { return u16(0xC000 | offset); }
Bytes header(uint16_t id, uint16_t flags, uint16_t qd, uint16_t an, uint16_t ns = 0,
             uint16_t ar = 0) {
  return u16(id) + u16(flags) + u16(qd) + u16(an) + u16(ns) + u16(ar);
}
Bytes question(const Bytes& n, uint16_t type, uint16_t klass = 1) {
  return n + u16(type) + u16(klass);
}
// The class is fixed at 1 and the length field always matches the data. Fixtures that need a wrong
// length are cut afterwards or spelled out by hand.
Bytes rr(const Bytes& n, uint16_t type, uint32_t ttl, const Bytes& data) {
  return n + u16(type) + u16(1) + u32(ttl) + u16(uint16_t(data.size())) + data;
}
// A response to "a.corp" of the given type whose one answer repeats the question name through
// a pointer to offset 12, as every resolver writes it.
Bytes answerOf(uint16_t type, const Bytes& data) {
  // With the question "a.corp", offset 12 is the whole name and offset 14 its "corp" label. The
  // question ends at 24 and the answer's fixed part takes 12 bytes, so the record data starts at
  // 36; fixtures with pointers into the data rely on this.
  return header(0x1234, 0x8180, 1, 1) + question(name("a.corp"), type) +
         rr(ptr(12), type, 60, data);
}

dns::Message decode(const Bytes& wire) {
  dns::Message message;
  message.decode(wire.data(), uint32_t(wire.size()));
  return message;
}
// The message is not const because encoding writes back into it, for example each record's
// dataLength. The buffer starts at full capacity and is trimmed to the length the encoder reports.
Bytes encode(dns::Message& message, uint32_t capacity = dns::kMaxMessageLength) {
  Bytes out(capacity);
  uint32_t length = 0;
  message.encode(out.data(), capacity, length);
  out.resize(length);
  return out;
}
// The text of the dns::Exception that fn throws, or "(no error)".
template <typename Fn>
std::string errorOf(Fn fn) {
  // Only dns::Exception becomes text. Another exception type passes through and fails the test, so
  // the codec's errors have to stay of this type.
  try {
    fn();
  } catch (const dns::Exception& e) {
    return e.what();
  }
  return "(no error)";
}
std::string decodeError(const Bytes& wire) {
  return errorOf([&wire] { decode(wire); });
}

struct RecordCase {
  const char* label;
  uint16_t type;
  Bytes data;
  // Given without the newline that asString() adds. The SRV text ends in a newline of its own, so
  // its record dump ends in two.
  std::string dump;  // the record's log text
  bool exact;        // re-encoding gives the same bytes
};

class RecordTypes : public testing::TestWithParam<RecordCase> {};

TEST_P(RecordTypes, DecodeDumpAndReencode) {
  const RecordCase& c = GetParam();
  const Bytes wire = answerOf(c.type, c.data);
  dns::Message message = decode(wire);
  // Stops the test here on a wrong count, since the next line indexes the first answer.
  ASSERT_EQ(message.answers.size(), 1u);
  const dns::ResourceRecord& record = message.answers[0];
  EXPECT_EQ(record.name, "a.corp");
  EXPECT_EQ(record.type, c.type);
  EXPECT_EQ(record.ttl, 60u);
  EXPECT_EQ(record.asString(), c.dump + "\n");

  const Bytes again = encode(message);
  if (c.exact) {
    EXPECT_EQ(again, wire) << c.label;
  }
  // The second decode compares the whole message as text, so a field lost on encoding shows up
  // even where the first answer's own checks would miss it.
  dns::Message reread = decode(again);
  EXPECT_EQ(reread.asString(), message.asString()) << c.label;
  // Type 11 is read as an address and type 99 as raw bytes, yet both must go out as 11 and 99, not
  // as the number of the class that holds their data.
  EXPECT_EQ(reread.answers[0].type, c.type) << "a record keeps its own type number";
}

// The dump writes all eight groups with their leading zeros and no "::" shortening; the last two
// bytes show up as 12ab.
const Bytes kV6 = {0xfd, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x12, 0xab};

// Exact re-encoding needs fixtures compressed just as the encoder does it. Most names therefore
// share no ending with "a.corp" or with each other, and where they do, as in SOA and the second
// MX, the fixture holds the pointer. The NAPTR replacement "r.corp" is the exception: it stays
// written in full although "corp" stands at offset 14, because links are not allowed there.
INSTANTIATE_TEST_SUITE_P(
    Codec, RecordTypes,
    testing::Values(
        RecordCase{"A", 1, {10, 0, 0, 1}, "<<RData A addr=10.0.0.1", true},
        RecordCase{"NS", 2, name("ns.example"), "<<NS nsdname=ns.example", true},
        RecordCase{"MD", 3, name("md.example"), "<<MD madname=md.example", true},
        RecordCase{"MF", 4, name("mf.example"), "<<MF madname=mf.example", true},
        RecordCase{"CNAME", 5, name("c.example"), "<<CNAME domainName=c.example", true},
        // rname's "example" goes through a pointer to mname's, as the encoder writes it.
        RecordCase{
            "SOA", 6,
            name("m.example") + str("r") + ptr(38) + u32(1) + u32(2) + u32(3) + u32(4) + u32(5),
            "<<SOA mname=m.example rname=r.example serial=1 refresh=2 retry=3 expire=4 "
            "minimum=5",
            true},
        RecordCase{"MB", 7, name("mb.example"), "<<MB madname=mb.example", true},
        RecordCase{"MG", 8, name("mg.example"), "<<MG madname=mg.example", true},
        RecordCase{"MR", 9, name("mr.example"), "<<MR newname=mr.example", true},
        RecordCase{"NULL", 10, {1, 2, 3}, "<<NULL size=3", true},
        RecordCase{"WKS read as A", 11, {1, 2, 3, 4}, "<<RData A addr=1.2.3.4", true},
        RecordCase{"PTR", 12, name("p.example"), "<<PTR ptrdname=p.example", true},
        RecordCase{"HINFO", 13, str("x86") + str("linux"), "<<HINFO cpu=x86 os=linux", true},
        RecordCase{"MINFO", 14, name("r.example") + name("m.other"),
                   "<<MINFO rmailbx=r.example mailbx=m.other", true},
        RecordCase{"MX", 15, u16(10) + name("mail.example"),
                   "<<MX preference=10 exchange=mail.example", true},
        RecordCase{"MX compressed onto the question", 15, u16(5) + str("mx") + ptr(14),
                   "<<MX preference=5 exchange=mx.corp", true},
        RecordCase{"TXT", 16, str("a") + str("bc") + str(""), "<<TXT items=3 'a' 'bc' ''", true},
        RecordCase{"AAAA", 28, kV6, "<<RData AAAA addr=fd00:0000:0000:0000:0000:0000:0000:12ab",
                   true},
        RecordCase{"SRV", 33, u16(1) + u16(2) + u16(443) + name("srv.example"),
                   "mPriority: 1, mWeight: 2, mPort: 443, mTarget: srv.example\n", true},
        RecordCase{"NAPTR", 35,
                   u16(100) + u16(10) + str("u") + str("E2U+sip") + str("!^.*$!sip:x@corp!") +
                       name("r.corp"),
                   "<<NAPTR order=100 preference=10 flags=u services=E2U+sip "
                   "regexp=!^.*$!sip:x@corp! replacement=r.corp",
                   true},
        RecordCase{"unknown type", 99, {7, 8}, "<<NULL size=2", true}),
    [](const testing::TestParamInfo<RecordCase>& info) {
      // GoogleTest accepts only letters, digits and underscores in a parameter name, so "WKS read
      // as A" becomes WKS_read_as_A. The cast below keeps isalnum defined for negative char
      // values.
      std::string n = info.param.label;
      for (char& ch : n) {
        if (!isalnum(static_cast<unsigned char>(ch))) ch = '_';
      }
      return n;
    });

struct ErrorCase {
  const char* label;
  Bytes wire;
  std::string error;
};

class DecodeErrors : public testing::TestWithParam<ErrorCase> {};

// A message that decodes after all yields "(no error)", which matches no row, so wrongly accepted
// input fails as well.
TEST_P(DecodeErrors, ThrowsExactText) {
  EXPECT_EQ(decodeError(GetParam().wire), GetParam().error) << GetParam().label;
}

const std::string kLoop =
    "Decoding of domain failed because labels compression contains endless loop of links";
const std::string kLongLabel =
    "Decoding failed because of too long domain label (max length is 63 characters)";
const std::string kBehind = "Try to read behind buffer";

// Drops the last byte and leaves the length fields alone, so the message promises one byte more
// than it has. The input must not be empty.
Bytes cut(Bytes b) {
  b.pop_back();
  return b;
}

// Every label is of legal size, so only the total can be refused: five labels make 5 * 63 letters
// and 4 dots, 319 characters.
Bytes longName(size_t labels) {
  Bytes b;
  for (size_t i = 0; i < labels; ++i) b = b + str(std::string(63, 'x'));
  return b + Bytes{0};
}

// Each row breaks one rule where the offsets matter. In the record loop the data starts at 36, so
// "x" followed by a pointer to 36 reads "x" for ever. Byte 191 is the last value below the pointer
// mark 0xC0 and counts as an overlong label. The TXT row needs its second record: the string of 5
// runs past its own 2 data bytes but still finds bytes in the message, so only the comparison with
// the record's length can catch it.
INSTANTIATE_TEST_SUITE_P(
    Codec, DecodeErrors,
    testing::Values(
        ErrorCase{"pointer to itself", header(1, 0, 1, 0) + ptr(12) + u16(1) + u16(1), kLoop},
        ErrorCase{"two pointers at each other", header(1, 0, 1, 0) + ptr(14) + ptr(12), kLoop},
        ErrorCase{"pointer loop inside a record",
                  header(1, 0x8000, 1, 1) + question(name("a.corp"), 5) +
                      rr(ptr(12), 5, 1, str("x") + ptr(36)),
                  kLoop},
        ErrorCase{"label of 64",
                  header(1, 0, 1, 0) + Bytes{64} + Bytes(64, 'a') + Bytes{0} + u16(1) + u16(1),
                  kLongLabel},
        ErrorCase{"label byte 191", header(1, 0, 1, 0) + Bytes{191, 0} + u16(1) + u16(1),
                  kLongLabel},
        ErrorCase{"name of 319 characters", header(1, 0, 1, 0) + longName(5) + u16(1) + u16(1),
                  "Decoding of domain name failed - domain name is too long."},
        ErrorCase{"pointer in a NAPTR replacement",
                  answerOf(35, u16(1) + u16(1) + str("") + str("") + str("") + ptr(12)),
                  "Decoding of domain failed because compression link found where links are "
                  "not allowed"},
        ErrorCase{"4097 bytes", Bytes(4097, 0),
                  "Aborting parse of message which exceedes maximal DNS message length."},
        ErrorCase{"one trailing byte", header(1, 0, 1, 0) + question(name("a.corp"), 1) + Bytes{0},
                  "Message buffer not empty after parsing"},
        ErrorCase{"header cut short", Bytes{0x12, 0x34, 0x01, 0x00, 0x00}, kBehind},
        ErrorCase{"question without class", header(1, 0, 1, 0) + name("a.corp") + u16(1), kBehind},
        ErrorCase{"label running past the end", header(1, 0, 1, 0) + Bytes{5, 'a', 'b'}, kBehind},
        ErrorCase{"count promises more questions", header(1, 0, 2, 0) + question(name("a"), 1),
                  kBehind},
        ErrorCase{"record data cut short", cut(answerOf(1, {10, 0, 0, 1})), kBehind},
        ErrorCase{"A data shorter than 4 at the end",
                  header(1, 0x8000, 1, 1) + question(name("a"), 1) + ptr(12) + u16(1) + u16(1) +
                      u32(1) + u16(2) + Bytes{1, 2},
                  kBehind},
        ErrorCase{"type 11 longer than 4 bytes", answerOf(11, {1, 2, 3, 4, 5}),
                  "Number of decoded bytes are different than expected size"},
        ErrorCase{"TXT length byte past the data",
                  header(1, 0x8000, 0, 2) + rr(Bytes{0}, 16, 1, Bytes{5, 'a'}) +
                      rr(Bytes{0}, 1, 1, {1, 2, 3, 4}),
                  "Number of decoded bytes are different than expected size"},
        // The text form joins labels with dots: "a.b" as one label would come back as two, and
        // "x." as "x..corp" could not be written at all.
        ErrorCase{"label holding a dot",
                  header(1, 0, 1, 0) + str("a.b") + name("corp") + u16(1) + u16(1),
                  "Decoding failed because a domain label holds a dot"},
        ErrorCase{"record name label ending in a dot",
                  header(1, 0x8000, 1, 1) + question(name("a.corp"), 1) +
                      rr(str("x.") + ptr(14), 1, 1, {10, 1, 0, 8}),
                  "Decoding failed because a domain label holds a dot"},
        ErrorCase{"pointer behind the end", header(1, 0, 1, 0) + ptr(0x3FF) + u16(1) + u16(1),
                  "Try to set pos behind buffer"}),
    [](const testing::TestParamInfo<ErrorCase>& info) {
      // Labels must still differ after the replacement, because GoogleTest refuses duplicate names
      // within a suite.
      std::string n = info.param.label;
      for (char& ch : n) {
        if (!isalnum(static_cast<unsigned char>(ch))) ch = '_';
      }
      return n;
    });

TEST(Codec, ForwardPointerToAPlainNameDecodes) {
  // The question's name points forward to the answer's plain name at offset 18.
  const Bytes wire =
      header(7, 0x8000, 1, 1) + ptr(18) + u16(1) + u16(1) + rr(name("b.corp"), 1, 5, {1, 1, 1, 1});
  // After following the pointer the decoder has to resume at offset 14, right behind the two
  // pointer bytes, to find the question's type and class. The target lies ahead of the pointer, so
  // loop detection must not refuse every forward jump.
  const dns::Message message = decode(wire);
  EXPECT_EQ(message.questions[0].name, "b.corp");
  EXPECT_EQ(message.answers[0].name, "b.corp");
}

TEST(Codec, EmptyDataDecodesWithoutDataAndEncodesLengthZero) {
  const Bytes wire = answerOf(1, {});
  dns::Message message = decode(wire);
  // A zero length leaves the data pointer null even for a known type, so code that reads a
  // record's data must check it first. The dump is then just the newline.
  EXPECT_EQ(message.answers[0].data, nullptr);
  EXPECT_EQ(message.answers[0].asString(), "\n");
  EXPECT_EQ(encode(message), wire);
}

TEST(Codec, HeaderFieldsAndRcodeSurviveAndReservedBitsAreCleared) {
  // QR, opcode 2, AA, TC, RD, RA, AD and CD set, RCODE 3 (NXDOMAIN).
  const Bytes wire = header(0xBEEF, 0x97B3, 1, 0) + question(name("x.corp"), 28);
  dns::Message message = decode(wire);
  EXPECT_EQ(message.id, 0xBEEFu);
  EXPECT_EQ(message.qr, 1u);
  EXPECT_EQ(message.opcode, 2u);
  EXPECT_EQ(message.aa, 1u);
  EXPECT_EQ(message.tc, 1u);
  EXPECT_EQ(message.rd, 1u);
  EXPECT_EQ(message.ra, 1u);
  EXPECT_EQ(message.rcode, 3u);
  Bytes expected = wire;
  // The second flags byte goes in as 0xB3, binary 1011 0011. Clearing AD and CD leaves 1000 0011:
  // RA and the RCODE. The first byte, 0x97, comes back unchanged.
  expected[3] = 0x83;  // bits 4 to 6 are written as zero
  EXPECT_EQ(encode(message), expected);
}

// A response with one question and one answer record.
dns::Message oneAnswer(const std::string& questionName, uint32_t type, uint32_t ttl,
                       std::unique_ptr<dns::RData> data) {
  // The record takes over the data, and its class and dataLength are left at their defaults. The
  // tests count on that default class being 1 on the wire, and on the encoder filling in the
  // length.
  dns::Message message;
  message.id = 1;
  message.qr = 1;
  message.questions.emplace_back(questionName, type, 1);
  dns::ResourceRecord record;
  record.name = questionName;
  record.type = type;
  record.ttl = ttl;
  record.data = std::move(data);
  message.answers.push_back(std::move(record));
  return message;
}

TEST(Codec, AnswerNameRepeatingTheQuestionBecomesPointerToOffset12) {
  auto a = std::make_unique<dns::RDataA>();
  a->setAddress("10.1.2.3");
  dns::Message message = oneAnswer("Host.Corp", 1, 30, std::move(a));
  const Bytes wire = encode(message);
  const Bytes expected =
      header(1, 0x8000, 1, 1) + question(name("Host.Corp"), 1) + rr(ptr(12), 1, 30, {10, 1, 2, 3});
  EXPECT_EQ(wire, expected);
  // Nothing set this length before; encode() stored it in the message.
  EXPECT_EQ(message.answers[0].dataLength, 4u);
  // Compression is byte for byte: another case is written out in full.
  message.answers[0].name = "host.corp";
  // Written out, "host.corp" takes 5 + 5 + 1 = 11 bytes in place of the 2-byte pointer, hence 9
  // more. Its "corp" cannot point at "Corp" either.
  EXPECT_EQ(encode(message).size(), expected.size() + 9);
}

TEST(Codec, NameWithTrailingDotEncodesAsWithout) {
  dns::Message a, b;
  a.questions.emplace_back("a.corp.", 1, 1);
  b.questions.emplace_back("a.corp", 1, 1);
  // Only one trailing dot is dropped; an empty label inside a name is an error, as the limits test
  // shows.
  EXPECT_EQ(encode(a), encode(b));
  dns::Message root;
  root.questions.emplace_back("", 2, 1);
  // The root name is a single zero byte. The all-zero header fields show that a new message starts
  // with id and flags at zero.
  EXPECT_EQ(encode(root), header(0, 0, 1, 0) + Bytes{0} + u16(2) + u16(1));
}

TEST(Codec, CompressionNeverPointsIntoTheDataLengthStillToBeWritten) {
  // TTL 0x00000161 ends in the bytes 01 'a'; with the zero length placeholder behind them
  // they spell the wire name "a". The CNAME target "a" must not point there.
  auto cname = std::make_unique<dns::RDataCNAME>();
  cname->setName("a");
  // The question is "q" so that no real name offers an "a" to point at: the only earlier bytes
  // reading 01 'a' 00 are the end of the TTL and the start of the length field.
  dns::Message message = oneAnswer("q", 5, 0x161, std::move(cname));
  const dns::Message reread = decode(encode(message));
  // The cast is unchecked and relies on type 5 decoding into RDataCNAME with data present.
  EXPECT_EQ(static_cast<const dns::RDataCNAME&>(*reread.answers[0].data).getName(), "a");
}

TEST(Codec, NamesOfTheMostLabelsAndTheLongestLabelsRoundTripWithCompression) {
  // 128 one-letter labels (255 characters), and four labels of 63 letters (255 characters).
  std::string manyLabels = "a";
  while (manyLabels.size() < 255) manyLabels += ".b";
  ASSERT_EQ(manyLabels.size(), 255u);
  std::string longLabels;
  // A different letter in each label gives every suffix just one place in the question where it
  // can match. Four labels of 63 and three dots make 255.
  for (char letter : {'w', 'x', 'y'}) longLabels += std::string(63, letter) + ".";
  longLabels += std::string(63, 'z');
  ASSERT_EQ(longLabels.size(), 255u);
  for (const std::string& full : {manyLabels, longLabels}) {
    // The answer's name and its CNAME target (the name without its first label) are each
    // written as a pointer into the question.
    const std::string tail = full.substr(full.find('.') + 1);
    auto cname = std::make_unique<dns::RDataCNAME>();
    cname->setName(tail);
    dns::Message message = oneAnswer(full, 5, 60, std::move(cname));
    const Bytes wire = encode(message);
    // Header 12, question name 257 (one length byte in front and the root byte behind), type and
    // class 4, answer 2 + 10, and 2 for the target's pointer: 287 bytes. A name written out
    // instead of linked would make it longer.
    EXPECT_EQ(wire.size(), 12u + (full.size() + 2) + 4 + (2 + 10) + 2) << full.size();
    const dns::Message reread = decode(wire);
    EXPECT_EQ(reread.questions[0].name, full);
    EXPECT_EQ(reread.answers[0].name, full);
    EXPECT_EQ(static_cast<const dns::RDataCNAME&>(*reread.answers[0].data).getName(), tail);
  }
}

TEST(Codec, EncodeLimitsAndExactTexts) {
  // Each call builds a fresh message with a single question, so one failed encoding cannot affect
  // the next check.
  const auto encodeError = [](const std::string& questionName, uint32_t capacity = 4096) {
    dns::Message message;
    message.questions.emplace_back(questionName, 1, 1);
    return errorOf([&] { encode(message, capacity); });
  };
  std::string name255;
  for (int i = 0; i < 4; ++i) name255 += std::string(63, 'x') + ".";
  // The loop leaves 256 characters, the last one a dot; cutting it gives four full labels and the
  // longest name accepted.
  name255.resize(255);
  EXPECT_EQ(encodeError(name255), "(no error)");
  // The added letter breaks two limits at once, 256 characters in the name and 64 in its last
  // label. The expected text fixes that the total length is checked first.
  EXPECT_EQ(encodeError(name255 + "y"), "Domain name too long to be stored in dns message");
  EXPECT_EQ(encodeError(std::string(63, 'a') + ".corp"), "(no error)");
  EXPECT_EQ(encodeError(std::string(64, 'a') + ".corp"),
            "Encoding failed because of too long domain label (max length is 63 characters)");
  EXPECT_EQ(encodeError("a..corp"), "Encoding failed because of empty domain label: a..corp");

  // "a.corp" query: 12 + 8 + 4 = 24 bytes; it fits exactly, one byte less fails.
  EXPECT_EQ(encodeError("a.corp", 24), "(no error)");
  // Writing shares the reader's bounds check, so a full output buffer reports the same "read"
  // text.
  EXPECT_EQ(encodeError("a.corp", 23), "Try to read behind buffer");

  dns::Message txt;
  dns::ResourceRecord record;
  record.type = 16;
  auto data = std::make_unique<dns::RDataTXT>();
  // addItem() takes the oversized string without complaint. The limit only shows on encoding,
  // where a single byte has to hold the length.
  data->addItem(std::string(256, 'z'));
  record.data = std::move(data);
  txt.answers.push_back(std::move(record));
  EXPECT_EQ(errorOf([&] { encode(txt); }),
            "Encoding failed because of too long character string (max length is 255 "
            "characters)");
}

TEST(Codec, BufferChecks) {
  uint8_t bytes[4] = {0, 1, 2, 3};
  dns::Buffer buffer(bytes, 4);
  buffer.setPos(4);  // the end itself is allowed
  EXPECT_EQ(errorOf([&] { buffer.get8(); }), "Try to read behind buffer");
  EXPECT_EQ(errorOf([&] { buffer.setPos(5); }), "Try to set pos behind buffer");
  dns::Buffer readOnly(static_cast<const uint8_t*>(bytes), 4);
  EXPECT_EQ(readOnly.get16(), 1u);
  // After get16 two bytes are still free, so it is the read-only buffer that refuses the write,
  // not a lack of room.
  EXPECT_THROW(readOnly.put8(1), dns::Exception);
}

// The header the codec and the resolver's hand-built answers share: each count in its own
// place, so that one put in another's is seen (the resolver's tests compare against the codec).
TEST(Codec, HeaderPutsEachSectionCountInItsPlace) {
  uint8_t bytes[12] = {};
  dns::Buffer buffer(bytes, sizeof bytes);
  // Four different counts make any two swapped fields visible. The position must end at 12, where
  // the first question begins.
  buffer.putHeader(0xBEEF, 0x8183, {1, 2, 3, 4});
  EXPECT_EQ(Bytes(bytes, bytes + sizeof bytes), header(0xBEEF, 0x8183, 1, 2, 3, 4));
  EXPECT_EQ(buffer.getPos(), 12u);

  dns::Message message = decode(header(0x0102, 0x0100, 1, 0) + question(name("x.corp"), 1));
  // The decoded header said zero additional records. The encoder must count the records it holds,
  // giving 3, and not repeat the number it once read.
  for (int i = 0; i < 3; ++i) message.additional.emplace_back();
  const Bytes wire = encode(message);
  EXPECT_EQ(Bytes(wire.begin(), wire.begin() + 12), header(0x0102, 0x0100, 1, 0, 0, 3));

  // One byte short of the 12 a header needs.
  uint8_t shortBytes[11] = {};
  dns::Buffer tooShort(shortBytes, sizeof shortBytes);
  EXPECT_EQ(errorOf([&] { tooShort.putHeader(1, 0, {}); }), "Try to read behind buffer");
}

TEST(Codec, MessageDump) {
  dns::Message message = decode(answerOf(1, {10, 0, 0, 1}));
  // The flags 0x8180 also carry RD and RA, but the dump names only QR and the opcode. Sections
  // without records get no heading.
  EXPECT_EQ(message.asString(),
            "Header:\nID: 0x1234\n  fields: [ QR: 1 opCode: 0 ]\n  QDcount: 1\n  ANcount: 1\n"
            "  NScount: 0\n  ARcount: 0\nQueries:\n  <DNS Question: a.corp qtype=1 qclass=1\n"
            "Answers:\n  <<RData A addr=10.0.0.1\n");
  message.clear();
  EXPECT_TRUE(message.questions.empty() && message.answers.empty());
  // clear() empties the sections but keeps the id, so code that reuses a message has to set a new
  // one itself.
  EXPECT_EQ(message.id, 0x1234u);
}

}  // namespace
