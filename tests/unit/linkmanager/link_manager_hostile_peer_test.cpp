// Links against a peer of the same organisation that forges its pushes: whose addresses a
// link carries, how many links peers can make this device hold, one retry chain per link
// during an outage, every push-topic registration given back, pushes with ids of another
// shape or for another device dropped, and no link made on a closing tunnel.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "linkmanager/link_manager.h"
#include "runtime/actions/connection_history_actions.h"
#include "runtime/actions/core_actions.h"
#include "runtime/actions/link_manager_actions.h"
#include "runtime/actions/server_actions.h"
#include "runtime/enums.h"
#include "support/linkmanager/link_pair.h"
#include "support/linkmanager/link_pair_checks.h"

namespace orvane::test {
namespace {

using namespace linkchecks;

// Another device of the organisation, and link ids of the controller's shape.
constexpr const char* kMallory = "c0000000-0000-4000-8000-00000000000c";

std::string linkGuid(int n) {
  char text[40];
  std::snprintf(text, sizeof(text), "e0000000-0000-4000-8000-%012d", n);
  return text;
}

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
  for (const Seen& s : h.requests(ModuleType::Core, core::core_action::kErrorEvent)) {
    if (s.params["errorId"].asString() == errorId) out.push_back(s.params["msg"].asString());
  }
  return out;
}

std::size_t linkCount(LinkManagerHarness& h) {
  return h.ask(core::link_manager_action::kListLinks, Json::Value()).data.size();
}

// A peer may claim only its own overlay addresses: the link takes both from the controller's
// answer, and a push that names another device's address gets no link at all.
TEST(LinkManagerHostilePeer, PeerLinkCarriesOnlyTheAddressesTheControllerGives) {
  LinkPair pair;
  const std::string foreign = linkGuid(1);
  const std::string v4Only = linkGuid(2);
  // A (the real device a at 100.64.0.5) claims another device's IPv6 address.
  pair.b().publishPush(startPush(foreign, LinkPair::deviceOf(kA), "100.64.0.5", "fd00::99"));
  EXPECT_FALSE(waitRequest(pair.b(), ModuleType::Core, core::core_action::kErrorEvent,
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
          if (push["LinkId"].asString() == foreign) return true;
        }
        return false;
      },
      20s))
      << "the peer was not told";
  EXPECT_TRUE(listedLink(pair.b(), foreign).isNull());
  EXPECT_TRUE(engineRequests(pair.b(), "CreateLink", foreign).empty())
      << "the engine got a link to another device's address";

  // A push that claims no IPv6 address gets the one the controller gives for the device.
  pair.b().publishPush(startPush(v4Only, LinkPair::deviceOf(kA), "100.64.0.5", ""));
  ASSERT_TRUE(waitEngine(pair.b(), "CreateLink", v4Only, 1));
  const Json::Value created = engineRequests(pair.b(), "CreateLink", v4Only)[0].request;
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
    pair.b().publishPush(startPush(linkGuid(1000 + i), LinkPair::deviceOf(kA), "100.64.0.5", ""));
  }
  EXPECT_EQ(linkCount(pair.b()), 3u) << "the bound per sending device";
  for (int i = 0; i < 300; ++i) {
    pair.b().publishPush(startPush(linkGuid(2000 + i), kMallory, "100.64.0.77", ""));
  }
  EXPECT_EQ(linkCount(pair.b()), 5u) << "the bound in all";
  // The discoveries sent meanwhile are counted once the Server module, on its own queue, took
  // them.
  ASSERT_TRUE(flushThrough(pair.b().fake(ModuleType::UI), ModuleType::LinkManager, 499,
                           pair.b().fake(ModuleType::Server)));
  EXPECT_EQ(pair.b().requests(ModuleType::Server, core::server_action::kPeerDiscovery).size(), 5u);
  EXPECT_EQ(logs.count(std::string("handlePushSip: new links from ") + LinkPair::deviceOf(kA) +
                       " dropped"),
            1u);
  EXPECT_EQ(logs.count(std::string("handlePushSip: new links from ") + kMallory + " dropped"), 1u);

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
      pair.a().requests(ModuleType::Server, core::server_action::kPeerDiscovery).size();
  // Four push reconnects during the outage, each re-discovering the link.
  for (int i = 0; i < 4; ++i) {
    EXPECT_TRUE(
        pair.a().ask(core::link_manager_action::kReDiscoverInitiatedLinks, Json::Value()).status);
  }
  ASSERT_TRUE(pair.a().waitForRequests(ModuleType::Server, core::server_action::kPeerDiscovery,
                                       before + 4));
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
  for (const int action :
       {core::link_manager_action::kDeleteLink, core::link_manager_action::kCloseTunnel}) {
    SCOPED_TRACE(action);
    LinkPair pair;
    const std::string id = connect(pair);
    const std::size_t before =
        pair.a().requests(ModuleType::Server, core::server_action::kPeerDiscovery).size();
    for (int i = 0; i < 2; ++i) {
      EXPECT_TRUE(
          pair.a().ask(core::link_manager_action::kReDiscoverInitiatedLinks, Json::Value()).status);
    }
    ASSERT_TRUE(pair.a().waitForRequests(ModuleType::Server, core::server_action::kPeerDiscovery,
                                         before + 2));
    EXPECT_TRUE(
        eventually([&] { return pushTopicsOf(pair.a()).registrations(networkTopic()) == 1; }, 20s))
        << "a repeated discovery registers the topic again";
    Json::Value params(Json::objectValue);
    if (action == core::link_manager_action::kDeleteLink) params["LinkId"] = id;
    pair.a().send(action, params);
    EXPECT_TRUE(eventually([&] { return pushTopicsOf(pair.a()).registered().empty(); }, 20s))
        << pushTopicsOf(pair.a()).registrations(networkTopic());
    // The peer ends its side on the link error, and gives its registration back too.
    EXPECT_TRUE(eventually([&] { return pushTopicsOf(pair.b()).registered().empty(); }, 20s));
  }
}

// Link pushes whose ids are not of the controller's shape (of any size), that are for another
// device or that name this device as their sender are dropped before anything is made or
// sent: one log line per kind of drop, no discovery, no push back, no history event, and no
// secret of the push in the line.
TEST(LinkManagerHostilePeer, LinkPushesOfTheWrongShapeOrAddressAreDroppedWithOneLine) {
  LinkPair pair;
  // A holds no link of the good push below and would end B's with a LINK_ERROR, at a moment
  // of its own: B's answers stay with the controller.
  pair.deliverPushes(kB, false);
  LogCapture logs;
  Json::Value turn(Json::objectValue);
  turn["host"] = "relay.example.test:3478";
  turn["password"] = "s3cret-relay";
  const std::string huge(300 * 1024, 'x');
  struct Case {
    const char* name;
    const char* kind;  // the log line's kind of drop
    std::function<void(Json::Value&)> change;
  };
  const std::vector<Case> cases = {
      {"a link id of 300 kB", "is no GUID", [&](Json::Value& m) { m["LinkId"] = huge; }},
      {"a link id of another shape", "is no GUID", [](Json::Value& m) { m["LinkId"] = "link-1"; }},
      {"no link id", "is no GUID", [](Json::Value& m) { m["LinkId"] = ""; }},
      {"a sender of another shape", "is no GUID",
       [](Json::Value& m) { m["SenderId"] = "dev-mallory"; }},
      {"no sender", "is no GUID", [](Json::Value& m) { m.removeMember("SenderId"); }},
      {"a numeric receiver", "is no text", [](Json::Value& m) { m["RemoteId"] = 7; }},
      {"a tunnel id of 300 kB", "is no GUID", [&](Json::Value& m) { m["TunnelId"] = huge; }},
      {"a network id of another shape", "network id",
       [](Json::Value& m) { m["v2lan"]["v2lanId"] = "office"; }},
      {"a push for another device", "not for this device",
       [](Json::Value& m) { m["RemoteId"] = LinkPair::deviceOf(kA); }},
      {"a push from this device itself", "names this device as its sender",
       [](Json::Value& m) { m["SenderId"] = LinkPair::deviceOf(kB); }},
  };
  for (const Case& c : cases) {
    for (int i = 0; i < 20; ++i) {
      for (const char* kind : {"SIP", "LINK_ERROR"}) {
        Json::Value m = startPush(linkGuid(3000 + i), kMallory, "100.64.0.77", "");
        m["contextType"] = kind;
        m["turn"].append(turn);
        c.change(m);
        pair.b().publishPush(m);
      }
    }
  }
  // A good push after them all shows that all were handled (pushes are handled in order).
  const std::string good = linkGuid(4000);
  pair.b().publishPush(startPush(good, LinkPair::deviceOf(kA), "100.64.0.5", ""));
  ASSERT_TRUE(waitEngine(pair.b(), "CreateLink", good, 1));
  const auto discoveries =
      pair.b().requests(ModuleType::Server, core::server_action::kPeerDiscovery);
  ASSERT_EQ(discoveries.size(), 1u);
  EXPECT_EQ(discoveries[0].params["LinkId"].asString(), good);
  for (const Seen& s : pair.b().requests(ModuleType::Server, core::server_action::kSendPush)) {
    EXPECT_EQ(s.params["LinkId"].asString(), good);
  }
  for (const Seen& s :
       pair.b().requests(ModuleType::ConnectionHistory, core::connection_history_action::kAppend)) {
    EXPECT_EQ(s.params["link_id"].asString(), good);
  }
  EXPECT_EQ(linkCount(pair.b()), 1u);
  // One line per kind of drop (shape, receiver, sender), whatever the count.
  EXPECT_EQ(logs.count("link push dropped:"), 3u);
  for (const Case& c : cases) {
    EXPECT_LE(logs.count(c.kind), 1u) << c.name;
  }
  for (const std::string& line : logs.lines()) {
    EXPECT_EQ(line.find("s3cret"), std::string::npos) << line.substr(0, 200);
    EXPECT_LT(line.size(), 2000u) << line.substr(0, 200);
  }
}

// While its tunnel closes, neither a request nor a packet makes a link that would outlive it.
TEST(LinkManagerHostilePeer, NoLinkIsMadeOnAClosingTunnel) {
  LinkPair pair;
  pair.a().engine().scriptWith("RemoveTunnel", [](const ScriptedEngine::Received&) {
    return ScriptedEngine::Reply::never();
  });
  pair.a().send(core::link_manager_action::kCloseTunnel, Json::Value());
  const Seen created =
      pair.a().ask(core::link_manager_action::kCreateLink, createParams("100.64.0.6"));
  EXPECT_FALSE(created.status);
  EXPECT_NE(created.data.toStyledString().find("the tunnel is closing"), std::string::npos)
      << created.data;
  pair.a().engine().notify(routeUpdate(pair, kA, "100.64.0.6", 22, "late-packet"));
  EXPECT_FALSE(eventually(
      [&] {
        return !pair.a().requests(ModuleType::Server, core::server_action::kPeerDiscovery).empty();
      },
      1s))
      << "a packet made a link on the closing tunnel";
  EXPECT_EQ(linkCount(pair.a()), 0u);
}

}  // namespace
}  // namespace orvane::test
