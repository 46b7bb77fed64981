// LinkManager when the engine says that every kind of a link fell silent at once right after
// traffic (LINK_STATE_SILENT): the controller connections are checked, paced, and what the
// check finds decides whether the silent links end at once.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "runtime/actions/push_actions.h"
#include "runtime/actions/server_actions.h"
#include "runtime/network_change.h"
#include "support/linkmanager/link_pair.h"
#include "support/linkmanager/link_pair_checks.h"

namespace orvane::test {
namespace {

using core::ModuleType;
using namespace std::chrono_literals;
using namespace linkchecks;

// Both sides' Push fakes answer the check with `renewed` (the broker did not answer and the
// connection was made anew) or with the broker alive; other requests as the default fake does.
RecordingModule::Hook pushAnswering(std::shared_ptr<std::atomic<bool>> renewed) {
  return [renewed](RecordingModule& module, core::CBTPtr& cbt) {
    Json::Value data = cbt->getRequest().getParams();
    if (cbt->getRequest().getAction() == core::push_action::kCheckConnection) {
      data = Json::Value(Json::objectValue);
      data[core::push_action::kAlive] = !renewed->load();
      data[core::push_action::kRenewed] = renewed->load();
    }
    cbt->setResponse(data, true);
    module.completeCBT(cbt);
  };
}

std::size_t checks(LinkManagerHarness& side) {
  return side.requests(ModuleType::Push, core::push_action::kCheckConnection).size();
}

// The broker answered: the way out works. The links stay (their own windows decide), and a
// flapping peer's silences bring no second check within the interval.
TEST(LinkManagerPathCheck, ASilentLinkHasTheConnectionsCheckedOncePerInterval) {
  auto renewed = std::make_shared<std::atomic<bool>>(false);
  LinkPair pair(Json::Value(), pushAnswering(renewed));
  const std::string id = connect(pair, 22);
  const std::uint64_t losses = core::PathStateLoss::count();
  pair.linkSilent(LinkPair::kA, id);
  ASSERT_TRUE(pair.a().waitForRequests(ModuleType::Push, core::push_action::kCheckConnection, 1));
  EXPECT_EQ(core::PathStateLoss::count(), losses + 1) << "the kept connections were not given up";
  for (int i = 0; i < 5; ++i) pair.linkSilent(LinkPair::kA, id);
  // A packet for another address is the barrier: the worker handles the notifications in order.
  pair.a().engine().notify(routeUpdate(pair, LinkPair::kA, "100.64.0.9", 22, "barrier"));
  ASSERT_TRUE(eventually(
      [&] {
        for (const Seen& s :
             pair.a().requests(ModuleType::Server, core::server_action::kPeerDiscovery)) {
          if (s.params["VIP4"].asString() == "100.64.0.9") return true;
        }
        return false;
      },
      20s));
  EXPECT_EQ(checks(pair.a()), 1u);
  EXPECT_EQ(core::PathStateLoss::count(), losses + 1);
  EXPECT_TRUE(engineRequests(pair.a(), "RemoveLink", id).empty()) << "the link was ended";
  EXPECT_EQ(checks(pair.b()), 0u);
}

// The broker did not answer and the push connection was made anew: the way out lost its state.
// The silent link ends at once, without counting against its peer, and the next packet makes
// a new link at once.
TEST(LinkManagerPathCheck, WhenTheBrokerWasGoneTheSilentLinkEndsAndTheNextPacketMakesItAnew) {
  auto renewed = std::make_shared<std::atomic<bool>>(true);
  LinkPair pair(Json::Value(), pushAnswering(renewed));
  const std::string silent = connect(pair, 22);
  pair.linkSilent(LinkPair::kA, silent);
  ASSERT_TRUE(waitEngine(pair.a(), "RemoveLink", silent, 1)) << "the silent link did not end";
  pair.a().engine().notify(routeUpdate(pair, LinkPair::kA, "100.64.0.6", 22, "after"));
  ASSERT_TRUE(eventually(
      [&] {
        for (const Seen& s :
             pair.a().requests(ModuleType::Server, core::server_action::kPeerDiscovery)) {
          if (s.params["VIP4"].asString() == "100.64.0.6" &&
              s.params["LinkId"].asString() != silent) {
            return true;
          }
        }
        return false;
      },
      20s))
      << "no new link after the silent one ended";
  EXPECT_EQ(checks(pair.a()), 1u);
  EXPECT_EQ(checks(pair.b()), 0u);
}

// A link that falls silent on every kind soon after a check found the way out's state lost ends
// at once as well, without a check of its own: the connections were just made anew.
TEST(LinkManagerPathCheck, ALinkSilentSoonAfterTheConnectionsWereMadeAnewEndsAtOnce) {
  auto renewed = std::make_shared<std::atomic<bool>>(true);
  LinkPair pair(Json::Value(), pushAnswering(renewed));
  const std::string first = connect(pair, 22);
  pair.linkSilent(LinkPair::kA, first);
  ASSERT_TRUE(waitEngine(pair.a(), "RemoveLink", first, 1)) << "the silent link did not end";
  const std::string second = connect(pair, 22);
  ASSERT_NE(second, first);
  pair.linkSilent(LinkPair::kA, second);
  ASSERT_TRUE(waitEngine(pair.a(), "RemoveLink", second, 1))
      << "the link silent after the connections were made anew did not end";
  EXPECT_EQ(checks(pair.a()), 1u);
}

}  // namespace
}  // namespace orvane::test
