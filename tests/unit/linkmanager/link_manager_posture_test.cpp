// LinkManager's posture step on a real kernel with a scripted engine: injected facts block and
// unblock a link whose network asks for a screen lock, a change is reported to the controller,
// a reader that fails leaves the tick running, and the SNTP offset is taken only within its
// bound.
#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "linkmanager/link_manager.h"
#include "runtime/actions/core_actions.h"
#include "runtime/actions/link_manager_actions.h"
#include "runtime/actions/server_actions.h"
#include "support/linkmanager/link_manager_harness.h"
#include "support/linkmanager/link_pair.h"
#include "support/runtime/sntp_responder.h"

namespace orvane::test {
namespace {

using core::LinkManager;
using core::ModuleType;
using testsupport::ScriptedEngine;
using namespace std::chrono_literals;

// Facts the test changes while LinkManager reads them.
struct Facts {
  std::mutex mutex;
  policy::PostureFacts facts;
  bool fail = false;
  int reads = 0;

  LinkManager::PostureReader reader(const std::shared_ptr<Facts>& self) {
    return [self] {
      std::lock_guard<std::mutex> lock(self->mutex);
      ++self->reads;
      if (self->fail) throw std::runtime_error("screen lock settings unreadable");
      return self->facts;
    };
  }
  void set(bool password, std::int32_t lockTime) {
    std::lock_guard<std::mutex> lock(mutex);
    facts.hasPassword = password;
    facts.lockTime = lockTime;
  }
};

// A harness whose controller accepts discoveries of the peer with a network that asks for a
// password-protected screen lock of at most 600 s.
std::unique_ptr<LinkManagerHarness> lockedNetwork(const std::shared_ptr<Facts>& facts,
                                                  Json::Value overrides = Json::Value()) {
  LinkManagerHarness::Options options;
  options.posture = facts->reader(facts);
  overrides["LinkManager"]["TurnSpeedServerAmount"] = 0;
  overrides["LinkManager"]["TimerInterval"] = 0;
  options.overrides = overrides;
  options.serverRequest = [](RecordingModule& module, core::CBTPtr& cbt) {
    if (cbt->getRequest().getAction() == core::server_action::kPeerDiscovery) {
      LinkPair::Discovery locked;
      locked.policy["sourceContext"]["screenSaver"]["hasPassword"] = true;
      locked.policy["sourceContext"]["screenSaver"]["lockTimeoutSec"] = 600;
      cbt->setResponse(LinkPair::discoveryAnswer(LinkPair::kA, locked), true);
    } else {
      cbt->setResponse(cbt->getRequest().getParams(), true);
    }
    module.completeCBT(cbt);
  };
  auto h = std::make_unique<LinkManagerHarness>(options);
  // The link stays in the making (the engine gathers candidates for ever).
  h->engine().script("CreateLink", ScriptedEngine::Reply::never());
  EXPECT_TRUE(
      h->ask(core::link_manager_action::kCreateTunnel, LinkManagerHarness::topology("100.64.0.5"))
          .status);
  return h;
}

std::string requestLink(LinkManagerHarness& h) {
  Json::Value p(Json::objectValue);
  p["address"] = LinkPair::addressOf(LinkPair::kB);
  p["addressIpv6"] = "";
  p["port"] = "22";
  p["transport"] = "6";
  const Seen answer = h.ask(core::link_manager_action::kCreateLink, p);
  EXPECT_TRUE(answer.status) << answer.data;
  EXPECT_FALSE(h.engine().waitFor("CreateLink").command.empty());
  return answer.data["linkId"].asString();
}

std::vector<bool> blocks(LinkManagerHarness& h, const std::string& linkId) {
  std::vector<bool> out;
  for (const auto& r : h.engine().received("BlockLink")) {
    if (r.request["LinkId"].asString() == linkId) out.push_back(r.request["Block"].asBool());
  }
  return out;
}

void tick(LinkManagerHarness& h) {
  EXPECT_TRUE(h.ask(core::link_manager_action::kTick, Json::Value()).status);
  // Every request the tick sent (BlockLink, the posture report) has had its answer handled.
  EXPECT_TRUE(eventually(
      [&] { return h.kernel().handle(ModuleType::LinkManager)->ownedCount() == 0; }, 20s));
}

TEST(LinkManagerPostureFacts, FactsBlockAndUnblockALinkAndEveryChangeIsReported) {
  auto facts = std::make_shared<Facts>();
  facts->set(false, 999999);
  auto h = lockedNetwork(facts);
  const std::string id = requestLink(*h);
  ASSERT_FALSE(id.empty());

  tick(*h);
  EXPECT_EQ(blocks(*h, id), std::vector<bool>({true}));
  // The first facts differ from the initial ones (lock time 0): reported.
  ASSERT_TRUE(h->waitForRequests(ModuleType::Server, core::server_action::kSendPnsThisIsMe, 1));

  // The user sets a password and a 300 s lock: the link opens and the change is reported.
  facts->set(true, 300);
  tick(*h);
  EXPECT_EQ(blocks(*h, id), std::vector<bool>({true, false}));
  ASSERT_TRUE(h->waitForRequests(ModuleType::Server, core::server_action::kSendPnsThisIsMe, 2));
  const Json::Value report =
      h->requests(ModuleType::Server, core::server_action::kSendPnsThisIsMe)[1].params;
  EXPECT_TRUE(report["HasLock"].asBool());
  EXPECT_EQ(report["LockTime"].asInt(), 300);

  // Nothing changed: no BlockLink, no report.
  tick(*h);
  EXPECT_EQ(blocks(*h, id).size(), 2u);
  EXPECT_EQ(h->requests(ModuleType::Server, core::server_action::kSendPnsThisIsMe).size(), 2u);

  // A lock too slow for the network blocks again.
  facts->set(true, 1200);
  tick(*h);
  EXPECT_EQ(blocks(*h, id), std::vector<bool>({true, false, true}));
  ASSERT_TRUE(h->waitForRequests(ModuleType::Server, core::server_action::kSendPnsThisIsMe, 3));
}

TEST(LinkManagerPostureFacts, AReaderThatFailsKeepsTheLastFactsAndTheTickRuns) {
  auto facts = std::make_shared<Facts>();
  facts->set(true, 300);
  LogCapture logs;
  auto h = lockedNetwork(facts);
  const std::string id = requestLink(*h);
  tick(*h);
  EXPECT_TRUE(blocks(*h, id).empty());  // allowed: never blocked
  const std::size_t reports =
      h->requests(ModuleType::Server, core::server_action::kSendPnsThisIsMe).size();

  {
    std::lock_guard<std::mutex> lock(facts->mutex);
    facts->fail = true;
  }
  tick(*h);
  tick(*h);
  // The link stays open, nothing is reported, the failure is logged once.
  EXPECT_TRUE(blocks(*h, id).empty());
  EXPECT_EQ(h->requests(ModuleType::Server, core::server_action::kSendPnsThisIsMe).size(), reports);
  EXPECT_EQ(logs.count("screen lock settings unreadable"), 1u);
  EXPECT_TRUE(h->requests(ModuleType::Core, core::core_action::kErrorEvent).empty());

  // Readable again, with a failing fact: the policy pass blocks at once.
  {
    std::lock_guard<std::mutex> lock(facts->mutex);
    facts->fail = false;
    facts->facts.hasPassword = false;
  }
  tick(*h);
  EXPECT_EQ(blocks(*h, id), std::vector<bool>({true}));
}

TEST(LinkManagerPostureFacts, SntpOffsetIsTakenOnlyWithinItsBound) {
  struct Case {
    const char* name;
    std::int64_t offset;
    bool taken;
  };
  for (const Case& c :
       {Case{"one hour ahead", 3600, true}, Case{"two days behind", -172800, false}}) {
    SCOPED_TRACE(c.name);
    const std::int64_t serverTime = static_cast<std::int64_t>(std::time(nullptr)) + c.offset;
    SntpResponder server([serverTime](int) { return sntpReplyFor(serverTime); });
    Json::Value overrides;
    overrides["LinkManager"]["ntp"] = "127.0.0.1";
    overrides["LinkManager"]["ntpPort"] = server.port();
    overrides["LinkManager"]["MaxClockOffset"] = 86400;
    auto facts = std::make_shared<Facts>();
    LogCapture logs;
    auto h = lockedNetwork(facts, overrides);
    // The offset is measured on the 100th tick.
    for (int i = 0; i < 99; ++i) {
      EXPECT_TRUE(h->ask(core::link_manager_action::kTick, Json::Value()).status);
    }
    EXPECT_FALSE(logs.contains("SNTP clock offset"));
    EXPECT_TRUE(h->ask(core::link_manager_action::kTick, Json::Value()).status);
    EXPECT_EQ(logs.contains("is beyond 86400 s: the system clock stands"), !c.taken);
    // Within the bound it is taken (give or take the second that passes while asking).
    bool logged = false;
    for (const std::string& line : logs.lines()) {
      if (line.find("LinkManager: SNTP clock offset " + std::to_string(c.offset)) !=
              std::string::npos ||
          line.find("LinkManager: SNTP clock offset " + std::to_string(c.offset - 1)) !=
              std::string::npos) {
        logged = true;
      }
    }
    EXPECT_EQ(logged, c.taken);
    h.reset();
  }
}

}  // namespace
}  // namespace orvane::test
