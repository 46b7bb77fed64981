// What other devices' pushes and failing discoveries cost, and how long this device repeats
// itself: a line about dropped or refused input at most once a minute per reason, the
// discoveries that peers' new links cause paced per sending device and in all, a link's
// set-up pushes bounded to a dozen, its deadline kept to the millisecond by a timer of its
// own, and a late push for an ended link said once.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "linkmanager/link_manager.h"
#include "runtime/actions/core_actions.h"
#include "runtime/actions/link_manager_actions.h"
#include "runtime/actions/server_actions.h"
#include "runtime/enums.h"
#include "support/eventually.h"
#include "support/linkmanager/link_pair.h"
#include "support/linkmanager/link_pair_checks.h"

namespace orvane::test {
namespace {

using namespace linkchecks;

constexpr const char* kForger = "c0000000-0000-4000-8000-00000000000c";

std::string numberedGuid(char head, int n) {
  char text[40];
  std::snprintf(text, sizeof(text), "%c0000000-0000-4000-8000-%012d", head, n);
  return text;
}

// A SIP push for link `id` from `sender` to B, claiming `ipv4` as the sender's address.
Json::Value sipPush(const std::string& id, const std::string& sender, const std::string& ipv4) {
  Json::Value m(Json::objectValue);
  m["contextType"] = "SIP";
  m["SenderId"] = sender;
  m["RemoteId"] = LinkPair::deviceOf(kB);
  m["LinkId"] = id;
  m["LinkIpv4"] = ipv4;
  m["LinkIpv6"] = "";
  m["LinkCas"] = "cas-" + id;
  m["LinkCasDone"] = true;
  m["LinkFingerprint"] = "fpr-" + id;
  return m;
}

std::size_t discoveryCountOf(LinkManagerHarness& h) {
  return h.requests(core::ModuleType::Server, core::server_action::kPeerDiscovery).size();
}

std::size_t refusalEvents(LinkManagerHarness& h, const std::string& errorId) {
  std::size_t n = 0;
  for (const Seen& s : h.requests(core::ModuleType::Core, core::core_action::kErrorEvent)) {
    if (s.params["errorId"].asString() == errorId) ++n;
  }
  return n;
}

// Waits until B handled every push published before: a push to a link B holds goes last, and
// its CreateLink shows it was handled (pushes are handled in order).
void drainPushes(LinkPair& pair, const std::string& liveLink, std::size_t createLinksBefore) {
  pair.b().publishPush(sipPush(liveLink, LinkPair::deviceOf(kA), LinkPair::addressOf(kA)));
  ASSERT_TRUE(waitEngine(pair.b(), "CreateLink", liveLink, createLinksBefore + 1));
}

// Pushes for a live link from ever new claimed senders: one line, however many.
TEST(LinkManagerRepeats, PushesFromEverNewClaimedSendersGiveOneLine) {
  LinkPair pair;
  const std::string id = connect(pair);
  const std::size_t before = engineRequests(pair.b(), "CreateLink", id).size();
  LogCapture logs;
  for (int i = 0; i < 200; ++i) {
    Json::Value m = sipPush(id, numberedGuid('d', i), LinkPair::addressOf(kA));
    m["contextType"] = i % 2 == 0 ? "SIP" : "LINK_ERROR";
    pair.b().publishPush(m);
  }
  drainPushes(pair, id, before);
  EXPECT_EQ(logs.countAtOrAbove(spdlog::level::info, "who is not its peer"), 1u);
  EXPECT_EQ(engineRequests(pair.b(), "CreateLink", id).size(), before + 1)
      << "a push from another device reached the engine";
}

// New links naming another device's address: the discoveries they cost are paced per sending
// device and in all, and each refusal is not a line (nor an event) of its own.
TEST(LinkManagerRepeats, DiscoveriesForPeersNewLinksArePacedPerSenderAndInAll) {
  LinkPair pair;
  const std::string live = connect(pair);
  const std::size_t liveCreates = engineRequests(pair.b(), "CreateLink", live).size();
  const std::size_t before = discoveryCountOf(pair.b());
  LogCapture logs;
  // One device: 300 new links, each claiming device a's address.
  for (int i = 0; i < 300; ++i) {
    pair.b().publishPush(sipPush(numberedGuid('e', i), kForger, LinkPair::addressOf(kA)));
  }
  drainPushes(pair, live, liveCreates);
  // The links' discoveries, and the refusal their answer brings, may come after the pushes
  // were handled; the refusal's event follows its line. Wait for the event, then count.
  const std::string refused = "handleDiscoveryResponse: peer link refused";
  EXPECT_TRUE(orvane::test::eventually([&] { return refusalEvents(pair.b(), refused) > 0; }));
  const std::size_t fromOne = discoveryCountOf(pair.b()) - before;
  EXPECT_GE(fromOne, 1u);
  EXPECT_LE(fromOne, 30u) << "discoveries for one sending device";
  EXPECT_EQ(logs.countAtOrAbove(spdlog::level::info, "refused: the peer"), 1u);
  EXPECT_EQ(refusalEvents(pair.b(), refused), 1u);
  // The links dropped (past the pace, or past the bound of links waiting for their answer,
  // whichever the timing hits first): at most one line for each.
  const auto dropLines = [&] {
    return std::make_pair(logs.countAtOrAbove(spdlog::level::info, "come faster than"),
                          logs.countAtOrAbove(spdlog::level::info, "handlePushSip: new links"));
  };
  EXPECT_GE(dropLines().first + dropLines().second, 1u);
  EXPECT_LE(dropLines().first, 1u);
  EXPECT_LE(dropLines().second, 1u);

  // Ever new claimed senders: the pace in all holds.
  for (int i = 0; i < 400; ++i) {
    pair.b().publishPush(
        sipPush(numberedGuid('f', i), numberedGuid('9', i), LinkPair::addressOf(kA)));
  }
  drainPushes(pair, live, liveCreates + 1);
  const std::size_t fromMany = discoveryCountOf(pair.b()) - before - fromOne;
  EXPECT_LE(fromMany, 150u) << "discoveries for invented senders";
  EXPECT_EQ(logs.countAtOrAbove(spdlog::level::info, "refused: the peer"), 1u);
  EXPECT_EQ(refusalEvents(pair.b(), refused), 1u);
  EXPECT_LE(dropLines().first, 1u);
  EXPECT_LE(dropLines().second, 1u);
  // The live link is untouched.
  EXPECT_TRUE(listedLink(pair.b(), live)["LinkId"].isString());
}

// Discoveries failing while a program tries many addresses: one warning, not one per link.
TEST(LinkManagerRepeats, FailingDiscoveriesAreSaidOnce) {
  Json::Value overrides;
  overrides["LinkManager"]["DiscoveryRetryDelay"] = 600;
  LinkPair pair(overrides);
  pair.setDiscovery(kA, LinkPair::Discovery::fail("500"));
  LogCapture logs;
  for (int host = 1; host <= 30; ++host) {
    EXPECT_TRUE(pair.a()
                    .ask(core::link_manager_action::kCreateLink,
                         createParams("100.64.1." + std::to_string(host), 22))
                    .status);
  }
  ASSERT_TRUE(
      pair.a().waitForRequests(core::ModuleType::Server, core::server_action::kPeerDiscovery, 30));
  ASSERT_TRUE(eventually(
      [&] { return logs.countAtOrAbove(spdlog::level::warn, "failed for now") > 0; }, 20s));
  EXPECT_FALSE(eventually(
      [&] { return logs.countAtOrAbove(spdlog::level::warn, "failed for now") > 1; }, 2s))
      << logs.countAtOrAbove(spdlog::level::warn, "failed for now") << " warnings";
  EXPECT_LE(logs.countAtOrAbove(spdlog::level::info, "discovery of link"), 2u);
}

// A link whose peer never answers sends at most a dozen set-up pushes, however short their
// interval.
TEST(LinkManagerRepeats, ALinkSendsAtMostADozenSetUpPushes) {
  Json::Value overrides;
  overrides["LinkManager"]["SetupPushMaxInterval"] = 0.05;
  LinkPair pair(overrides);
  pair.deliverPushes(kA, false);
  const std::string id = linkchecks::requestLink(pair, kA, 22);
  const auto sent = [&] {
    std::size_t n = 0;
    for (const Json::Value& push : pushesOf(pair, kA, "SIP")) n += push["LinkId"] == id;
    return n;
  };
  ASSERT_TRUE(eventually([&] { return sent() >= 12; }, 20s)) << sent();
  EXPECT_FALSE(eventually([&] { return sent() > 12; }, 3s)) << sent() << " set-up pushes";
}

// A link not up by its deadline ends then, not at some later tick (here there is none).
TEST(LinkManagerRepeats, ALinkEndsAtItsDeadline) {
  Json::Value overrides;
  overrides["LinkManager"]["LinkSetupTimeout"] = 2;
  LinkPair pair(overrides);
  pair.deliverPushes(kA, false);
  const auto start = std::chrono::steady_clock::now();
  const std::string id = linkchecks::requestLink(pair, kA, 22);
  ASSERT_TRUE(waitSetUpPush(pair, kA, id));
  const Json::Value failed = waitEvent(pair.a(), id, "FAILED");
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(failed.isNull()) << "the link never ended";
  EXPECT_EQ(failed["reason"].asString(), "INCOMPLETE_A_SEND_REQ");
  EXPECT_GE(took, std::chrono::milliseconds(1900)) << "ended before its deadline";
  EXPECT_TRUE(listedLink(pair.a(), id).isNull());
  // Its peer is told, and its pushes stop.
  const std::size_t pushes = pushesOf(pair, kA, "SIP").size();
  EXPECT_FALSE(eventually([&] { return pushesOf(pair, kA, "SIP").size() > pushes; }, 1s));
}

// The peer repeats its pushes for a link this device ended: said once for that link.
TEST(LinkManagerRepeats, LatePushesForAnEndedLinkAreSaidOnce) {
  LinkPair pair;
  const std::string id = connect(pair);
  pair.deliverPushes(kB, false);  // A keeps its side: B's end does not reach it
  Json::Value del(Json::objectValue);
  del["LinkId"] = id;
  ASSERT_TRUE(pair.b().ask(core::link_manager_action::kDeleteLink, del).status);
  LogCapture logs;
  for (int i = 0; i < 30; ++i) {
    pair.b().publishPush(sipPush(id, LinkPair::deviceOf(kA), LinkPair::addressOf(kA)));
  }
  // A new link's push after them shows the 30 were handled (pushes are handled in order).
  const std::string other = numberedGuid('e', 77);
  pair.b().publishPush(sipPush(other, LinkPair::deviceOf(kA), LinkPair::addressOf(kA)));
  ASSERT_TRUE(waitEngine(pair.b(), "CreateLink", other, 1));
  EXPECT_EQ(logs.countAtOrAbove(spdlog::level::info, id), 1u);
  EXPECT_FALSE(listedLink(pair.b(), id)["LinkId"].isString());
}

// Pushes starting links while this device has no tunnel: one line, and the peer's answers paced.
TEST(LinkManagerRepeats, LinkRequestsWithoutATunnelAreSaidOnceAndAnsweredAtAPace) {
  LinkPair pair;
  ASSERT_TRUE(pair.b().ask(core::link_manager_action::kCloseTunnel, Json::Value()).status);
  ASSERT_TRUE(eventually([&] { return !pair.b().engine().received("RemoveTunnel").empty(); }, 20s));
  LogCapture logs;
  for (int i = 0; i < 100; ++i) {
    pair.b().publishPush(
        sipPush(numberedGuid('e', 300 + i), LinkPair::deviceOf(kA), LinkPair::addressOf(kA)));
  }
  ASSERT_TRUE(eventually([&] { return !pushesOf(pair, kB, "LINK_ERROR").empty(); }, 20s));
  EXPECT_FALSE(eventually([&] { return pushesOf(pair, kB, "LINK_ERROR").size() > 12; }, 3s))
      << pushesOf(pair, kB, "LINK_ERROR").size() << " answers";
  EXPECT_EQ(logs.countAtOrAbove(spdlog::level::info, "has no tunnel up"), 1u);
}

}  // namespace
}  // namespace orvane::test
