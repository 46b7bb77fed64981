// The Core module with the real Push module and a mosquitto broker on loopback (the Server
// module and the rest are fakes): the registration of a login reaches the broker, is stored,
// and is used again after a restart without asking the controller.
#include <gtest/gtest.h>

#include "controller/push_module.h"
#include "runtime/actions/core_actions.h"
#include "runtime/actions/link_manager_actions.h"
#include "runtime/actions/server_actions.h"
#include "runtime/configuration.h"
#include "runtime/enums.h"
#include "session/core_module.h"
#include "support/child_process.h"
#include "support/mosquitto.h"
#include "support/session/session_fakes.h"
#include "support/test_ca.h"

namespace orvane::test {
namespace {

using core::ModuleType;
using testsupport::Mosquitto;
using testsupport::TestCa;

// Each test gets its own CA and broker, and start() builds a core around them whose Push module is
// real while the scripted Server fake hands out registration(). The broker belongs to the fixture,
// not to the fakes, so its address and certificates still hold when a test starts a second core on
// the first one's storage file.
class CorePushTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ca = TestCa::create(caDir.path());
    broker = std::make_unique<Mosquitto>(ca);
    overrides["PushNotification"]["BrokerCaFile"] = "";
    overrides["PushNotification"]["ConnectTimeout"] = 5;
  }

  Json::Value registration() const {
    Json::Value reg;
    reg["PushID"] = "push-device-1";
    reg["BrokerAddress"] = broker->certUri();
    reg["ssl"] = true;
    // The certificates and the key travel as file contents, not as paths, and come from the same
    // CA the broker was created with.
    reg["cert"]["trustCert"] = TestCa::readFile(ca.caCert);
    reg["cert"]["cert"] = TestCa::readFile(ca.clientCert);
    reg["cert"]["privateKeyPksc8"] = TestCa::readFile(ca.clientKey);
    reg["deviceTopic"] = "devices/d1";
    reg["orgTopics"].append("orgs/o1");
    reg["userTopic"] = "users/u1";
    return reg;
  }

  std::unique_ptr<SessionFakes> start(const std::string& storage = "") {
    std::map<int, core::FxLib::ModuleFactory> real;
    real[ModuleType::Push] = [](core::CfxHandle* handle) {
      return std::make_unique<core::PushModule>(handle);
    };
    auto fakes = std::make_unique<SessionFakes>(storage, real, overrides);
    // Scripted before startCore(), so the answer is ready whatever the core asks while starting. A
    // restarted core would get it too, so a needless registration shows only in the recorded
    // requests.
    fakes->script(ModuleType::Server, core::server_action::kRegisterPush, true, registration());
    fakes->startCore();
    return fakes;
  }

  TempWorkDir dir;
  // Members are destroyed in reverse order, so the broker goes before the folder object its
  // certificates were created in.
  testsupport::TempDir caDir;
  TestCa ca;
  std::unique_ptr<Mosquitto> broker;
  Json::Value overrides;
};

TEST_F(CorePushTest, RegistrationIsStoredAndReusedAfterARestart) {
  std::string storage;
  {
    auto fakes = start();
    // Copied out because the fakes end with this block, before the second core opens the same
    // storage.
    storage = fakes->storageFile();
    Json::Value key;
    key["loginKey"] = "key-1";
    const Seen answer =
        fakes->ask(core::core_action::kLogin, key, ModuleType::UI, std::chrono::seconds(20));
    EXPECT_TRUE(answer.status) << answer.data.toStyledString() << broker->log();
    EXPECT_EQ(fakes->requests(ModuleType::Server, core::server_action::kRegisterPush).size(), 1u);
    // A connected push of a login lets LinkManager resume its work.
    EXPECT_TRUE(fakes->waitForRequests(ModuleType::LinkManager,
                                       core::link_manager_action::kReDiscoverInitiatedLinks, 1));
  }
  // No login is requested from here on: the key and the registration can only come from the stored
  // state.
  auto fakes = start(storage);
  // Waiting for this request first gives the check below its meaning: an empty list right after
  // the start could just be too early.
  ASSERT_TRUE(fakes->waitForRequests(ModuleType::LinkManager,
                                     core::link_manager_action::kReDiscoverInitiatedLinks, 1,
                                     std::chrono::seconds(20)))
      << broker->log();
  EXPECT_TRUE(fakes->requests(ModuleType::Server, core::server_action::kRegisterPush).empty());
  // Polled with a fresh status request each time, as the login state may settle after LinkManager
  // was called.
  EXPECT_TRUE(eventually([&] {
    return fakes->ask(core::core_action::kStatus, Json::Value()).data["loginState"] == "LoggedIn";
  }));
}

}  // namespace
}  // namespace orvane::test
