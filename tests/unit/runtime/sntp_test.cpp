/*
 * Tests the time query against a small UDP responder on the local machine, so that answers,
 * silence and broken replies can be chosen per request. A test gives the responder a function from
 * request number to reply, passes its port in the options and checks the returned time or offset.
 * Failure is reported as -1 for a time and as 0 for an offset.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <ctime>
#include <functional>
#include <optional>
#include <thread>
#include <vector>

#include "runtime/sntp_client.h"
#include "runtime/time_utils.h"
#include "support/runtime/sntp_responder.h"

namespace core {
namespace {

using namespace std::chrono_literals;

using orvane::test::SntpResponder;
using Responder = SntpResponder;

std::vector<uint8_t> replyFor(int64_t since1970) { return orvane::test::sntpReplyFor(since1970); }

// Keeps the retry scheme but shortens its times, so a query that gets no answer ends in under half
// a second instead of several seconds.
SntpOptions fastOptions(uint16_t port) {
  SntpOptions options;
  options.port = port;
  options.receiveTimeout = 100ms;
  options.retryWaits = {10ms, 20ms, 30ms};
  return options;
}

TEST(Sntp, DefaultsAreTheServiceTimings) {
  const SntpOptions defaults;
  EXPECT_EQ(defaults.port, 123);
  EXPECT_EQ(defaults.receiveTimeout, 1000ms);
  EXPECT_EQ(defaults.retryWaits[0], 250ms);
  EXPECT_EQ(defaults.retryWaits[1], 500ms);
  EXPECT_EQ(defaults.retryWaits[2], 750ms);
}

TEST(Sntp, GoodAnswerGivesTheServerTime) {
  Responder server([](int) { return replyFor(1714557600); });
  EXPECT_EQ(TimeUtils::ntpTimeInternal("127.0.0.1", fastOptions(server.port())), 1714557600);
  EXPECT_EQ(TimeUtils::ntpTime("localhost", fastOptions(server.port())), 1714557600);
  // One request for each of the two calls: a good first answer must not cause another try.
  EXPECT_EQ(server.requests(), 2);
  EXPECT_TRUE(server.requestsWellFormed()) << "the request must be 0x1B and 47 zero bytes";
}

// The lower limit works out at 3 * 100 + 10 + 20 + 30 = 360 ms. There is no upper limit, because a
// busy machine may take longer.
TEST(Sntp, SilenceGivesMinusOneAfterThreeTriesWithTheWaits) {
  Responder server([](int) { return std::nullopt; });
  const auto options = fastOptions(server.port());
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(TimeUtils::ntpTime("127.0.0.1", options), -1);
  const auto elapsed = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(server.requests(), 3);
  // Three receive time-outs, and the wait after each failure (the last one included).
  EXPECT_GE(elapsed, 3 * options.receiveTimeout + 10ms + 20ms + 30ms);
  // After a failure the offset is 0, so a caller cannot tell it from a clock that is exactly
  // right.
  EXPECT_EQ(TimeUtils::ntpTimeOffset("127.0.0.1", options), 0);
}

TEST(Sntp, RetriesUntilAnAnswerComes) {
  // Requests are numbered from 0: 0 and 1 stay unanswered and 2 gets the reply, which makes three
  // requests.
  Responder server([](int n) -> std::optional<std::vector<uint8_t>> {
    if (n < 2) return std::nullopt;
    return replyFor(1714557600);
  });
  EXPECT_EQ(TimeUtils::ntpTime("127.0.0.1", fastOptions(server.port())), 1714557600);
  EXPECT_EQ(server.requests(), 3);
}

TEST(Sntp, BadRepliesFail) {
  const std::vector<std::vector<uint8_t>> bad = {
      std::vector<uint8_t>(47, 0),  // short
      std::vector<uint8_t>(48, 0),  // transmit time 1900
      replyFor(-10),                // before 1970
  };
  for (size_t i = 0; i < bad.size(); ++i) {
    Responder server([&](int) { return bad[i]; });
    EXPECT_EQ(TimeUtils::ntpTimeInternal("127.0.0.1", fastOptions(server.port())), -1)
        << "case " << i;
  }
  // The .invalid ending is reserved and does not resolve, so this covers a failed name lookup.
  EXPECT_EQ(TimeUtils::ntpTimeInternal("no-such-host.invalid", fastOptions(123)), -1);
}

// The second may change between making the reply and reading the local clock, so one second either
// way is allowed: for a shift of 3600, 3599 to 3601 passes.
TEST(Sntp, OffsetIsServerMinusLocalTime) {
  for (int64_t shift : {int64_t{3600}, int64_t{-86400}, int64_t{0}}) {
    Responder server([shift](int) { return replyFor(std::time(nullptr) + shift); });
    const int64_t offset = TimeUtils::ntpTimeOffset("127.0.0.1", fastOptions(server.port()));
    EXPECT_GE(offset, shift - 1) << shift;
    EXPECT_LE(offset, shift + 1) << shift;
  }
}

// Four different bytes make a wrong byte order visible. Less the 2208988800 seconds between 1900
// and 1970, the result is 1715952160.
TEST(Sntp, TransmitTimeReadsBigEndianSecondsAtOffset40) {
  std::vector<uint8_t> reply(48, 0);
  reply[40] = 0xE9;  // 0xE9F1D8A0 = 3924940960
  reply[41] = 0xF1;
  reply[42] = 0xD8;
  reply[43] = 0xA0;
  EXPECT_EQ(SntpClient::transmitTime(reply.data(), reply.size()), 3924940960LL - 2208988800LL);
  // With 40 bytes the reply ends just before the time field, so the length must be checked before
  // the field is read.
  EXPECT_EQ(SntpClient::transmitTime(reply.data(), 40), -1);
}

}  // namespace
}  // namespace core
