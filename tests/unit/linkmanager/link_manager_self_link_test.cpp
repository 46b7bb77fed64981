// No link from a device to itself, and a set-up push that reaches a peer once it is back: a
// request for a link to the device's own overlay address is refused before any discovery, a
// discovery that names the device itself ends its link without a push, and a link whose peer
// was away while its first pushes went out sends its push again until the peer answers.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "runtime/actions/link_manager_actions.h"
#include "runtime/actions/server_actions.h"
#include "support/linkmanager/link_pair.h"
#include "support/linkmanager/link_pair_checks.h"

namespace orvane::test {
namespace {

using core::ModuleType;
using namespace std::chrono_literals;
using namespace linkchecks;

std::size_t discoveryCount(LinkPair& pair, int which) {
  return pair.side(which).requests(ModuleType::Server, core::server_action::kPeerDiscovery).size();
}

// A's own addresses, IPv4 and IPv6 (written both ways), are no peer: the request is refused
// with the reason, and nothing is asked of the controller.
TEST(LinkManagerSelfLink, ARequestForALinkToTheOwnAddressIsRefusedWithoutADiscovery) {
  LinkPair pair;
  struct Row {
    std::string ipv4;
    std::string ipv6;
  };
  const std::vector<Row> rows = {
      {LinkPair::addressOf(kA), ""}, {"", LinkPair::address6Of(kA)}, {"", "fd00:0::0:5"}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.ipv4 + row.ipv6);
    Json::Value params = createParams(row.ipv4, 53, 17);
    params["addressIpv6"] = row.ipv6;
    const Seen answer =
        pair.a().ask(core::link_manager_action::kCreateLink, params, ModuleType::Dns);
    EXPECT_FALSE(answer.status) << answer.data;
    EXPECT_NE(answer.data.toStyledString().find("own address"), std::string::npos) << answer.data;
  }
  EXPECT_EQ(discoveryCount(pair, kA), 0u);
  // The peer's address is linked as usual.
  linkchecks::requestLink(pair, kA, 53, 17);
  EXPECT_TRUE(pair.a().waitForRequests(ModuleType::Server, core::server_action::kPeerDiscovery, 1));
}

// The controller answers that the device at the address asked for is this device itself (a
// gateway range or DNS gateway of the organisation that names it): the link ends at once, with
// no CreateLink and no set-up push addressed to itself; its packet is answered host
// unreachable, the link is recorded failed, and the address is refused for the block time.
TEST(LinkManagerSelfLink, ADiscoveryThatNamesThisDeviceItselfEndsTheLinkWithoutAPush) {
  LinkPair pair;
  LinkPair::Discovery self;
  self.deviceUuid = LinkPair::deviceOf(kA);
  pair.queueDiscovery(kA, self);
  pair.a().engine().notify(routeUpdate(pair, kA, "100.64.0.6", 53, "to-self"));
  ASSERT_TRUE(eventually(
      [&] {
        for (const auto& r : pair.a().engine().received("InjectIcmpResponse")) {
          if (r.request["Data"].asString() == "to-self") return r.request["Code"].asInt() == 1;
        }
        return false;
      },
      20s));
  const std::string linkId =
      pair.a()
          .requests(ModuleType::Server, core::server_action::kPeerDiscovery)[0]
          .params["LinkId"]
          .asString();
  EXPECT_FALSE(waitEvent(pair.a(), linkId, "FAILED").isNull());
  EXPECT_TRUE(listedLink(pair.a(), linkId).isNull());
  EXPECT_TRUE(engineRequests(pair.a(), "CreateLink", "").empty());
  EXPECT_TRUE(pushesOf(pair, kA, "SIP").empty());
  EXPECT_TRUE(pushesOf(pair, kA, "LINK_ERROR").empty());
  // Asked for again within the block time: refused without asking the controller.
  const Seen again = pair.a().ask(core::link_manager_action::kCreateLink,
                                  createParams("100.64.0.6", 53, 6), ModuleType::Dns);
  EXPECT_TRUE(again.status);
  EXPECT_EQ(again.data["linkId"].asString(), "blocked");
  EXPECT_EQ(discoveryCount(pair, kA), 1u);
}

// The peer was away (its service restarting) while A's link to it sent its first set-up
// pushes: A sends the push again past the first few tries, at most SetupPushMaxInterval apart,
// so the peer back hears it and the link is made.
TEST(LinkManagerSelfLink, ASetUpPushGoesOnUntilAPeerThatWasAwayAnswers) {
  Json::Value overrides;
  overrides["LinkManager"]["SetupPushMaxInterval"] = 0.5;
  LinkPair pair(overrides);
  pair.deliverPushes(kA, false);
  const std::string id = linkchecks::requestLink(pair, kA, 22);
  const auto setUpPushes = [&] {
    std::size_t count = 0;
    for (const Json::Value& push : pushesOf(pair, kA, "SIP")) {
      count += push["LinkId"].asString() == id ? 1 : 0;
    }
    return count;
  };
  // The first push and four more went before; the ones after them reach a peer back later.
  ASSERT_TRUE(eventually([&] { return pair.withheldPushes(kA).size() >= 8; }, 20s))
      << setUpPushes();
  pair.deliverPushes(kA, true);
  ASSERT_TRUE(waitEngine(pair.b(), "CreateLink", id, 1)) << "B never heard of the link";
  ASSERT_TRUE(waitEngine(pair.a(), "CreateLink", id, 2)) << "A never got B's answer";
}

}  // namespace
}  // namespace orvane::test
