// Two engines whose underlay reorders the link's records by thousands (a bridge in a middle
// namespace holds some back while many others pass, as jitter does on a fast path) and plays
// some of them back again: every datagram sent through the tunnel arrives exactly once, no
// genuine record is refused, and every record played back is refused and counted.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/engine/tunnel_sockets.h"
#include "support/engine/two_engines.h"
#include "support/netns.h"
#include "support/record_reorderer.h"

namespace {

using namespace std::chrono_literals;
using testsupport::Fd;

constexpr uint16_t kPort = 5999;
constexpr uint32_t kDatagrams = 60000;
constexpr size_t kPayload = 1000;
constexpr uint32_t kBurst = 32;
// About 12,000 datagrams a second: modest enough for a loaded machine, and the reordering is
// counted in records, so it spans thousands of them whatever the rate.
constexpr auto kBurstGap = 2500us;

class RecordReorderingTest : public testsupport::TwoEnginesTest {
 protected:
  void SetUp() override {
    a = std::make_unique<testsupport::NetNs>("rr7a");
    b = std::make_unique<testsupport::NetNs>("rr7b");
    middle = std::make_unique<testsupport::NetNs>("rr7m");
    // a and b share one subnet; the middle passes frames between them, no address of its own.
    toA = std::make_unique<testsupport::VethPair>(*a, "rr7a0", "192.168.81.1/24", *middle, "rr7ma",
                                                  "");
    toB = std::make_unique<testsupport::VethPair>(*b, "rr7b0", "192.168.81.2/24", *middle, "rr7mb",
                                                  "");
    // The engines send their datagrams in batches that the device would leave joined: the
    // ends cut them, so that each record is a frame of its own on the path.
    a->check({testsupport::NetNs::ipTool(), "link", "set", "dev", "rr7a0", "gso_max_segs", "1"});
    b->check({testsupport::NetNs::ipTool(), "link", "set", "dev", "rr7b0", "gso_max_segs", "1"});
    testsupport::RecordReorderer::Options path;
    path.holdShare = 0.05;
    path.holdMin = 100;
    path.holdMax = 3000;
    path.nearCopyEvery = 997;
    path.nearCopyAfter = 40;
    path.farCopyEvery = 1009;
    path.farCopyAfter = 15000;  // past the window even behind the farthest held record
    reorderer = std::make_unique<testsupport::RecordReorderer>(*middle, "rr7ma", "rr7mb", path);
    StartEngines(*a, *b);
    ASSERT_NO_FATAL_FAILURE(CreateTunnels("rr7t", "10.81.0.1", "10.81.0.2"));
  }
  void TearDown() override {
    TwoEnginesTest::TearDown();
    reorderer.reset();
    toA.reset();
    toB.reset();
  }

  Json::Value LinkStats(testsupport::EngineHarness& e) {
    Json::Value query;
    query["Command"] = "QueryLinkStats";
    return Ask(e, query)["Response"]["Message"][0]["Links"][0]["Stats"];
  }

  std::unique_ptr<testsupport::NetNs> a, b, middle;
  std::unique_ptr<testsupport::VethPair> toA, toB;
  std::unique_ptr<testsupport::RecordReorderer> reorderer;
};

TEST_F(RecordReorderingTest, RecordsReorderedByThousandsArriveOnceAndPlayedBackOnesAreRefused) {
  Connect({}, 30s);
  // Pings both ways first: each side has opened the other's records and seals its own from
  // then on. (The few records sealed before that carry numbers far below them: held back past
  // the first of them, they would count as late, as on any path.)
  ASSERT_EQ(a->run({"ping", "-c", "3", "-i", "0.2", "-W", "2", "10.81.0.2"}, nullptr, 20s), 0);
  ASSERT_EQ(b->run({"ping", "-c", "3", "-i", "0.2", "-W", "2", "10.81.0.1"}, nullptr, 20s), 0);
  reorderer->Meddle();
  Fd receiver;
  Fd sender;
  b->runOnThread([&] {
    receiver = Fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    const int big = 8 << 20;
    ::setsockopt(receiver.fd, SOL_SOCKET, SO_RCVBUFFORCE, &big, sizeof(big));
    const sockaddr_in at = testsupport::Address("10.81.0.2", kPort);
    ASSERT_EQ(::bind(receiver.fd, reinterpret_cast<const sockaddr*>(&at), sizeof(at)), 0)
        << std::strerror(errno);
  });
  a->runOnThread([&] { sender = Fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)); });
  ASSERT_GE(receiver.fd, 0);
  ASSERT_GE(sender.fd, 0);

  // Each datagram carries its number; the receiver counts how often each one arrives.
  std::vector<uint32_t> arrivals(kDatagrams, 0);
  uint64_t strangers = 0;
  std::atomic<bool> sending{true};
  std::thread reading([&] {
    std::vector<char> buffer(2048);
    auto quietSince = std::chrono::steady_clock::now();
    // Reads until the sender is done and nothing came for a second (at most two minutes).
    const auto end = quietSince + 120s;
    while (std::chrono::steady_clock::now() < end) {
      if (!testsupport::Readable(receiver.fd, 100ms)) {
        if (!sending && std::chrono::steady_clock::now() - quietSince > 1s) break;
        continue;
      }
      const ssize_t n = ::recv(receiver.fd, buffer.data(), buffer.size(), MSG_DONTWAIT);
      if (n < static_cast<ssize_t>(sizeof(uint32_t))) continue;
      quietSince = std::chrono::steady_clock::now();
      uint32_t number;
      std::memcpy(&number, buffer.data(), sizeof(number));
      if (number < kDatagrams) {
        arrivals[number]++;
      } else {
        strangers++;
      }
    }
  });
  const sockaddr_in to = testsupport::Address("10.81.0.2", kPort);
  std::vector<char> payload(kPayload, 'r');
  auto next = std::chrono::steady_clock::now();
  for (uint32_t number = 0; number < kDatagrams; ++number) {
    std::memcpy(payload.data(), &number, sizeof(number));
    ::sendto(sender.fd, payload.data(), payload.size(), 0, reinterpret_cast<const sockaddr*>(&to),
             sizeof(to));
    if (number % kBurst == kBurst - 1) {
      next += kBurstGap;
      std::this_thread::sleep_until(next);
    }
  }
  sending = false;
  reading.join();

  uint32_t lost = 0;
  uint32_t twice = 0;
  for (const uint32_t count : arrivals) {
    lost += count == 0;
    twice += count > 1;
  }
  const testsupport::RecordReorderer::Counts path = reorderer->xToY();
  const Json::Value stats = LinkStats(*eb);
  const std::string seen =
      "path: " + std::to_string(path.records) + " records, " + std::to_string(path.held) +
      " held back, " + std::to_string(path.nearCopies) + " played back soon, " +
      std::to_string(path.farCopies) + " played back late; receiver: " + stats.toStyledString();
  ASSERT_GE(path.held, 1000u) << seen;
  ASSERT_GT(path.nearCopies, 20u) << seen;
  ASSERT_GT(path.farCopies, 20u) << seen;
  EXPECT_EQ(twice, 0u) << "datagrams delivered twice; " << seen;
  EXPECT_EQ(strangers, 0u);
  // The receiving link dropped nothing before judging its records.
  EXPECT_FALSE(stats.isMember("receiveQueueDrops")) << seen;
  EXPECT_FALSE(stats.isMember("socketDrops")) << seen;
  // A loaded machine loses the odd datagram on the way (a device's backlog); records refused
  // as replays would lose every held one (thousands).
  EXPECT_LE(lost, kDatagrams / 1000) << "datagrams lost; " << seen;
  // Each copy played back is refused, as seen before or as too old; no genuine record is.
  EXPECT_EQ(stats["replayedRecords"].asUInt64(), path.nearCopies) << seen;
  EXPECT_EQ(stats["lateRecords"].asUInt64(), path.farCopies) << seen;
  EXPECT_FALSE(stats.isMember("forgedRecords")) << seen;
  EXPECT_EQ(ea->Quit(), 0);
  EXPECT_EQ(eb->Quit(), 0);
}

}  // namespace
