// Links against a peer of the same organisation that forges its pushes: whose addresses a
// link carries, how many links peers can make this device hold, one retry chain per link
// during an outage, every push-topic registration given back, secrets kept out of error
// events, and no link made on a closing tunnel.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "linkmanager/link_manager.h"
#include "runtime/enums.h"
#include "support/linkmanager/link_pair.h"
#include "support/linkmanager/link_pair_checks.h"

namespace orvane::test {
namespace {

using namespace linkchecks;

// A SIP push that starts link `id`, as the controller delivers it from `sender`.
Json::Value startPush(const std::string& id, const std::string& sender, const std::string& ipv4,
                      const std::string& ipv6) {
  Json::Value m(Json::objectValue);
  m["contextType"] = "SIP";
  m["SenderId"] = sender;
  m["RemoteId"] = LinkPair::deviceOf(kB);
  m["LinkId"] = id;
  m["LinkIpv4"] = ipv4;
  m["LinkIpv6"] = ipv6;
  m["LinkCas"] = "cas-" + id;
  m["LinkCasDone"] = true;
  m["LinkFingerprint"] = "fpr-" + id;
  return m;
}

// Error events (Core 711) a side sent with that id.
std::vector<std::string> errorEvents(LinkManagerHarness& h, const std::string& errorId) {
  std::vector<std::string> out;
  for (const Seen& s : h.requests(ModuleType::Core, core::kCoreErrorEventAction)) {
    if (s.params["errorId"].asString() == errorId) out.push_back(s.params["msg"].asString());
  }
  return out;
}

std::size_t linkCount(LinkManagerHarness& h) {
  return h.ask(LinkManager::kListLinksAction, Json::Value()).data.size();
}

// A peer may claim only its own overlay addresses: the link takes both from the controller's
// answer, and a push that names another device's address gets no link at all.
TEST(LinkManagerHostilePeer, PeerLinkCarriesOnlyTheAddressesTheControllerGives) {
  LinkPair pair;
  // A (the real dev-a at 100.64.0.5) claims another device's IPv6 address.
  pair.b().publishPush(startPush("link-foreign-v6", "dev-a", "100.64.0.5", "fd00::99"));
  EXPECT_FALSE(waitRequest(pair.b(), ModuleType::Core, core::kCoreErrorEventAction,
                           [](const Json::Value& p) {
                             return p["errorId"].asString() ==
                                    "handleDiscoveryResponse: peer link refused";
                           })
                   .isNull());
  const std::vector<std::string> refused =
      errorEvents(pair.b(), "handleDiscoveryResponse: peer link refused");
  ASSERT_EQ(refused.size(), 1u);
  EXPECT_NE(refused[0].find("fd00::99"), std::string::npos) << refused[0];
  EXPECT_TRUE(eventually(
      [&] {
        for (const Json::Value& push : pushesOf(pair, kB, "LINK_ERROR")) {
          if (push["LinkId"].asString() == "link-foreign-v6") return true;
        }
        return false;
      },
      20s))
      << "the peer was not told";
  EXPECT_TRUE(listedLink(pair.b(), "link-foreign-v6").isNull());
  EXPECT_TRUE(engineRequests(pair.b(), "CreateLink", "link-foreign-v6").empty())
      << "the engine got a link to another device's address";

  // A push that claims no IPv6 address gets the one the controller gives for the device.
  pair.b().publishPush(startPush("link-v4-only", "dev-a", "100.64.0.5", ""));
  ASSERT_TRUE(waitEngine(pair.b(), "CreateLink", "link-v4-only", 1));
  const Json::Value created = engineRequests(pair.b(), "CreateLink", "link-v4-only")[0].request;
  EXPECT_EQ(created["PeerInfo"]["VIP4"].asString(), "100.64.0.5");
  EXPECT_EQ(created["PeerInfo"]["VIP6"].asString(), "fd00::5");
}

// 300 new link ids from one device and 300 from another leave no more links than the bounds,
// each sender's drops logged once.
TEST(LinkManagerHostilePeer, NewLinksFromPeersAreBoundedPerSenderAndInAll) {
  Json::Value overrides;
  overrides["LinkManager"]["MaxPendingPeerLinksPerDevice"] = 3;
  overrides["LinkManager"]["MaxPendingPeerLinks"] = 5;
  overrides["LinkManager"]["DiscoveryRetryDelay"] = 600;
  LinkPair pair(overrides);
  // The controller is out: every discovery waits for its retry.
  pair.setDiscovery(kB, LinkPair::Discovery::fail("503"));
  LogCapture logs;
  for (int i = 0; i < 300; ++i) {
    pair.b().publishPush(startPush("forged-a-" + std::to_string(i), "dev-a", "100.64.0.5", ""));
  }
  EXPECT_EQ(linkCount(pair.b()), 3u) << "the bound per sending device";
  for (int i = 0; i < 300; ++i) {
    pair.b().publishPush(
        startPush("forged-m-" + std::to_string(i), "dev-mallory", "100.64.0.77", ""));
  }
  EXPECT_EQ(linkCount(pair.b()), 5u) << "the bound in all";
  EXPECT_EQ(pair.b().requests(ModuleType::Server, LinkManager::kServerDiscovery).size(), 5u);
  EXPECT_EQ(logs.count("handlePushSip: new links from dev-a dropped"), 1u);
  EXPECT_EQ(logs.count("handlePushSip: new links from dev-mallory dropped"), 1u);

  // A link of our own is no peer's: it is made all the same.
  EXPECT_FALSE(requestLink(pair, kB, 443).empty());
  EXPECT_EQ(linkCount(pair.b()), 6u);
}

// Every failed discovery during an outage used to start a retry chain of its own; when the
// controller came back, each chain re-sent the link's rules.
TEST(LinkManagerHostilePeer, OneDiscoveryRetryChainPerLinkDuringAnOutage) {
  Json::Value overrides;
  overrides["LinkManager"]["DiscoveryRetryDelay"] = 1;
  overrides["LinkManager"]["DiscoveryRetryMaxDelay"] = 1;
  LinkPair pair(overrides);
  const std::string id = connect(pair);
  pair.setDiscovery(kA, LinkPair::Discovery::fail("503"));
  const std::size_t before =
      pair.a().requests(ModuleType::Server, LinkManager::kServerDiscovery).size();
  // Four push reconnects during the outage, each re-discovering the link.
  for (int i = 0; i < 4; ++i) {
    EXPECT_TRUE(pair.a().ask(LinkManager::kRediscoverAction, Json::Value()).status);
  }
  ASSERT_TRUE(
      pair.a().waitForRequests(ModuleType::Server, LinkManager::kServerDiscovery, before + 4));
  const std::size_t rules = engineRequests(pair.a(), "UpdateRules", id).size();
  pair.setDiscovery(kA, LinkPair::Discovery::accept());
  ASSERT_TRUE(waitEngine(pair.a(), "UpdateRules", id, rules + 1));
  // Further chains would have fired with the first; none succeeds in a generous while.
  EXPECT_FALSE(eventually(
      [&] { return engineRequests(pair.a(), "UpdateRules", id).size() > rules + 1; }, 2s))
      << engineRequests(pair.a(), "UpdateRules", id).size() - rules << " rule updates";
}

// Every registration of the network's push topic is given back when the link goes, however
// often it was discovered again and however it ends.
TEST(LinkManagerHostilePeer, EveryTopicRegistrationOfALinkIsGivenBack) {
  for (const int action : {LinkManager::kDeleteLinkAction, LinkManager::kCloseTunnelsAction}) {
    SCOPED_TRACE(action);
    LinkPair pair;
    const std::string id = connect(pair);
    const std::size_t before =
        pair.a().requests(ModuleType::Server, LinkManager::kServerDiscovery).size();
    for (int i = 0; i < 2; ++i) {
      EXPECT_TRUE(pair.a().ask(LinkManager::kRediscoverAction, Json::Value()).status);
    }
    ASSERT_TRUE(
        pair.a().waitForRequests(ModuleType::Server, LinkManager::kServerDiscovery, before + 2));
    EXPECT_TRUE(
        eventually([&] { return pushTopicsOf(pair.a()).registrations(networkTopic()) == 1; }, 20s))
        << "a repeated discovery registers the topic again";
    Json::Value params(Json::objectValue);
    if (action == LinkManager::kDeleteLinkAction) params["LinkId"] = id;
    pair.a().send(action, params);
    EXPECT_TRUE(eventually([&] { return pushTopicsOf(pair.a()).registered().empty(); }, 20s))
        << pushTopicsOf(pair.a()).registrations(networkTopic());
    // The peer ends its side on the link error, and gives its registration back too.
    EXPECT_TRUE(eventually([&] { return pushTopicsOf(pair.b()).registered().empty(); }, 20s));
  }
}

// A forged push carries relay credentials; the error events it causes reach the controller
// and the log masked.
TEST(LinkManagerHostilePeer, SecretsInPushesStayOutOfErrorEvents) {
  Json::Value turn(Json::objectValue);
  turn["host"] = "relay.example.test:3478";
  turn["username"] = "relay-user";
  turn["password"] = "s3cret-relay";
  Json::Value noId = startPush("", "dev-a", "100.64.0.5", "");
  noId["turn"].append(turn);
  noId["Token"] = "s3cret-token";
  // Without a tunnel and without a sender, the link error cannot be sent: it is reported.
  Json::Value noSender = startPush("link-no-sender", "", "100.64.0.5", "");
  noSender["turn"].append(turn);
  LinkManagerHarness h;
  h.publishPush(noId);
  h.publishPush(noSender);
  for (const char* id : {"handlePushSip: received link without ID", "sendLinkPush"}) {
    EXPECT_FALSE(waitRequest(h, ModuleType::Core, core::kCoreErrorEventAction,
                             [&](const Json::Value& p) { return p["errorId"].asString() == id; })
                     .isNull())
        << id;
  }
  for (const Seen& s : h.requests(ModuleType::Core, core::kCoreErrorEventAction)) {
    const std::string text = s.params["msg"].asString();
    EXPECT_EQ(text.find("s3cret"), std::string::npos) << text;
  }
}

// While its tunnel closes, neither a request nor a packet makes a link that would outlive it.
TEST(LinkManagerHostilePeer, NoLinkIsMadeOnAClosingTunnel) {
  LinkPair pair;
  pair.a().engine().scriptWith("RemoveTunnel", [](const ScriptedEngine::Received&) {
    return ScriptedEngine::Reply::never();
  });
  pair.a().send(LinkManager::kCloseTunnelsAction, Json::Value());
  const Seen created = pair.a().ask(LinkManager::kCreateLinkAction, createParams("100.64.0.6"));
  EXPECT_FALSE(created.status);
  EXPECT_NE(created.data.toStyledString().find("the tunnel is closing"), std::string::npos)
      << created.data;
  pair.a().engine().notify(routeUpdate(pair, kA, "100.64.0.6", 22, "late-packet"));
  EXPECT_FALSE(eventually(
      [&] { return !pair.a().requests(ModuleType::Server, LinkManager::kServerDiscovery).empty(); },
      1s))
      << "a packet made a link on the closing tunnel";
  EXPECT_EQ(linkCount(pair.a()), 0u);
}

}  // namespace
}  // namespace orvane::test
