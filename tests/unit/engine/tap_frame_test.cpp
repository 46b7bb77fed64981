// The frame buffer: size limits, payload length rules, hex text, the log dump and ICMP
// error replies checked byte for byte.
#include "engine/tap_frame.h"

#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>

#include <sstream>

#include "engine/frame_pool.h"
#include "runtime/sys_exception.h"
#include "support/ip_packet_builder.h"

using skiffen::TapFrame;
using testsupport::Hex;
using testsupport::HexBytes;

namespace {

// Exercises TapFrame, a fixed buffer whose 3-byte header comes before the payload, together with
// its hex and log output and the ICMP errors built from it. The tests fill a frame through a
// constructor or by setting its counters, then check how data, ioBuffer, bytesTransferred and
// payloadLength agree. ErrorOf turns an expected exception into its text, with an empty string for
// success, so that refusals can be checked in tables. DumpTest swaps the process-wide default
// logger for one that writes to a string and puts the old one back afterwards.
std::string ErrorOf(const std::function<void()>& action) {
  try {
    action();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "";
}

TEST(TapFrame, EmptyFrameState) {
  auto frame = std::make_unique<TapFrame>();
  EXPECT_EQ(frame->data, frame->ioBuffer);
  EXPECT_EQ(9216u, frame->bytesToTransfer);
  EXPECT_EQ(0u, frame->payloadLength);
  EXPECT_EQ(0u, frame->bytesTransferred);
  EXPECT_TRUE(frame->ioGood);
  // Arming moves ioBuffer behind the 3 header bytes, so that a received packet lands where the
  // payload belongs. The read is then limited to 9003 bytes, the payload maximum, and not to the
  // 9213 that remain in the buffer.
  frame->ArmForReceive();
  EXPECT_EQ(frame->data + 3, frame->ioBuffer);
  EXPECT_EQ(9003u, frame->bytesToTransfer);
}

// The payload limit (9003) and the frame limit (9216) are separate: 9004 payload bytes plus the
// header would fit the buffer and are refused all the same.
TEST(TapFrame, SizeLimits) {
  std::vector<std::uint8_t> bytes(9217, 0xAB);
  // The count of 70000 exceeds the 9217 source bytes as well, so the limit has to be checked
  // before anything is copied.
  struct Case {
    bool payload;
    std::size_t count;
    bool fails;
  } cases[] = {{true, 0, false},     {true, 9003, false}, {true, 9004, true}, {true, 70000, true},
               {false, 9216, false}, {false, 9217, true}, {false, 3, false}};
  for (const Case& c : cases) {
    std::unique_ptr<TapFrame> frame;
    const std::string error = ErrorOf([&] {
      frame = c.payload ? std::make_unique<TapFrame>(TapFrame::kPayload, bytes.data(), c.count)
                        : std::make_unique<TapFrame>(TapFrame::kWholeFrame, bytes.data(), c.count);
    });
    if (c.fails) {
      EXPECT_NE(std::string::npos, error.find("Input data is larger than the maximum allowed"))
          << c.count << ": " << error;
      continue;
    }
    ASSERT_EQ("", error) << c.count;
    if (c.payload) {
      EXPECT_EQ(c.count, frame->payloadLength);
      EXPECT_EQ(c.count + 3, frame->bytesTransferred);
      EXPECT_EQ(c.count + 3, frame->bytesToTransfer);
      // Building from a payload leaves the first header byte at zero until someone sets it.
      EXPECT_EQ(0, frame->data[0]);
      if (c.count > 0) {
        EXPECT_EQ(0xAB, frame->data[3 + c.count - 1]);
      }
    } else {
      EXPECT_EQ(c.count, frame->bytesTransferred);
      // A whole frame includes its header, so 3 bytes is the case with an empty payload.
      EXPECT_EQ(c.count - 3, frame->payloadLength);
      EXPECT_EQ(0xAB, frame->data[c.count - 1]);
    }
  }
}

// The payloadLength field and PayloadLength() can differ: the method reports 0 until more than the
// 3 header bytes have been transferred. From the fourth byte on it returns the full field, here
// 500, even if the rest has not arrived; PayloadEnd() follows it, at 3 + 500.
TEST(TapFrame, PayloadLengthCountsOnlyAfterTheHeader) {
  auto frame = std::make_unique<TapFrame>();
  frame->payloadLength = 500;
  frame->bytesTransferred = 3;
  EXPECT_EQ(0u, frame->PayloadLength());
  EXPECT_EQ(frame->data + 3, frame->PayloadEnd());
  frame->bytesTransferred = 4;
  EXPECT_EQ(500u, frame->PayloadLength());
  EXPECT_EQ(frame->data + 503, frame->PayloadEnd());
}

TEST(TapFrame, FramesAreRecycledThroughThePool) {
  // Warm the pool, then a burst of frames comes back from it without new heap blocks.
  {
    std::vector<std::unique_ptr<TapFrame>> warm(8);
    for (auto& f : warm) f = std::make_unique<TapFrame>();
  }
  // The pool is reached through a static function and other tests use it too, so only the
  // differences between two readings mean something.
  const auto before = TapFrame::Pool().GetStats();
  for (int i = 0; i < 1000; ++i) {
    auto a = std::make_unique<TapFrame>();
    auto b = std::make_unique<TapFrame>();
  }
  const auto after = TapFrame::Pool().GetStats();
  EXPECT_EQ(before.fresh, after.fresh);
  // 1000 rounds with two frames each make 2000 allocations. At most two frames are alive at once,
  // well within the 8 that were returned before.
  EXPECT_EQ(before.reused + 2000, after.reused);
}

TEST(ToHexString, Layouts) {
  const std::uint8_t two[] = {0x0A, 0xFF};
  EXPECT_EQ("0A:FF", skiffen::toHexString(two, 2, 0, true));
  EXPECT_EQ("0AFF", skiffen::toHexString(two, 2, 0, false));
  EXPECT_EQ("", skiffen::toHexString(two, 0, 16, true));
  std::vector<std::uint8_t> sixteen(16, 0x01);
  const std::string line = skiffen::toHexString(sixteen.data(), 16, 16, true);
  // 32 digits, 15 colons and one newline: a full last line ends in a newline without a colon. When
  // more bytes follow, the colon stays in front of the newline, as in the three-byte case below.
  EXPECT_EQ(16u * 2 + 15 + 1, line.size());
  EXPECT_EQ('\n', line.back());
  const std::uint8_t three[] = {1, 2, 3};
  EXPECT_EQ("01:02:\n03", skiffen::toHexString(three, 3, 2, true));
  EXPECT_EQ("0102\n03", skiffen::toHexString(three, 3, 2, false));
}

// Captures what is logged through spdlog's default logger. The sink keeps a reference to out_, so
// TearDown must restore the previous logger before the fixture and its stream are destroyed.
class DumpTest : public ::testing::Test {
 protected:
  void SetUp() override {
    previous_ = spdlog::default_logger();
    auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(out_);
    auto logger = std::make_shared<spdlog::logger>("dump", sink);
    // The message is followed by a bar and the function name of the log call, so the tests also
    // see which function the entry is attributed to.
    logger->set_pattern("%v|%!");
    logger->set_level(spdlog::level::debug);
    spdlog::set_default_logger(logger);
  }
  void TearDown() override { spdlog::set_default_logger(previous_); }
  std::ostringstream out_;
  std::shared_ptr<spdlog::logger> previous_;
};

TEST_F(DumpTest, SeventeenBytePayloadGivesTwoLines) {
  std::vector<std::uint8_t> payload(17);
  // Each byte holds its own index, which makes the order and the line break visible: the 17th
  // byte, 0x10, begins the second line.
  for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<std::uint8_t>(i);
  TapFrame frame(TapFrame::kPayload, payload.data(), payload.size());
  frame.data[0] = 0x0A;
  frame.data[1] = 0x01;
  frame.data[2] = 0x02;
  TapFrame::Dump(frame, "Invalid header");
  EXPECT_EQ(
      "Invalid header header= 0A0102\n"
      "00:01:02:03:04:05:06:07:08:09:0A:0B:0C:0D:0E:0F:\n"
      "10|skiffen::TapFrame::Dump\n",
      out_.str());
}

TEST_F(DumpTest, NothingAboveDebugLevel) {
  spdlog::default_logger()->set_level(spdlog::level::info);
  // A null pointer is accepted here because the payload count is 0.
  TapFrame frame(TapFrame::kPayload, nullptr, 0);
  TapFrame::Dump(frame, "x");
  EXPECT_EQ("", out_.str());
}

// Offending UDP packet 10.0.0.1:40000 -> 10.0.0.2:53 with 10 payload bytes, and the
// expected replies, computed independently.
const char* kOffending20 =
    "4500002612344000401114910A0000010A0000029C40003500124A4830313233343536373839";
const char* kReply20 =
    "45000038123440004001148F0A0000020A0000010303162D000000004500002612344000401114910A00000"
    "10A0000029C40003500124A48";
const char* kOffending24 =
    "4600002A123440004011118B0A0000010A000002010101019C40003500124A4830313233343536373839";
const char* kReply24 =
    "4600004012344000400111850A0000020A000001010101010303162D000000004600002A123440004011118B"
    "0A0000010A000002010101019C40003500124A48";

// The reply holds an IP header as long as the offending one, 8 bytes of ICMP header, then the
// offending header and the 8 bytes after it: 20 + 8 + 20 + 8 = 56, or 24 + 8 + 24 + 8 = 64 with
// one word of options.
TEST(BuildIcmpError, RepliesByteForByte) {
  struct Case {
    const char* offending;
    const char* reply;
    std::uint32_t total;
  } cases[] = {{kOffending20, kReply20, 56}, {kOffending24, kReply24, 64}};
  for (const Case& c : cases) {
    const auto bytes = HexBytes(c.offending);
    TapFrame offending(TapFrame::kPayload, bytes.data(), bytes.size());
    auto reply = std::make_unique<TapFrame>();
    reply->ArmForReceive();
    TapFrame::BuildIcmpError(reply, offending, 3, 3);
    EXPECT_EQ(c.total, reply->payloadLength);
    // Here bytesTransferred equals the payload length, without the 3 header bytes that the payload
    // constructor adds.
    EXPECT_EQ(c.total, reply->bytesTransferred);
    EXPECT_EQ(c.reply, Hex({reply->Payload(), reply->Payload() + reply->PayloadLength()}));
    // Summing a header together with its correct checksum gives 0. The length comes from the low
    // nibble of the first byte, counted in 4-byte words.
    EXPECT_EQ(0, testsupport::ReferenceChecksum(reply->Payload(), (bytes[0] & 0x0F) * 4));
  }
}

TEST(BuildIcmpError, ShortPacketsAreRefused) {
  const auto full = HexBytes(kOffending20);
  struct Case {
    std::size_t length;
    const char* message;
  } cases[] = {{19, "Payload size to small to be an ip packet"},
               {0, "Payload size to small to be an ip packet"},
               {27, "Payload size to small to create icmp error message"}};
  for (const Case& c : cases) {
    TapFrame offending(TapFrame::kPayload, full.data(), c.length);
    auto reply = std::make_unique<TapFrame>();
    reply->ArmForReceive();
    const std::string error = ErrorOf([&] { TapFrame::BuildIcmpError(reply, offending, 3, 1); });
    EXPECT_NE(std::string::npos, error.find(c.message)) << c.length << ": " << error;
    EXPECT_EQ(0u, reply->payloadLength) << "reply must stay as the caller made it";
  }
  // A header length below 20 bytes is no IPv4 header.
  auto bad = full;
  // The low nibble 4 means 4 * 4 = 16 bytes of header, the number the message reports.
  bad[0] = 0x44;
  TapFrame offending(TapFrame::kPayload, bad.data(), bad.size());
  auto reply = std::make_unique<TapFrame>();
  EXPECT_NE(std::string::npos, ErrorOf([&] {
                                 TapFrame::BuildIcmpError(reply, offending, 3, 1);
                               }).find("Invalid IPv4 header length 16"));
}

}  // namespace
