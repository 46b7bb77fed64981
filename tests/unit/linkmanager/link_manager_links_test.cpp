// Links between two LinkManagers on real kernels, joined by a fake controller that answers
// their discoveries and relays their pushes, each with a scripted engine: the set-up exchange,
// refusals with their ICMP answers, merging, the peer's errors and forged pushes, the pushes
// that cannot be delivered, status polling and the recent-connections list.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "linkmanager/link_manager.h"
#include "runtime/actions/link_manager_actions.h"
#include "runtime/actions/server_actions.h"
#include "runtime/clock.h"
#include "runtime/core_utils.h"
#include "runtime/enums.h"
#include "runtime/network_change.h"
#include "support/linkmanager/link_pair.h"
#include "support/linkmanager/link_pair_checks.h"

namespace orvane::test {
namespace {

using core::LinkManager;
using core::ModuleType;
using testsupport::ScriptedEngine;
using namespace std::chrono_literals;

using namespace linkchecks;

TEST(LinkManagerLinks, EightStepExchangeBringsTheLinkUpOnBothSides) {
  LinkPair pair;
  // A packet for B waits for the link that it starts.
  pair.a().engine().notify(routeUpdate(pair, kA, "100.64.0.6", 22, "packet-1"));
  ASSERT_TRUE(pair.a().waitForRequests(ModuleType::Server, core::server_action::kPeerDiscovery, 1));
  const Seen discovery =
      pair.a().requests(ModuleType::Server, core::server_action::kPeerDiscovery)[0];
  const std::string id = discovery.params["LinkId"].asString();
  EXPECT_EQ(discovery.params["createReason"].asString(), "ReqRouteUpdate");
  EXPECT_EQ(discovery.params["Port"].asInt(), 22);
  pair.a().engine().notify(routeUpdate(pair, kA, "100.64.0.6", 22, "packet-2"));

  // 1-2: A's CreateLink, then its first SIP push with its candidates.
  ASSERT_TRUE(waitEngine(pair.a(), "CreateLink", id, 1));
  ASSERT_TRUE(pair.a().waitForRequests(ModuleType::Server, core::server_action::kSendPush, 1));
  const Json::Value sip = pushesOf(pair, kA, "SIP").at(0);
  EXPECT_EQ(sip["RemoteId"].asString(), LinkPair::deviceOf(kB));
  EXPECT_EQ(sip["LinkCas"].asString(), "cas-dev-a-1");
  EXPECT_FALSE(sip.isMember("PushReason"));

  // 4: B makes the link from its own discovery of A's address, then CreateLink with A's data.
  ASSERT_TRUE(waitEngine(pair.b(), "CreateLink", id, 1));
  const Seen bDiscovery =
      pair.b().requests(ModuleType::Server, core::server_action::kPeerDiscovery)[0];
  EXPECT_EQ(bDiscovery.params["VIP4"].asString(), "100.64.0.5");
  EXPECT_EQ(bDiscovery.params["LinkId"].asString(), id);
  const auto bCreate = engineRequests(pair.b(), "CreateLink", id)[0].request;
  EXPECT_EQ(bCreate["PeerInfo"]["CAS"].asString(), "cas-dev-a-1");
  EXPECT_EQ(bCreate["PeerInfo"]["FPR"].asString(), "fpr-dev-a");

  // 5/7: B's candidates reach A, which hands them to its engine.
  ASSERT_TRUE(waitEngine(pair.a(), "CreateLink", id, 2));
  const auto aCreate = engineRequests(pair.a(), "CreateLink", id)[1].request;
  EXPECT_EQ(aCreate["PeerInfo"]["CAS"].asString(), "cas-dev-b-1");

  // 3/6: a later candidate update of A's engine is pushed to B, which updates its engine.
  Json::Value cas(Json::objectValue);
  cas["Command"] = "CasUpdate";
  cas["LinkId"] = id;
  cas["CAS"] = "cas-dev-a-late";
  cas["CasDone"] = true;
  pair.a().engine().notify(cas);
  ASSERT_TRUE(eventually(
      [&] {
        for (const auto& r : engineRequests(pair.b(), "CreateLink", id)) {
          if (r.request["PeerInfo"]["CAS"].asString() == "cas-dev-a-late") return true;
        }
        return false;
      },
      20s));

  // 8: both engines report the link up.
  pair.linkUp(kA, id);
  pair.linkUp(kB, id);
  const Json::Value up = waitEvent(pair.a(), id, "ESTABLISHED");
  ASSERT_FALSE(up.isNull());
  EXPECT_EQ(up["PeerIPV4"].asString(), "100.64.0.6");
  EXPECT_EQ(up["remoteUuid"].asString(), LinkPair::deviceOf(kB));
  EXPECT_EQ(up["v2lanId"].asString(), LinkPair::kV2lanId);
  EXPECT_TRUE(up["initiator"].asBool());
  EXPECT_EQ(up["transport"]["port"].asInt(), 22);
  const Json::Value bUp = waitEvent(pair.b(), id, "ESTABLISHED");
  EXPECT_FALSE(bUp["initiator"].asBool());
  EXPECT_EQ(bUp["remoteUuid"].asString(), LinkPair::deviceOf(kA));
  EXPECT_EQ(bUp["v2lanId"].asString(), LinkPair::kV2lanId);

  // The waiting packets go out in order; the history has the discovery and the link up.
  ASSERT_TRUE(waitEngine(pair.a(), "SendData", id, 2));
  const auto sent = engineRequests(pair.a(), "SendData", id);
  EXPECT_EQ(sent[0].request["Data"].asString(), "packet-1");
  EXPECT_EQ(sent[1].request["Data"].asString(), "packet-2");
  EXPECT_FALSE(waitHistory(pair.a(), id, "Discovery").isNull());
  const Json::Value linkUp = waitHistory(pair.a(), id, "LinkUp");
  EXPECT_TRUE(linkUp["event"]["is_p2p"].asBool());
  EXPECT_FALSE(linkUp["event"].isMember("RelayName"));

  EXPECT_EQ(listedLink(pair.a(), id)["initiator"].asBool(), true);
  // A request for the connected peer answers the link itself.
  const Seen again =
      pair.a().ask(core::link_manager_action::kCreateLink, createParams("100.64.0.6", 22));
  EXPECT_EQ(again.data["linkId"].asString(), id);
  EXPECT_TRUE(again.data["connected"].asBool());
  EXPECT_EQ(again.data["remoteUuid"].asString(), LinkPair::deviceOf(kB));

  // The peer ending the link ends it here too: connected, so DISCONNECTED.
  EXPECT_TRUE(pair.b()
                  .ask(core::link_manager_action::kDeleteLink,
                       [&] {
                         Json::Value p(Json::objectValue);
                         p["LinkId"] = id;
                         return p;
                       }())
                  .status);
  EXPECT_FALSE(waitEvent(pair.b(), id, "DISCONNECTED", "ui delete request").isNull());
  EXPECT_FALSE(waitEvent(pair.a(), id, "DISCONNECTED", "RECV_PUSH_ERROR").isNull());
  EXPECT_TRUE(waitEngine(pair.a(), "RemoveLink", id, 1));
  EXPECT_TRUE(listedLink(pair.a(), id).isNull());
}

TEST(LinkManagerLinks, RefusalsRecordTheirReasonAndAnswerWaitingPacketsWithTheirIcmpCode) {
  struct Row {
    std::string policyId;
    std::string subType;
    std::string reason;
    std::string eventType;
    int icmp;
  };
  const std::vector<Row> rows = {
      {"blocked", "BLOCKED", "ACCESS_CONTROL", "Blocked", 10},
      {"nov2lan", "BlockedNoV2lan", "", "BlockedNoV2lan", 5},
      {"byrule", "BlockedRule", "", "BlockedRule", 3},
      {"bycontext", "BlockedContext", "", "BlockedContext", 10},
      {"byrulecontext", "BlockedRuleContext", "", "BlockedRuleContext", 10},
      {"somethingelse", "BLOCKED", "ACCESS_CONTROL", "Blocked", 7},
      // Last: the peer is then being retried, whatever the port.
      {"unavailable", "BlockedNotAlive", "", "BlockedNotAlive", 1},
  };
  LinkPair pair;
  int port = 1000;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.policyId);
    ++port;
    const std::string packet = "packet-" + row.policyId;
    pair.queueDiscovery(kA, LinkPair::Discovery::refuse(row.policyId));
    pair.a().engine().notify(routeUpdate(pair, kA, "100.64.0.6", port, packet));
    ASSERT_TRUE(eventually(
        [&] {
          for (const auto& r : pair.a().engine().received("InjectIcmpResponse")) {
            if (r.request["Data"].asString() == packet) return true;
          }
          return false;
        },
        20s));
    for (const auto& r : pair.a().engine().received("InjectIcmpResponse")) {
      if (r.request["Data"].asString() != packet) continue;
      EXPECT_EQ(r.request["Code"].asInt(), row.icmp);
      EXPECT_EQ(r.request["Type"].asInt(), 3);
    }
    std::string linkId;
    for (const Seen& s :
         pair.a().requests(ModuleType::Server, core::server_action::kPeerDiscovery)) {
      if (s.params["Port"].asInt() == port) linkId = s.params["LinkId"].asString();
    }
    const Json::Value event = waitEvent(pair.a(), linkId, row.subType, row.reason);
    ASSERT_FALSE(event.isNull());
    EXPECT_EQ(event["transport"]["port"].asInt(), port);
    EXPECT_FALSE(waitHistory(pair.a(), event["LinkId"].asString(), row.eventType).isNull());
    if (row.policyId == "unavailable") {
      // A peer not reachable now may be back at any moment: its next packet asks again at
      // once (the retry policy spaces further attempts), and is answered as refused again.
      pair.queueDiscovery(kA, LinkPair::Discovery::refuse(row.policyId));
      const std::size_t before =
          pair.a().requests(ModuleType::Server, core::server_action::kPeerDiscovery).size();
      pair.a().engine().notify(routeUpdate(pair, kA, "100.64.0.6", port, packet + "-again"));
      ASSERT_TRUE(pair.a().waitForRequests(ModuleType::Server, core::server_action::kPeerDiscovery,
                                           before + 1));
      ASSERT_TRUE(eventually(
          [&] {
            for (const auto& r : pair.a().engine().received("InjectIcmpResponse")) {
              if (r.request["Data"].asString() == packet + "-again") {
                return r.request["Code"].asInt() == row.icmp;
              }
            }
            return false;
          },
          20s));
      continue;
    }
    // The refused target is answered "blocked" for a while, and its packets get code 10.
    const Seen blocked =
        pair.a().ask(core::link_manager_action::kCreateLink, createParams("100.64.0.6", port));
    EXPECT_EQ(blocked.data["linkId"].asString(), "blocked");
    const std::string later = packet + "-later";
    pair.a().engine().notify(routeUpdate(pair, kA, "100.64.0.6", port, later));
    ASSERT_TRUE(eventually(
        [&] {
          for (const auto& r : pair.a().engine().received("InjectIcmpResponse")) {
            if (r.request["Data"].asString() == later) return r.request["Code"].asInt() == 10;
          }
          return false;
        },
        20s));
  }
  // A refused discovery of a link that never left discovery makes no engine link.
  EXPECT_TRUE(pair.a().engine().received("CreateLink").empty());
  EXPECT_TRUE(pushesOf(pair, kA, "LINK_ERROR").empty());
}

TEST(LinkManagerLinks, PassingDiscoveryFailuresRetryAndOnlyGoneEndsTheLink) {
  Json::Value overrides;
  overrides["LinkManager"]["DiscoveryRetryDelay"] = 0.05;
  overrides["LinkManager"]["DiscoveryRetryMaxDelay"] = 0.2;
  LinkPair pair(overrides);
  // No answer, then a server error: the link waits and asks again, then is made.
  pair.queueDiscovery(kA, LinkPair::Discovery::fail("0"));
  pair.queueDiscovery(kA, LinkPair::Discovery::fail("503"));
  const std::string id = requestLink(pair, kA, 80);
  ASSERT_TRUE(waitEngine(pair.a(), "CreateLink", id, 2));
  ASSERT_TRUE(waitEngine(pair.b(), "CreateLink", id, 1));
  EXPECT_GE(pair.a().requests(ModuleType::Server, core::server_action::kPeerDiscovery).size(), 3u);

  pair.linkUp(kA, id);
  pair.linkUp(kB, id);
  ASSERT_FALSE(waitEvent(pair.a(), id, "ESTABLISHED").isNull());
  // After a push reconnect the controller is re-asked; an outage keeps the working link.
  pair.setDiscovery(kA, LinkPair::Discovery::fail("503"));
  const std::size_t before =
      pair.a().requests(ModuleType::Server, core::server_action::kPeerDiscovery).size();
  EXPECT_TRUE(
      pair.a().ask(core::link_manager_action::kReDiscoverInitiatedLinks, Json::Value()).status);
  ASSERT_TRUE(pair.a().waitForRequests(ModuleType::Server, core::server_action::kPeerDiscovery,
                                       before + 3));
  EXPECT_EQ(listedLink(pair.a(), id)["LinkId"].asString(), id);
  EXPECT_TRUE(engineRequests(pair.a(), "RemoveLink", id).empty());

  // "Gone" ends it: the peer is told, the end recorded as a removed device.
  pair.setDiscovery(kA, LinkPair::Discovery::fail("410"));
  ASSERT_FALSE(waitEvent(pair.a(), id, "DISCONNECTED", "device removed").isNull());
  EXPECT_TRUE(waitEngine(pair.a(), "RemoveLink", id, 1));
  // The peer's push goes through the Server module's queue: it may follow the event.
  ASSERT_TRUE(eventually([&] { return !pushesOf(pair, kA, "LINK_ERROR").empty(); }));
  const auto errors = pushesOf(pair, kA, "LINK_ERROR");
  EXPECT_EQ(errors.back()["PushReason"].asString(), "access control no longer allows link");
  EXPECT_FALSE(waitEvent(pair.b(), id, "DISCONNECTED", "RECV_PUSH_ERROR").isNull());
}

TEST(LinkManagerLinks, ReDiscoveryWhileTheEngineMakesTheLinkWaitsForItsCandidates) {
  LinkPair pair;
  // A's engine answers its first CreateLink only when the test says so, as while ICE gathers.
  auto first = std::make_shared<std::atomic<bool>>(true);
  pair.a().engine().scriptWith("CreateLink", [first](const ScriptedEngine::Received&) {
    if (first->exchange(false)) return ScriptedEngine::Reply::never();
    Json::Value message(Json::objectValue);
    message["CAS"] = "cas-dev-a-again";
    message["FPR"] = "fpr-dev-a";
    message["CasDone"] = true;
    return ScriptedEngine::Reply::now(true, message);
  });
  const std::string id = requestLink(pair, kA, 53);
  const ScriptedEngine::Received create = pair.a().engine().waitFor("CreateLink", 1);
  ASSERT_EQ(create.request["LinkId"].asString(), id);

  // A re-discovery of A's links is answered meanwhile: the engine gets the refreshed rules,
  // and no SIP push goes out before A's candidates exist.
  ASSERT_TRUE(
      pair.a().ask(core::link_manager_action::kReDiscoverInitiatedLinks, Json::Value()).status);
  ASSERT_TRUE(waitEngine(pair.a(), "UpdateRules", id, 1));
  EXPECT_TRUE(pushesOf(pair, kA, "SIP").empty())
      << "a SIP push without candidates: " << pushesOf(pair, kA, "SIP").at(0)["LinkCas"];

  // The engine's answer sends the first SIP push with A's candidates, and B's engine gets them.
  Json::Value message(Json::objectValue);
  message["CAS"] = "cas-dev-a-1";
  message["FPR"] = "fpr-dev-a";
  message["CasDone"] = true;
  pair.a().engine().answer(create.transactionId, true, message);
  ASSERT_TRUE(pair.a().waitForRequests(ModuleType::Server, core::server_action::kSendPush, 1));
  const std::vector<Json::Value> sips = pushesOf(pair, kA, "SIP");
  ASSERT_FALSE(sips.empty());
  EXPECT_EQ(sips[0]["LinkCas"].asString(), "cas-dev-a-1");
  ASSERT_TRUE(waitEngine(pair.b(), "CreateLink", id, 1));
  EXPECT_EQ(engineRequests(pair.b(), "CreateLink", id)[0].request["PeerInfo"]["CAS"].asString(),
            "cas-dev-a-1");
}

TEST(LinkManagerLinks, SecondLinkOfTheSameNetworkAndPeerMergesIntoTheFirst) {
  LinkPair pair;
  // The network admits only TCP 80, so a packet for port 22 starts a link of its own, which
  // the discovery answer shows to lead to the same peer of the same network.
  Json::Value policy(Json::objectValue);
  Json::Value service(Json::objectValue);
  service["transportId"] = 6;
  service["portFrom"] = 80;
  service["portTo"] = 80;
  policy["rules"][0]["customNetworkServices"].append(service);
  LinkPair::Discovery narrow;
  narrow.policy = policy;
  pair.setDiscovery(kA, narrow);
  pair.setDiscovery(kB, narrow);
  const std::string first = requestLink(pair, kA, 80);
  ASSERT_TRUE(waitEngine(pair.a(), "CreateLink", first, 2));
  pair.a().engine().notify(routeUpdate(pair, kA, "100.64.0.6", 22, "merged-packet"));
  ASSERT_TRUE(pair.a().waitForRequests(ModuleType::Server, core::server_action::kPeerDiscovery, 2));
  const std::string second =
      pair.a()
          .requests(ModuleType::Server, core::server_action::kPeerDiscovery)[1]
          .params["LinkId"]
          .asString();
  ASSERT_NE(second, first);
  ASSERT_TRUE(eventually([&] { return listedLink(pair.a(), second).isNull(); }, 20s));
  EXPECT_TRUE(engineRequests(pair.a(), "CreateLink", second).empty());
  // Its packet went to the first link and leaves with it.
  pair.linkUp(kA, first);
  ASSERT_TRUE(waitEngine(pair.a(), "SendData", first, 1));
  EXPECT_EQ(engineRequests(pair.a(), "SendData", first)[0].request["Data"].asString(),
            "merged-packet");
}

TEST(LinkManagerLinks, PushesFromAnyoneButTheLinksPeerAreIgnored) {
  LinkPair pair;
  const std::string id = connect(pair);
  const std::size_t creates = engineRequests(pair.a(), "CreateLink", id).size();
  Json::Value forged(Json::objectValue);
  forged["contextType"] = "SIP";
  forged["SenderId"] = "c0000000-0000-4000-8000-00000000000c";  // mallory
  forged["RemoteId"] = LinkPair::deviceOf(kA);
  forged["LinkId"] = id;
  forged["LinkCas"] = "cas-of-mallory";
  forged["LinkFingerprint"] = "fpr-of-mallory";
  pair.a().publishPush(forged);
  Json::Value error = forged;
  error["contextType"] = "LINK_ERROR";
  error["PushReason"] = "deleteLinkRequest";
  pair.a().publishPush(error);
  // A marker push from the real peer's side shows that the two were handled (in order).
  Json::Value marker = forged;
  marker["SenderId"] = LinkPair::deviceOf(kB);
  marker["LinkCas"] = "cas-dev-b-marker";
  marker["LinkFingerprint"] = "fpr-dev-b";
  pair.a().publishPush(marker);
  ASSERT_TRUE(waitEngine(pair.a(), "CreateLink", id, creates + 1));
  for (const auto& r : engineRequests(pair.a(), "CreateLink", id)) {
    EXPECT_NE(r.request["PeerInfo"]["CAS"].asString(), "cas-of-mallory");
  }
  EXPECT_EQ(listedLink(pair.a(), id)["LinkId"].asString(), id);
  EXPECT_TRUE(engineRequests(pair.a(), "RemoveLink", id).empty());
}

TEST(LinkManagerLinks, AnsweringSideRefusedByItsOwnDiscoveryRefusesTheLink) {
  LinkPair pair;
  pair.setDiscovery(kB, LinkPair::Discovery::refuse("byrule"));
  const std::string id = requestLink(pair, kA, 443);
  // A learns at once: FAILED with the peer's error, no waiting for the deadline.
  const Json::Value failed = waitEvent(pair.a(), id, "FAILED", "RECV_PUSH_ERROR");
  ASSERT_FALSE(failed.isNull());
  EXPECT_TRUE(engineRequests(pair.b(), "CreateLink", id).empty());
  EXPECT_FALSE(waitEvent(pair.b(), id, "BlockedRule").isNull());

  // A peer whose device is not the one at the address it claims gets no link either.
  LinkPair::Discovery other;
  other.deviceUuid = "d0000000-0000-4000-8000-00000000000d";
  pair.setDiscovery(kB, other);
  const std::string second = requestLink(pair, kA, 8443);
  ASSERT_FALSE(waitEvent(pair.a(), second, "FAILED", "RECV_PUSH_ERROR").isNull());
  EXPECT_TRUE(engineRequests(pair.b(), "CreateLink", second).empty());
}

TEST(LinkManagerLinks, PushToAGoneDeviceEndsTheLinkAndOtherFailuresOnlyLog) {
  LinkPair pair;
  // The first push of a link started by a packet finds the peer gone: the link ends and its
  // packet is answered with code 5.
  pair.failPushes(kA, "410");
  pair.a().engine().notify(routeUpdate(pair, kA, "100.64.0.6", 80, "to-gone"));
  ASSERT_FALSE(waitEvent(pair.a(), "", "FAILED", "PUSH_ERROR").isNull());
  ASSERT_TRUE(eventually(
      [&] {
        for (const auto& r : pair.a().engine().received("InjectIcmpResponse")) {
          if (r.request["Data"].asString() == "to-gone") return r.request["Code"].asInt() == 5;
        }
        return false;
      },
      20s));
  const std::string gone = pair.a()
                               .requests(ModuleType::Server, core::server_action::kPeerDiscovery)[0]
                               .params["LinkId"]
                               .asString();
  EXPECT_TRUE(listedLink(pair.a(), gone).isNull());
  EXPECT_TRUE(waitEngine(pair.a(), "RemoveLink", gone, 1));

  // Any other failure is only logged: the link waits for the peer.
  pair.failPushes(kA, "500");
  const std::string kept = requestLink(pair, kA, 81);
  ASSERT_NE(kept, gone);
  ASSERT_TRUE(pair.a().waitForRequests(ModuleType::Server, core::server_action::kSendPush, 2));
  // A round trip through LinkManager's queue after the failed answer.
  pair.a().ask(core::link_manager_action::kListLinks, Json::Value());
  EXPECT_EQ(listedLink(pair.a(), kept)["LinkId"].asString(), kept);
  EXPECT_TRUE(engineRequests(pair.a(), "RemoveLink", kept).empty());
}

// What the link's events and history records say of each kind of link: a direct link names
// no relay (the engine's path address is then the peer's own), a relayed one its relay; the
// history keeps whether it ran over TCP and when it came up, also in the record of its end.
TEST(LinkManagerLinks, EachKindOfLinkIsToldAsItIsAndItsEndKeepsWhenItCameUp) {
  struct Kind {
    const char* name;
    bool p2p;
    bool tcp;
    const char* turn;  // the "turn" of its events
  };
  const Kind kinds[] = {{"direct", true, false, ""},
                        {"relayed", false, false, "relay.test:3478"},
                        {"relayed over TCP", false, true, "relay.test:3478"}};
  for (const Kind& kind : kinds) {
    SCOPED_TRACE(kind.name);
    LinkPair pair;
    const std::string id = requestLink(pair, kA, 22);
    ASSERT_TRUE(waitEngine(pair.a(), "CreateLink", id, 2));
    Json::Value up(Json::objectValue);
    up["Command"] = "LinkStateChange";
    up["TunnelId"] = pair.tunnelOf(kA);
    up["LinkId"] = id;
    up["Data"] = "LINK_STATE_UP";
    up["P2P"] = kind.p2p;
    up["TCP"] = kind.tcp;
    // The engine names the address its traffic goes to: the peer's own for a direct link.
    up["RelayServer"] = kind.p2p ? "10.99.2.1:40000" : "relay.test:3478";
    const std::int64_t before = core::epochMs();
    pair.a().engine().notify(up);
    const Json::Value established = waitEvent(pair.a(), id, "ESTABLISHED");
    ASSERT_FALSE(established.isNull());
    EXPECT_EQ(established["p2p"].asBool(), kind.p2p);
    EXPECT_EQ(established["turn"].asString(), kind.turn);
    const Json::Value update = waitHistory(pair.a(), id, "LinkUpdate");
    EXPECT_EQ(update["event"]["turn"].asString(), kind.turn);
    EXPECT_EQ(update["event"]["tcp"].asBool(), kind.tcp);
    EXPECT_GE(update["event"]["upTime"].asInt64(), before);

    pair.linkDown(kA, id);
    ASSERT_FALSE(waitEvent(pair.a(), id, "DISCONNECTED", "LINK_DOWN").isNull());
    const Json::Value ended = waitHistory(pair.a(), id, "LinkDisconnect");
    EXPECT_EQ(ended["event"]["reason"].asString(), "LINK_DOWN");  // the code, as sent
    EXPECT_EQ(ended["event"]["upTime"], update["event"]["upTime"]);
    const Json::Value down = waitHistory(pair.a(), id, "LinkDown");
    EXPECT_EQ(down["event"]["is_p2p"].asBool(), kind.p2p);
    EXPECT_EQ(down["event"]["is_tcp"].asBool(), kind.tcp);
  }
}

// A link that never came up has no time of coming up in its failure record.
TEST(LinkManagerLinks, AFailedLinkHasNoTimeOfComingUp) {
  LinkPair pair;
  const std::string id = requestLink(pair, kA, 22);
  ASSERT_TRUE(waitEngine(pair.a(), "CreateLink", id, 2));
  pair.linkDown(kA, id);
  ASSERT_FALSE(waitEvent(pair.a(), id, "FAILED", "ESTABLISH_ERROR").isNull());
  const Json::Value failed = waitHistory(pair.a(), id, "LinkFailed");
  EXPECT_FALSE(failed["event"].isMember("upTime")) << failed;
  EXPECT_FALSE(waitHistory(pair.a(), id, "LinkDown")["event"].isMember("is_p2p"));
}

TEST(LinkManagerLinks, DownLinkOfAKeepConnectedNetworkIsAskedForAgain) {
  Json::Value overrides;
  overrides["LinkManager"]["KeepConnectDelay"] = 0.1;
  LinkPair pair(overrides);
  LinkPair::Discovery keep;
  keep.keepConnected = true;
  pair.setDiscovery(kA, keep);
  const std::string id = connect(pair, 3389);
  Json::Value stats(Json::objectValue);
  stats["Stats"]["bytesReceived"] = 1234;
  stats["Stats"]["bytesSent"] = 99;
  pair.linkDown(kA, id, stats);
  ASSERT_FALSE(waitEvent(pair.a(), id, "DISCONNECTED", "LINK_DOWN").isNull());
  const Json::Value down = waitHistory(pair.a(), id, "LinkDown");
  EXPECT_EQ(down["event"]["bytesReceived"].asInt(), 1234);
  EXPECT_EQ(down["event"]["bytesSent"].asInt(), 99);
  // The delayed re-request makes a new link to the same peer and port.
  ASSERT_TRUE(eventually(
      [&] {
        for (const Seen& s :
             pair.a().requests(ModuleType::Server, core::server_action::kPeerDiscovery)) {
          if (s.params["LinkId"].asString() != id && s.params["Port"].asInt() == 3389 &&
              s.params["createReason"].asString() == "CreateLinkRequest") {
            return true;
          }
        }
        return false;
      },
      20s));
  // The peer heard of the end.
  EXPECT_FALSE(waitEvent(pair.b(), id, "DISCONNECTED", "RECV_PUSH_ERROR").isNull());
}

TEST(LinkManagerLinks, ResetMakesEveryLinkAgain) {
  LinkPair pair;
  const std::string id = connect(pair, 21);
  EXPECT_TRUE(pair.a().ask(core::link_manager_action::kResetLinks, Json::Value()).status);
  EXPECT_TRUE(waitEngine(pair.a(), "RemoveLink", id, 1));
  ASSERT_TRUE(eventually(
      [&] {
        for (const Seen& s :
             pair.a().requests(ModuleType::Server, core::server_action::kPeerDiscovery)) {
          if (s.params["createReason"].asString() == "ResetLinksRequest" &&
              s.params["Port"].asInt() == 21) {
            return true;
          }
        }
        return false;
      },
      20s));
  EXPECT_TRUE(listedLink(pair.a(), id).isNull());
  // The peer dropped its side when told.
  EXPECT_TRUE(waitEngine(pair.b(), "RemoveLink", id, 1));
}

// A link leaves from an address when its own candidates name it between blanks; one without a
// host candidate may leave from any.
TEST(LinkManagerLinks, ALinkUsesTheAddressesItsCandidatesName) {
  struct Case {
    const char* cas;
    std::vector<std::string> gone;
    bool uses;
  };
  const std::string host = "candidate:1 1 UDP 2015363583 192.168.1.5 17693 typ host";
  const std::string relay =
      "candidate:2 1 UDP 1 198.51.100.9 3478 typ relay raddr 192.168.1.5 rport 4000";
  const Case cases[] = {
      {host.c_str(), {"192.168.1.5"}, true},
      {host.c_str(), {"192.168.1.50"}, false},
      {host.c_str(), {"192.168.1.50", "192.168.1.5"}, true},
      {host.c_str(), {"92.168.1.5"}, false},
      {(host + " " + relay).c_str(), {"198.51.100.9"}, true},
      {"", {"192.168.1.5"}, true},
      {"cas-a-1", {"10.0.0.1"}, true},
  };
  for (const Case& c : cases) {
    auto link = std::make_shared<core::Link>("L", "100.64.0.1", "", "100.64.0.6", "",
                                             core::LinkState::C_CONNECTED, true, 120);
    link->cas = c.cas;
    EXPECT_EQ(LinkManager::linkUsesAddress(*link, c.gone), c.uses) << c.cas;
  }
}

// A connected link keeps its path while one of its host addresses is left and the kernel's
// route from it to the link's peer (or relay) leaves through that address's interface.
TEST(LinkManagerLinks, AConnectedLinkIsMadeAgainOnlyWhenItsPathMoved) {
  const std::string hosts =
      "[\"candidate:1 1 UDP 2015363583 192.168.1.5 17693 typ host\","
      "\"candidate:2 1 UDP 2015363583 fd00::5 17694 typ host\","
      "\"candidate:3 1 UDP 1 198.51.100.9 3478 typ relay raddr 192.168.1.5 rport 4000\"]";
  EXPECT_EQ(LinkManager::hostAddresses(hosts),
            (std::vector<std::string>{"192.168.1.5", "fd00::5"}));
  // As the link keeps them: a JSON text of kinds, each a JSON text of candidates.
  const std::string nested =
      R"({"P2P" : "{\n\t\"Candidates\" : \n\t[\n\t\t{\n\t\t\t\"candidate\" : )"
      R"(\"candidate:1 1 UDP 2015363583 192.168.107.1 28935 typ host\",\n\t\t}]}"})";
  EXPECT_EQ(LinkManager::hostAddresses(nested), std::vector<std::string>{"192.168.107.1"});
  // eth0 (2) holds 192.168.1.5, eth1 (8) 10.99.11.1; the peer 192.0.2.7 is reached through
  // eth0 while `peerThroughEth1` is false.
  bool peerThroughEth1 = false;
  core::NetworkPath::setNetwork(core::NetworkSnapshot::build(
      {{2, "eth0", 1}, {8, "eth1", 1}},
      {{2, AF_INET, "192.168.1.5", 0, 0}, {8, AF_INET, "10.99.11.1", 0, 0}}, {}, {}, {2, 8}));
  core::NetworkPath::setRouteLookup([&](const std::string& remote, const std::string&) {
    std::optional<core::RouteAnswer> answer;
    if (remote == "192.0.2.7") answer = core::RouteAnswer{peerThroughEth1 ? 8 : 2, ""};
    return answer;
  });
  auto link = std::make_shared<core::Link>("L", "100.64.0.1", "", "100.64.0.6", "",
                                           core::LinkState::C_CONNECTED, true, 120);
  link->cas = hosts;
  link->pathAddress = "192.0.2.7";
  EXPECT_FALSE(LinkManager::connectedLinkMoved(*link, {})) << "nothing changed for it";
  EXPECT_FALSE(LinkManager::connectedLinkMoved(*link, {"192.168.1.77"})) << "another went";
  EXPECT_TRUE(LinkManager::connectedLinkMoved(*link, {"192.168.1.5"})) << "its address went";
  peerThroughEth1 = true;
  EXPECT_TRUE(LinkManager::connectedLinkMoved(*link, {})) << "its route moved to eth1";
  link->cas = "cas-a-1";  // nothing tells where it leaves from
  EXPECT_FALSE(LinkManager::connectedLinkMoved(*link, {}));
  EXPECT_TRUE(LinkManager::connectedLinkMoved(*link, {"10.99.11.1"}));
  core::NetworkPath::setRouteLookup(nullptr);
  core::NetworkPath::setNetwork(core::NetworkSnapshot());
}

// The machine's address went: the link that leaves from it is ended, its peer told, and the
// side that made it makes it again at once. A change that took no address leaves it alone.
TEST(LinkManagerLinks, ALinkFromAGoneAddressIsMadeAgainAtOnce) {
  LinkPair pair;
  const std::string id = connect(pair, 23);
  Json::Value routeOnly(Json::objectValue);
  routeOnly["summary"] = "default via 10.0.0.254 dev eth0 added";
  routeOnly["addressesGone"] = Json::Value(Json::arrayValue);
  EXPECT_TRUE(pair.a().ask(core::link_manager_action::kNetworkChanged, routeOnly).status);
  Json::Value gone(Json::objectValue);
  gone["summary"] = "10.0.0.1 gone from eth0";
  gone["addressesGone"].append("10.0.0.1");
  EXPECT_TRUE(pair.a().ask(core::link_manager_action::kNetworkChanged, gone).status);
  EXPECT_TRUE(waitEngine(pair.a(), "RemoveLink", id, 1));
  ASSERT_TRUE(eventually(
      [&] {
        for (const Seen& s :
             pair.a().requests(ModuleType::Server, core::server_action::kPeerDiscovery)) {
          if (s.params["createReason"].asString() == "ResetLinksRequest" &&
              s.params["Port"].asInt() == 23 && s.params["LinkId"].asString() != id) {
            return true;
          }
        }
        return false;
      },
      20s));
  // The route alone removed nothing: the one removal is the gone address's.
  EXPECT_EQ(engineRequests(pair.a(), "RemoveLink", id).size(), 1u);
  // The peer dropped its side when told.
  EXPECT_TRUE(waitEngine(pair.b(), "RemoveLink", id, 1));
}

// The ids of the links side A made to replace `predecessorId`, in order.
std::vector<std::string> successorsOf(LinkPair& pair, const std::string& predecessorId) {
  std::vector<std::string> ids;
  for (const Seen& s : pair.a().requests(ModuleType::Server, core::server_action::kPeerDiscovery)) {
    const std::string id = s.params["LinkId"].asString();
    if (id != predecessorId && s.params["createReason"].asString() == "reconnectAllLinks" &&
        std::find(ids.begin(), ids.end(), id) == ids.end()) {
      ids.push_back(id);
    }
  }
  return ids;
}

// A link whose UDP kinds failed while its TCP kind carries on is made again beside it: the new
// link goes through the whole exchange (it does not merge into the link it replaces), replaces
// its predecessor only once it runs over UDP, and is given up when it comes up on TCP alone, so
// the working link is never dropped for one that is no better.
TEST(LinkManagerLinks, ALinkLeftOnTcpIsMadeAgainAndReplacedOnlyOverUdp) {
  Json::Value overrides;
  overrides["LinkManager"]["UdpRebuildDelay"] = 0.2;
  overrides["LinkManager"]["UdpRebuildWait"] = 1;
  LinkPair pair(overrides);
  const std::string id = connect(pair, 443);
  pair.linkKind(kA, id, false, true, false);  // the engine moved it to TCP: UDP is gone
  EXPECT_FALSE(listedLink(pair.a(), id).isNull());

  // First attempt: it comes up on TCP only, and goes when its wait ends.
  ASSERT_TRUE(eventually([&] { return successorsOf(pair, id).size() >= 1; }, 20s));
  const std::string first = successorsOf(pair, id)[0];
  ASSERT_TRUE(waitEngine(pair.a(), "CreateLink", first, 2)) << "the new link was merged away";
  ASSERT_TRUE(waitEngine(pair.b(), "CreateLink", first, 1));
  pair.linkUp(kA, first, false, true);
  pair.linkUp(kB, first, false, true);
  EXPECT_TRUE(waitEngine(pair.a(), "RemoveLink", first, 1));
  EXPECT_TRUE(waitEngine(pair.b(), "RemoveLink", first, 1));
  EXPECT_TRUE(engineRequests(pair.a(), "RemoveLink", id).empty());
  EXPECT_FALSE(listedLink(pair.a(), id).isNull());

  // Second attempt: UDP passes again, so it comes up direct and the old link goes.
  ASSERT_TRUE(eventually([&] { return successorsOf(pair, id).size() >= 2; }, 20s));
  const std::string second = successorsOf(pair, id)[1];
  ASSERT_TRUE(waitEngine(pair.a(), "CreateLink", second, 2));
  ASSERT_TRUE(waitEngine(pair.b(), "CreateLink", second, 1));
  pair.linkUp(kB, second);
  pair.linkUp(kA, second);
  EXPECT_FALSE(waitEvent(pair.a(), id, "DISCONNECTED", "BEST_ROUTE_CHANGE").isNull());
  EXPECT_TRUE(waitEngine(pair.a(), "RemoveLink", id, 1));
  EXPECT_TRUE(eventually(
      [&] {
        const auto errors = pushesOf(pair, kA, "LINK_ERROR");
        return std::any_of(errors.begin(), errors.end(), [&](const Json::Value& push) {
          return push["LinkId"].asString() == id &&
                 push["PushReason"].asString() == "best route has changed for this link";
        });
      },
      20s));
  EXPECT_TRUE(waitEngine(pair.b(), "RemoveLink", id, 1)) << "the peer kept the old link";
  EXPECT_TRUE(listedLink(pair.a(), id).isNull());
  EXPECT_FALSE(waitEvent(pair.a(), second, "ESTABLISHED").isNull());
  EXPECT_TRUE(engineRequests(pair.a(), "RemoveLink", second).empty());
  // The new link runs over UDP: nothing more is made.
  EXPECT_EQ(successorsOf(pair, id).size(), 2u);
  // The network's push topic stayed subscribed, once, for the one link left: every link that
  // went gave back its own registration.
  EXPECT_TRUE(
      eventually([&] { return pushTopicsOf(pair.a()).registrations(networkTopic()) == 1; }, 20s))
      << pushTopicsOf(pair.a()).registrations(networkTopic());
}

// Settings in which a link left on TCP is made again 0.1 s after, and each attempt is given
// `wait` seconds.
Json::Value udpRebuildSettings(double wait) {
  Json::Value overrides;
  overrides["LinkManager"]["UdpRebuildDelay"] = 0.1;
  overrides["LinkManager"]["UdpRebuildWait"] = wait;
  return overrides;
}

// Tells A's side that link `id` runs on TCP without UDP, and waits until A made the link again
// beside it: that link's id (empty, with a failure, when none came).
std::string udpAttemptBeside(LinkPair& pair, const std::string& id) {
  pair.linkKind(kA, id, false, true, false);
  if (!eventually([&] { return successorsOf(pair, id).size() >= 1; }, 20s)) {
    ADD_FAILURE() << "no link was made beside " << id;
    return "";
  }
  const std::string next = successorsOf(pair, id)[0];
  EXPECT_TRUE(waitEngine(pair.a(), "CreateLink", next, 2));
  return next;
}

// A link made beside one on TCP comes up on TCP too, then its direct kind comes up: it takes
// over then, without waiting for its wait to end.
TEST(LinkManagerLinks, ALinkMadeForUdpTakesOverWhenItsDirectKindComesUp) {
  LinkPair pair(udpRebuildSettings(30));
  const std::string id = connect(pair);
  const std::string next = udpAttemptBeside(pair, id);
  ASSERT_FALSE(next.empty());
  // Status polls that find it still offline (or idle, once up) do not end it: its wait does.
  Json::Value offline(Json::objectValue);
  offline["TunnelId"] = pair.tunnelOf(kA);
  offline["Links"][0]["LinkId"] = next;
  offline["Links"][0]["Status"] = "OFFLINE";
  offline["Links"][0]["Stats"] = Json::Value(Json::objectValue);
  Json::Value all(Json::arrayValue);
  all.append(offline);
  pair.a().engine().script("QueryLinkStats", ScriptedEngine::Reply::now(true, all));
  for (int i = 0; i < 4; ++i)
    EXPECT_TRUE(pair.a().ask(core::link_manager_action::kLinkStats, {}).status);
  pair.linkUp(kA, next, false, true);
  EXPECT_FALSE(waitEvent(pair.a(), next, "ESTABLISHED").isNull());
  EXPECT_TRUE(engineRequests(pair.a(), "RemoveLink", id).empty());
  all[0]["Links"][0]["Status"] = "ONLINE";
  pair.a().engine().script("QueryLinkStats", ScriptedEngine::Reply::now(true, all));
  for (int i = 0; i < 4; ++i)
    EXPECT_TRUE(pair.a().ask(core::link_manager_action::kLinkStats, {}).status);
  EXPECT_TRUE(engineRequests(pair.a(), "RemoveLink", next).empty());
  pair.linkKind(kA, next, true, false, true);
  EXPECT_FALSE(waitEvent(pair.a(), id, "DISCONNECTED", "BEST_ROUTE_CHANGE").isNull());
  EXPECT_TRUE(waitEngine(pair.a(), "RemoveLink", id, 1));
  EXPECT_FALSE(listedLink(pair.a(), next).isNull());
}

// A link made beside one on TCP whose UDP kinds all fail ends at once, long before its wait:
// both sides drop it, the working link stays, and no other attempt is made meanwhile.
TEST(LinkManagerLinks, ALinkMadeForUdpWhoseUdpKindsAllFailEndsAtOnce) {
  LinkPair pair(udpRebuildSettings(120));
  const std::string id = connect(pair);
  const std::string next = udpAttemptBeside(pair, id);
  ASSERT_FALSE(next.empty());
  ASSERT_TRUE(waitEngine(pair.b(), "CreateLink", next, 1));
  pair.linkUp(kA, next, false, true);
  pair.linkUp(kB, next, false, true);
  // A UDP kind still connecting: the attempt goes on.
  pair.linkKind(kA, next, false, true, false, true);
  EXPECT_FALSE(listedLink(pair.a(), next).isNull());
  pair.linkKind(kA, next, false, true, false, false);
  EXPECT_TRUE(waitEngine(pair.a(), "RemoveLink", next, 1));
  EXPECT_TRUE(waitEngine(pair.b(), "RemoveLink", next, 1)) << "the peer kept the attempt";
  EXPECT_TRUE(listedLink(pair.a(), next).isNull());
  EXPECT_FALSE(listedLink(pair.a(), id).isNull());
  EXPECT_TRUE(engineRequests(pair.a(), "RemoveLink", id).empty());
  EXPECT_EQ(successorsOf(pair, id).size(), 1u);
  // The same report on the working link itself ends nothing.
  pair.linkKind(kA, id, false, true, false, false);
  std::this_thread::sleep_for(300ms);
  EXPECT_TRUE(engineRequests(pair.a(), "RemoveLink", id).empty());
  EXPECT_FALSE(listedLink(pair.a(), id).isNull());
}

// A peer that restarted holds no link of its earlier run: its new link, once up, replaces at
// once the old one this side still keeps, instead of leaving it to its failure detection.
// The peer's own pushes say whether it holds another link: this side, holding the old one,
// says it does.
TEST(LinkManagerLinks, ANewLinkFromAPeerThatHoldsNoOtherReplacesTheOldOneAtOnce) {
  LinkPair pair;
  const std::string old = connect(pair);
  // A's end of the old link goes and B hears nothing of it, as when A is killed.
  pair.deliverPushes(kA, false);
  pair.linkDown(kA, old);
  // Delivery comes back only once the relay has held that push back: the Server module records
  // it before the relay decides.
  ASSERT_TRUE(eventually(
      [&] {
        const auto held = pair.withheldPushes(kA);
        return std::any_of(held.begin(), held.end(), [&](const Json::Value& push) {
          return push["contextType"].asString() == "LINK_ERROR" && push["LinkId"].asString() == old;
        });
      },
      20s));
  pair.deliverPushes(kA, true);
  ASSERT_FALSE(listedLink(pair.b(), old).isNull());

  const std::string fresh = requestLink(pair, kA);
  ASSERT_NE(fresh, old);
  ASSERT_TRUE(waitEngine(pair.a(), "CreateLink", fresh, 2));
  ASSERT_TRUE(waitEngine(pair.b(), "CreateLink", fresh, 1));
  const auto soleOf = [&](int side) {
    std::vector<bool> sole;
    for (const Json::Value& push : pushesOf(pair, side, "SIP")) {
      if (push["LinkId"].asString() == fresh) sole.push_back(push["SoleLink"].asBool());
    }
    return sole;
  };
  EXPECT_EQ(soleOf(kA), std::vector<bool>{true});
  EXPECT_EQ(soleOf(kB), std::vector<bool>{false});
  // Up on B first: B's old link goes then, not at its failure detection.
  pair.linkUp(kB, fresh);
  EXPECT_FALSE(waitEvent(pair.b(), old, "DISCONNECTED", "PEER_NEW_LINK").isNull());
  EXPECT_TRUE(waitEngine(pair.b(), "RemoveLink", old, 1));
  EXPECT_TRUE(listedLink(pair.b(), old).isNull());
  pair.linkUp(kA, fresh);
  EXPECT_FALSE(waitEvent(pair.a(), fresh, "ESTABLISHED").isNull());
  EXPECT_FALSE(listedLink(pair.b(), fresh).isNull());
  EXPECT_FALSE(listedLink(pair.a(), fresh).isNull());
  EXPECT_TRUE(engineRequests(pair.a(), "RemoveLink", fresh).empty());
  EXPECT_TRUE(engineRequests(pair.b(), "RemoveLink", fresh).empty());
}

TEST(LinkManagerLinks, UnfinishedLinkIsDroppedAtItsDeadline) {
  Json::Value overrides;
  overrides["LinkManager"]["TimerInterval"] = 10;  // ticks of 100 ms
  overrides["LinkManager"]["LinkSetupTimeout"] = 2;
  LinkPair pair(overrides);
  pair.deliverPushes(kA, false);  // the peer never hears of it
  const std::string id = requestLink(pair, kA, 2222);
  const Json::Value failed = waitEvent(pair.a(), id, "FAILED");
  ASSERT_FALSE(failed.isNull());
  EXPECT_EQ(failed["reason"].asString().rfind("INCOMPLETE_A_", 0), 0u) << failed["reason"];
  EXPECT_TRUE(waitEngine(pair.a(), "RemoveLink", id, 1));
  EXPECT_TRUE(listedLink(pair.a(), id).isNull());
}

TEST(LinkManagerNotifications, PolicyBlocksAndUnblocksTheLinkAndThePeersBlockIsKept) {
  Json::Value overrides;
  overrides["LinkManager"]["TimerInterval"] = 10;  // ticks of 100 ms
  LinkPair pair(overrides);
  // The network asks for a password-protected screen lock, which this device does not have.
  LinkPair::Discovery locked;
  locked.policy["sourceContext"]["screenSaver"]["hasPassword"] = true;
  locked.policy["sourceContext"]["screenSaver"]["lockTimeoutSec"] = 600;
  pair.setDiscovery(kA, locked);
  const std::string id = connect(pair, 80);
  ASSERT_FALSE(waitEvent(pair.a(), id, "BLOCKED").isNull());
  const auto blocks = engineRequests(pair.a(), "BlockLink", id);
  ASSERT_FALSE(blocks.empty());
  EXPECT_TRUE(blocks.front().request["Block"].asBool());
  EXPECT_TRUE(listedLink(pair.a(), id).isObject());

  // The peer blocks too: the engine is told with this side's own flag unchanged.
  Json::Value peer(Json::objectValue);
  peer["Command"] = "PeerLinkBlocked";
  peer["TunnelId"] = pair.tunnelOf(kA);
  peer["LinkId"] = id;
  peer["Block"] = true;
  pair.a().engine().notify(peer);
  ASSERT_FALSE(waitEvent(pair.a(), id, "REMOTE_BLOCKED").isNull());

  // The rule is lifted: the next policy pass unblocks.
  Json::Value update(Json::objectValue);
  update["contextType"] = "v2lans";
  update["messageType"] = "V2lanUpdateMsg";
  update["v2lan"] = LinkPair::discoveryAnswer(kA, LinkPair::Discovery::accept())["v2lan"];
  pair.a().engine().script("QueryLinkStats", ScriptedEngine::Reply::now(true, Json::Value()));
  pair.a().publishPush(update);
  ASSERT_FALSE(waitEvent(pair.a(), id, "UNBLOCKED").isNull());
  const auto all = engineRequests(pair.a(), "BlockLink", id);
  EXPECT_FALSE(all.back().request["Block"].asBool());
}

TEST(LinkManagerNotifications, PacketsWithoutALinkTargetOnlyPeersAndWaitInABoundedQueue) {
  Json::Value overrides;
  overrides["LinkManager"]["LinkPacketQueueSize"] = 3;
  LinkPair pair(overrides);
  pair.deliverPushes(kA, false);  // the link waits for the peer
  // Multicast, limited and tunnel broadcast, IPv6 multicast: no link.
  for (const char* target : {"239.1.2.3", "255.255.255.255", "100.127.255.255"}) {
    pair.a().engine().notify(routeUpdate(pair, kA, target, 5353, "multi"));
  }
  Json::Value v6 = routeUpdate(pair, kA, "", 5353, "multi6");
  v6["VIP4"] = Json::Value();
  v6["VIP6"] = "ff02::fb";
  pair.a().engine().notify(v6);
  for (int i = 1; i <= 5; ++i) {
    pair.a().engine().notify(routeUpdate(pair, kA, "100.64.0.6", 22, "p" + std::to_string(i)));
  }
  ASSERT_TRUE(pair.a().waitForRequests(ModuleType::Server, core::server_action::kPeerDiscovery, 1));
  const auto discoveries =
      pair.a().requests(ModuleType::Server, core::server_action::kPeerDiscovery);
  ASSERT_EQ(discoveries.size(), 1u);
  EXPECT_EQ(discoveries[0].params["VIP4"].asString(), "100.64.0.6");
  const std::string id = discoveries[0].params["LinkId"].asString();
  ASSERT_TRUE(waitSetUpPush(pair, kA, id));
  // The link comes up: the three newest packets leave, in order.
  pair.linkUp(kA, id);
  ASSERT_TRUE(waitEngine(pair.a(), "SendData", id, 3));
  const auto sent = engineRequests(pair.a(), "SendData", id);
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[0].request["Data"].asString(), "p3");
  EXPECT_EQ(sent[2].request["Data"].asString(), "p5");

  // A gateway peer's address ranges become the link's routes in the engine.
  Json::Value ranges(Json::objectValue);
  ranges["contextType"] = "v2lans";
  ranges["messageType"] = "V2lanGatewayIpsUpdateMsg";
  ranges["contextUuid"] = LinkPair::kV2lanId;
  ranges["deviceUuid"] = LinkPair::deviceOf(kB);
  ranges["gatewayIps"][0]["from"] = "10.1.0.0";
  ranges["gatewayIps"][0]["to"] = "10.1.0.255";
  pair.a().publishPush(ranges);
  ASSERT_TRUE(waitEngine(pair.a(), "UpdateLinkRoutes", id, 1));
  const Json::Value table =
      engineRequests(pair.a(), "UpdateLinkRoutes", id)[0].request["RouteTable"];
  ASSERT_EQ(table.size(), 1u);
  EXPECT_EQ(table[0]["VIp"].asString(), "10.1.0.0");
  EXPECT_EQ(table[0]["IpPrefixLen"].asInt(), 24);
  EXPECT_TRUE(table[0]["ipv4"].asBool());
  // A packet for an address in those ranges goes to that link.
  pair.a().engine().notify(routeUpdate(pair, kA, "10.1.0.9", 443, "to-gateway"));
  ASSERT_TRUE(waitEngine(pair.a(), "SendData", id, 4));
}

// An engine out of step reports a link up while this side still waits for its answer to the
// link's CreateLink: the step to connected is refused and said in one error line, and what
// waits for the link is served all the same (the engine holds a working path).
TEST(LinkManagerNotifications, AnUpReportAheadOfTheLinksSetUpIsLoggedAndServedAllTheSame) {
  LinkPair pair;
  pair.a().engine().scriptWith(
      "CreateLink", [](const ScriptedEngine::Received&) { return ScriptedEngine::Reply::never(); });
  LogCapture logs;
  pair.a().engine().notify(routeUpdate(pair, kA, "100.64.0.6", 22, "early"));
  ASSERT_TRUE(pair.a().waitForRequests(ModuleType::Server, core::server_action::kPeerDiscovery, 1));
  const std::string id = pair.a()
                             .requests(ModuleType::Server, core::server_action::kPeerDiscovery)[0]
                             .params["LinkId"]
                             .asString();
  ASSERT_TRUE(waitEngine(pair.a(), "CreateLink", id, 1));
  pair.linkUp(kA, id);
  ASSERT_TRUE(waitEngine(pair.a(), "SendData", id, 1));
  EXPECT_EQ(engineRequests(pair.a(), "SendData", id)[0].request["Data"].asString(), "early");
  EXPECT_FALSE(waitEvent(pair.a(), id, "ESTABLISHED").isNull());
  // The line is written before the packet leaves.
  EXPECT_EQ(logs.countAtOrAbove(spdlog::level::err,
                                "handleLinkStateChanged: failed to update state A_CREATE_LINK"),
            1u);
}

// Discoveries side A asked for `address`, in order: their link ids.
std::vector<std::string> discoveriesOf(LinkPair& pair, const std::string& address) {
  std::vector<std::string> ids;
  for (const Seen& s : pair.a().requests(ModuleType::Server, core::server_action::kPeerDiscovery)) {
    if (s.params["VIP4"].asString() == address && s.params["createReason"] == "ReqRouteUpdate") {
      ids.push_back(s.params["LinkId"].asString());
    }
  }
  return ids;
}

// A link still waiting for its peer's first answer when the network changed may have lost its
// pushes with the old network: it is made again at once, even when no address went.
TEST(LinkManagerNotifications, ALinkWaitingForItsPeerIsMadeAgainOnANetworkChange) {
  LinkPair pair;
  pair.deliverPushes(kA, false);  // the peer hears nothing
  pair.a().engine().notify(routeUpdate(pair, kA, "100.64.0.6", 24, "waiting"));
  ASSERT_TRUE(eventually([&] { return discoveriesOf(pair, "100.64.0.6").size() == 1; }, 20s));
  const std::string waiting = discoveriesOf(pair, "100.64.0.6")[0];
  ASSERT_TRUE(waitSetUpPush(pair, kA, waiting));
  Json::Value change(Json::objectValue);
  change["summary"] = "default via 10.0.0.254 dev eth0 added";
  change["addressesGone"] = Json::Value(Json::arrayValue);
  EXPECT_TRUE(pair.a().ask(core::link_manager_action::kNetworkChanged, change).status);
  EXPECT_TRUE(waitEngine(pair.a(), "RemoveLink", waiting, 1));
  EXPECT_TRUE(eventually(
      [&] {
        for (const Seen& s :
             pair.a().requests(ModuleType::Server, core::server_action::kPeerDiscovery)) {
          if (s.params["VIP4"].asString() == "100.64.0.6" && s.params["LinkId"] != waiting)
            return true;
        }
        return false;
      },
      20s));
}

TEST(LinkManagerNotifications, APeerThatStopsAnsweringIsTriedAtOnceThenAfterAWaitOrOnPushBack) {
  Json::Value overrides;
  overrides["LinkManager"]["PeerRetryDelay"] = 600;  // a wait that outlasts the test
  LinkPair pair(overrides);
  const std::string first = connect(pair, 22);
  const auto countOf = [&](const std::string& address, std::size_t count) {
    return eventually([&] { return discoveriesOf(pair, address).size() == count; }, 20s);
  };
  // Its link goes down: the peer's next packet makes a new link at once.
  pair.deliverPushes(kA, false);  // the peer hears nothing of the next links
  pair.linkDown(kA, first);
  pair.a().engine().notify(routeUpdate(pair, kA, "100.64.0.6", 22, "after-down"));
  ASSERT_TRUE(countOf("100.64.0.6", 1)) << discoveriesOf(pair, "100.64.0.6").size();
  const std::string second = discoveriesOf(pair, "100.64.0.6")[0];
  ASSERT_TRUE(waitEngine(pair.a(), "CreateLink", second, 1));
  // That link fails too: the next packets wait (a packet for another address is the barrier:
  // the worker handles the notifications in order).
  pair.linkDown(kA, second);
  pair.a().engine().notify(routeUpdate(pair, kA, "100.64.0.6", 22, "held"));
  pair.a().engine().notify(routeUpdate(pair, kA, "100.64.0.6", 22, "held-too"));
  pair.a().engine().notify(routeUpdate(pair, kA, "100.64.0.9", 22, "barrier"));
  ASSERT_TRUE(countOf("100.64.0.9", 1));
  EXPECT_EQ(discoveriesOf(pair, "100.64.0.6").size(), 1u);
  // The peer never answered that link: no push tells it the link ended.
  for (const Json::Value& push : pushesOf(pair, kA, "LINK_ERROR")) {
    EXPECT_NE(push["LinkId"].asString(), second);
  }
  // The link statistics name it as not answering, since its first link went down.
  Json::Value noLinks(Json::arrayValue);
  noLinks[0]["TunnelId"] = pair.tunnelOf(kA);
  noLinks[0]["Links"] = Json::Value(Json::arrayValue);
  pair.a().engine().script("QueryLinkStats", ScriptedEngine::Reply::now(true, noLinks));
  const Seen stats =
      pair.a().ask(core::link_manager_action::kLinkStats, Json::Value(), ModuleType::UI);
  ASSERT_TRUE(stats.status);
  const Json::Value& peers = stats.data[0]["NotAnswering"];
  ASSERT_EQ(peers.size(), 1u) << stats.data;
  EXPECT_EQ(peers[0]["RemoteIP"].asString(), "100.64.0.6");
  EXPECT_FALSE(peers[0]["NotAnsweringSince"].asString().empty());

  // The push connection is back: the next packet tries at once.
  EXPECT_TRUE(
      pair.a().ask(core::link_manager_action::kReDiscoverInitiatedLinks, Json::Value()).status);
  pair.a().engine().notify(routeUpdate(pair, kA, "100.64.0.6", 22, "push-back"));
  ASSERT_TRUE(countOf("100.64.0.6", 2));
  // It comes up: the peer answers again, and is no longer listed.
  pair.deliverPushes(kA, true);
  const std::string third = discoveriesOf(pair, "100.64.0.6")[1];
  ASSERT_TRUE(waitSetUpPush(pair, kA, third));
  pair.linkUp(kA, third);
  ASSERT_FALSE(waitEvent(pair.a(), third, "ESTABLISHED").isNull());
  const Seen after =
      pair.a().ask(core::link_manager_action::kLinkStats, Json::Value(), ModuleType::UI);
  for (const Json::Value& peer : after.data[0]["NotAnswering"]) {
    EXPECT_NE(peer["RemoteIP"].asString(), "100.64.0.6") << after.data;
  }
}

// A peer that stopped answering in one session is not shown as not answering in the next: the
// end of the session (its tunnel closed) forgets it.
TEST(LinkManagerNotifications, TheEndOfTheSessionForgetsThePeersThatDidNotAnswer) {
  Json::Value overrides;
  overrides["LinkManager"]["PeerRetryDelay"] = 600;
  LinkPair pair(overrides);
  const std::string first = connect(pair, 22);
  pair.deliverPushes(kA, false);
  pair.linkDown(kA, first);
  Json::Value noLinks(Json::arrayValue);
  noLinks[0]["TunnelId"] = pair.tunnelOf(kA);
  noLinks[0]["Links"] = Json::Value(Json::arrayValue);
  pair.a().engine().script("QueryLinkStats", ScriptedEngine::Reply::now(true, noLinks));
  const auto notAnswering = [&] {
    const Seen stats =
        pair.a().ask(core::link_manager_action::kLinkStats, Json::Value(), ModuleType::UI);
    return stats.data[0]["NotAnswering"];
  };
  // The engine's notification is handled on the link manager's own thread: wait for it.
  ASSERT_TRUE(eventually([&] { return notAnswering().size() == 1u; }, 20s)) << notAnswering();
  EXPECT_TRUE(pair.a().ask(core::link_manager_action::kCloseTunnel, Json::Value()).status);
  EXPECT_TRUE(notAnswering().isNull()) << notAnswering();
}

// A peer that has only just started does not hear the pushes sent before it listens, and the
// controller keeps none for it: an attempt's set-up push goes again until the peer answers.
// An attempt to a peer already known not to answer sends it once (its retries are paced).
TEST(LinkManagerNotifications, ASetUpPushGoesAgainUntilThePeerAnswersUnlessItIsKnownNotTo) {
  Json::Value overrides;
  overrides["LinkManager"]["PeerRetryDelay"] = 0.2;
  overrides["LinkManager"]["PeerRetryJitter"] = 0;
  LinkPair pair(overrides);
  const std::string first = connect(pair, 22);
  const std::string peer = "100.64.0.6";
  const auto setUpPushes = [&](const std::string& linkId) {
    std::size_t count = 0;
    for (const Json::Value& push : pushesOf(pair, kA, "SIP")) {
      if (push["LinkId"].asString() == linkId) ++count;
    }
    return count;
  };
  // The peer's process died: its link went down, and it hears nothing until it listens again.
  pair.deliverPushes(kA, false);
  pair.linkDown(kA, first);
  pair.a().engine().notify(routeUpdate(pair, kA, peer, 22, "after-down"));
  ASSERT_TRUE(eventually([&] { return discoveriesOf(pair, peer).size() == 1; }, 20s));
  const std::string second = discoveriesOf(pair, peer)[0];
  ASSERT_TRUE(eventually([&] { return setUpPushes(second) >= 3; }, 20s)) << setUpPushes(second);
  // It listens again: the next push reaches it, and its answer brings A's second CreateLink.
  pair.deliverPushes(kA, true);
  ASSERT_TRUE(waitEngine(pair.a(), "CreateLink", second, 2));
  const std::size_t answered = setUpPushes(second);

  // The peer goes silent again, twice in a row: the third attempt is to a peer known not to
  // answer. A link to another peer device, started after it, is the barrier: once that one has
  // sent its push three times, the third attempt's push would have gone again twice.
  pair.deliverPushes(kA, false);
  pair.linkDown(kA, second);
  ASSERT_TRUE(eventually(
      [&] {
        pair.a().engine().notify(routeUpdate(pair, kA, peer, 22, "again"));
        return discoveriesOf(pair, peer).size() == 2;
      },
      20s));
  const std::string third = discoveriesOf(pair, peer)[1];
  ASSERT_TRUE(waitSetUpPush(pair, kA, third));
  pair.linkDown(kA, third);
  ASSERT_TRUE(eventually(
      [&] {
        pair.a().engine().notify(routeUpdate(pair, kA, peer, 22, "known-silent"));
        return discoveriesOf(pair, peer).size() == 3;
      },
      20s));
  const std::string fourth = discoveriesOf(pair, peer)[2];
  ASSERT_TRUE(waitSetUpPush(pair, kA, fourth));
  const std::string other = "100.64.0.9";
  LinkPair::Discovery elsewhere;
  elsewhere.deviceUuid = "c0000000-0000-4000-8000-00000000000c";
  elsewhere.vexoIp = other;
  pair.queueDiscovery(kA, elsewhere);
  pair.a().engine().notify(routeUpdate(pair, kA, other, 22, "barrier"));
  ASSERT_TRUE(eventually([&] { return discoveriesOf(pair, other).size() == 1; }, 20s));
  const std::string barrier = discoveriesOf(pair, other)[0];
  ASSERT_TRUE(eventually([&] { return setUpPushes(barrier) >= 3; }, 20s)) << setUpPushes(barrier);
  EXPECT_EQ(setUpPushes(fourth), 1u);
  // Once answered, a link's push is not sent again.
  EXPECT_EQ(setUpPushes(second), answered);
}

// The peer answers each attempt's set-up but no path to it works (a partition between the two):
// the attempt that the engine reports down, or that the peer ends with "establish error", lets
// the next packet try at once, but attempts that fail at once are held to one per path delay;
// a peer that does not answer gets the doubling wait instead (which here outlasts the test).
TEST(LinkManagerNotifications, APeerThatAnswersWhileNoPathWorksIsTriedAgainAtOnceButSpaced) {
  constexpr auto kPathDelay = 2s;
  Json::Value overrides;
  overrides["LinkManager"]["PeerRetryDelay"] = 600;
  overrides["LinkManager"]["PeerRetryPathDelay"] = 2;
  LinkPair pair(overrides);
  const std::string first = connect(pair, 22);
  const std::string peer = "100.64.0.6";
  // Its link went down: the next packet asks at once.
  pair.linkDown(kA, first);
  pair.a().engine().notify(routeUpdate(pair, kA, peer, 22, "after-down"));
  ASSERT_TRUE(eventually([&] { return discoveriesOf(pair, peer).size() == 1; }, 20s));
  // The peer answers (its set-up push makes A send CreateLink again), and A's engine then
  // reports the link down before it came up: its checks failed. The next packet tries at once.
  const std::string second = discoveriesOf(pair, peer)[0];
  ASSERT_TRUE(waitEngine(pair.a(), "CreateLink", second, 2));
  // Packets for the peer until A made its `count`th attempt since the link went down.
  const auto triedAgain = [&](std::size_t count, const std::string& tag) {
    return eventually(
        [&] {
          pair.a().engine().notify(routeUpdate(pair, kA, peer, 22, tag));
          return discoveriesOf(pair, peer).size() >= count;
        },
        20s);
  };
  const auto pathFailed = std::chrono::steady_clock::now();
  pair.linkDown(kA, second);
  ASSERT_TRUE(triedAgain(2, "at-once"));
  EXPECT_LT(std::chrono::steady_clock::now() - pathFailed, kPathDelay);
  // This time B's side of the attempt fails at once and tells A: A's next attempt waits for
  // the path delay from the failure before. A packet for another address is the barrier that
  // shows the packet for the peer was held.
  const std::string third = discoveriesOf(pair, peer)[1];
  ASSERT_TRUE(waitEngine(pair.a(), "CreateLink", third, 2));
  pair.linkDown(kB, third);
  ASSERT_TRUE(waitEngine(pair.a(), "RemoveLink", third, 1));
  pair.a().engine().notify(routeUpdate(pair, kA, peer, 22, "held"));
  pair.a().engine().notify(routeUpdate(pair, kA, "100.64.9.1", 22, "barrier"));
  ASSERT_TRUE(eventually([&] { return !discoveriesOf(pair, "100.64.9.1").empty(); }, 20s));
  // Held, unless all this took the whole delay (a very slow machine).
  if (std::chrono::steady_clock::now() - pathFailed < kPathDelay) {
    EXPECT_EQ(discoveriesOf(pair, peer).size(), 2u);
  }
  ASSERT_TRUE(triedAgain(3, "again"));
  EXPECT_GE(std::chrono::steady_clock::now() - pathFailed, kPathDelay);
  // A peer that never answered the attempt is one that does not answer: the long wait.
  pair.deliverPushes(kA, false);
  const std::string fourth = discoveriesOf(pair, peer)[2];
  ASSERT_TRUE(waitEngine(pair.a(), "CreateLink", fourth, 1));
  pair.linkDown(kA, fourth);
  pair.a().engine().notify(routeUpdate(pair, kA, peer, 22, "held-long"));
  pair.a().engine().notify(routeUpdate(pair, kA, "100.64.9.99", 22, "barrier"));
  ASSERT_TRUE(eventually([&] { return !discoveriesOf(pair, "100.64.9.99").empty(); }, 20s));
  EXPECT_EQ(discoveriesOf(pair, peer).size(), 3u);
}

TEST(LinkManagerNotifications, DiscoveriesWaitingForTheControllerAreBounded) {
  Json::Value overrides;
  overrides["LinkManager"]["MaxPendingDiscoveries"] = 2;
  overrides["LinkManager"]["DiscoveryRetryDelay"] = 600;  // unanswered ones stay pending
  LinkPair pair(overrides);
  pair.setDiscovery(kA, LinkPair::Discovery::fail("0"));
  for (int i = 1; i <= 5; ++i) {
    pair.a().engine().notify(
        routeUpdate(pair, kA, "100.64.9." + std::to_string(i), 22, "p" + std::to_string(i)));
  }
  // The barrier: a notification about a link A does not hold, which A answers with RemoveLink
  // after it handled the packets before it.
  pair.linkDown(kA, "barrier-link");
  ASSERT_TRUE(waitEngine(pair.a(), "RemoveLink", "barrier-link", 1));
  // The discoveries it sent meanwhile wait in the Server module's own queue: they are counted
  // once that module took them.
  ASSERT_TRUE(flushThrough(pair.a().fake(ModuleType::UI), ModuleType::LinkManager, 499,
                           pair.a().fake(ModuleType::Server)));
  std::size_t started = 0;
  for (int i = 1; i <= 5; ++i) {
    started += discoveriesOf(pair, "100.64.9." + std::to_string(i)).size();
  }
  EXPECT_EQ(started, 2u);
}

TEST(LinkManagerStatus, OfflineRetriesIdleCloseRulesChangeAndTheUserInterfaceExemption) {
  LinkPair pair;
  const std::string id = connect(pair, 80);
  const std::string tunnel = pair.tunnelOf(kA);
  // The engine's statistics of one link: its status and, unless idle, one connection.
  auto stats = [&](const std::string& linkId, const std::string& status, bool idle) {
    Json::Value link(Json::objectValue);
    link["LinkId"] = linkId;
    link["Status"] = status;
    link["Stats"] = Json::Value(Json::objectValue);
    if (!idle) link["Stats"]["Connections"].append("tcp 100.64.0.5:5000 100.64.0.6:80");
    Json::Value t(Json::objectValue);
    t["TunnelId"] = tunnel;
    t["Links"].append(link);
    Json::Value all(Json::arrayValue);
    all.append(t);
    return ScriptedEngine::Reply::now(true, all);
  };
  auto poll = [&](int from) {
    const Seen answer = pair.a().ask(core::link_manager_action::kLinkStats, Json::Value(), from);
    EXPECT_TRUE(answer.status);
    return answer.data;
  };
  // Asked for the user interface: enriched, but no counter moves however often.
  pair.a().engine().script("QueryLinkStats", stats(id, "OFFLINE", true));
  for (int i = 0; i < 4; ++i) {
    const Json::Value seen = poll(ModuleType::UI);
    const Json::Value& link = seen[0]["Links"][0];
    EXPECT_EQ(link["LinkState"].asString(), "C_CONNECTED");
    EXPECT_EQ(link["RemoteIP"].asString(), "100.64.0.6");
    EXPECT_EQ(link["V2lanID"].asString(), LinkPair::kV2lanId);
    EXPECT_EQ(link["StatusRetry"].asInt(), 0);
  }
  // From Core: two OFFLINE reports are within the budget, the third ends the link.
  EXPECT_EQ(poll(ModuleType::Core)[0]["Links"][0]["StatusRetry"].asInt(), 1);
  EXPECT_EQ(poll(ModuleType::Core)[0]["Links"][0]["StatusRetry"].asInt(), 2);
  poll(ModuleType::Core);
  ASSERT_FALSE(waitEvent(pair.a(), id, "FAILED", "RETRY_EXCEEDED").isNull());

  // Idle: the third idle answer in a row closes an initiator link; traffic resets the count.
  const std::string second = connect(pair, 81);
  for (bool idle : {true, true, false, true, true}) {
    pair.a().engine().script("QueryLinkStats", stats(second, "ONLINE", idle));
    poll(ModuleType::Core);
  }
  EXPECT_EQ(listedLink(pair.a(), second)["LinkId"].asString(), second);
  poll(ModuleType::Core);
  ASSERT_FALSE(waitEvent(pair.a(), second, "DISCONNECTED", "NO_USAGE").isNull());

  // A rules change closes an idle link of the changed network at once.
  const std::string third = connect(pair, 82);
  pair.a().engine().script("QueryLinkStats", stats(third, "ONLINE", true));
  Json::Value update(Json::objectValue);
  update["contextType"] = "v2lans";
  update["messageType"] = "V2lanUpdateMsg";
  update["v2lan"] = LinkPair::discoveryAnswer(kA, LinkPair::Discovery::accept())["v2lan"];
  pair.a().publishPush(update);
  ASSERT_FALSE(waitEvent(pair.a(), third, "DISCONNECTED", "NOT_ALLOWED").isNull());
}

TEST(LinkManagerStatus, ALinkTheDnsModuleAskedForIsNeverClosedAsIdle) {
  LinkPair pair;
  const std::string tunnel = pair.tunnelOf(kA);
  auto idleStats = [&](const std::string& linkId) {
    Json::Value link(Json::objectValue);
    link["LinkId"] = linkId;
    link["Status"] = "ONLINE";
    link["Stats"] = Json::Value(Json::objectValue);
    Json::Value t(Json::objectValue);
    t["TunnelId"] = tunnel;
    t["Links"].append(link);
    Json::Value all(Json::arrayValue);
    all.append(t);
    return ScriptedEngine::Reply::now(true, all);
  };
  // Twice the idle answers that close an ordinary link (LinkIdleTimeout 2: the third).
  auto pollIdle = [&](const std::string& linkId) {
    pair.a().engine().script("QueryLinkStats", idleStats(linkId));
    for (int i = 0; i < 6; ++i) {
      EXPECT_TRUE(pair.a().ask(core::link_manager_action::kLinkStats, Json::Value()).status);
    }
  };
  auto noUsageEvents = [&](const std::string& linkId) {
    int count = 0;
    for (const Seen& s :
         pair.a().requests(ModuleType::Core, core::link_manager_action::kLinkEvent)) {
      count +=
          s.params["LinkId"].asString() == linkId && s.params["reason"].asString() == "NO_USAGE";
    }
    return count;
  };

  // A link to a DNS gateway that the DNS module asked for (UDP, port 53).
  const std::string gateway = connect(pair, 53, 17, ModuleType::Dns);
  pollIdle(gateway);
  EXPECT_EQ(listedLink(pair.a(), gateway)["LinkId"].asString(), gateway);
  EXPECT_EQ(noUsageEvents(gateway), 0);
  Json::Value del(Json::objectValue);
  del["LinkId"] = gateway;
  ASSERT_TRUE(pair.a().ask(core::link_manager_action::kDeleteLink, del).status);

  // A link that something else made and the DNS module then asks for is needed as well.
  const std::string shared = connect(pair, 53, 17);
  const Seen again = pair.a().ask(core::link_manager_action::kCreateLink,
                                  createParams(LinkPair::addressOf(kB), 53, 17), ModuleType::Dns);
  EXPECT_EQ(again.data["linkId"].asString(), shared);
  pollIdle(shared);
  EXPECT_EQ(listedLink(pair.a(), shared)["LinkId"].asString(), shared);
  EXPECT_EQ(noUsageEvents(shared), 0);
}

TEST(LinkManagerRecent, ConnectedPeersAreRememberedOnDiskAndAskedForAgainInOrder) {
  Json::Value stored;
  {
    LinkPair pair;
    const std::string first = connect(pair, 80);
    // A link that ends after having worked keeps its entry.
    Json::Value del(Json::objectValue);
    del["LinkId"] = first;
    EXPECT_TRUE(pair.a().ask(core::link_manager_action::kDeleteLink, del).status);
    connect(pair, 443);
    // Recorded right after the link-up event that connect() waits for.
    ASSERT_TRUE(eventually(
        [&] {
          return core::CoreUtils::jsonFromDisk(LinkManager::kRecentConnectionsFile, stored) &&
                 stored.size() == 2u;
        },
        20s))
        << stored;
    EXPECT_EQ(stored[0]["LinkRemotePort"].asInt(), 443);  // the most recent first
    EXPECT_EQ(stored[1]["LinkRemotePort"].asInt(), 80);
    EXPECT_EQ(stored[0]["LinkRemoteIpv4"].asString(), "100.64.0.6");
    EXPECT_EQ(stored[0]["LinkTransportId"].asInt(), 6);
  }
  // A fresh LinkManager (a restart) reads the file at login and asks for the least recent
  // peer first. (The most recent is moved to another peer here: two ports of one peer share
  // the first link made.)
  stored[0]["LinkRemoteIpv4"] = "100.64.0.7";
  LinkPair restarted;
  ASSERT_TRUE(core::CoreUtils::jsonToDisk(LinkManager::kRecentConnectionsFile, stored));
  EXPECT_TRUE(
      restarted.a().ask(core::link_manager_action::kLoadLruConnections, Json::Value()).status);
  ASSERT_TRUE(
      restarted.a().waitForRequests(ModuleType::Server, core::server_action::kPeerDiscovery, 2));
  const auto asked =
      restarted.a().requests(ModuleType::Server, core::server_action::kPeerDiscovery);
  EXPECT_EQ(asked[0].params["Port"].asInt(), 80);
  EXPECT_EQ(asked[0].params["VIP4"].asString(), "100.64.0.6");
  EXPECT_EQ(asked[1].params["Port"].asInt(), 443);
  EXPECT_EQ(asked[1].params["VIP4"].asString(), "100.64.0.7");
  EXPECT_EQ(asked[0].params["createReason"].asString(), "CreateLinkRequest");
  // A damaged file leaves the list empty and the request still succeeds.
  LinkPair damaged;
  ASSERT_TRUE(
      core::CoreUtils::jsonToDisk(LinkManager::kRecentConnectionsFile, Json::Value("not a list")));
  EXPECT_TRUE(
      damaged.a().ask(core::link_manager_action::kLoadLruConnections, Json::Value()).status);
}

}  // namespace
}  // namespace orvane::test
