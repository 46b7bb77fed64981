/*
 * Starts the Server module on a test kernel, with its addresses pointed at a local test
 * controller, and passes requests to it through a recording module. The constructor clears the
 * stored state, sets the configuration and only then starts the modules. Each request goes out
 * through send(), whose tag lets collect() find the matching response among all that the requester
 * has seen; ask() and the login helpers are built on these two. The preferences and the
 * configuration are shared by the whole process, so harnesses are meant to follow one another, not
 * to overlap.
 */
#include "support/controller/server_harness.h"

#include <cstdio>
#include <cstdlib>

#include <spdlog/spdlog.h>

#include "controller/server_module.h"
#include "runtime/actions/server_actions.h"
#include "runtime/configuration.h"
#include "runtime/core_utils.h"
#include "runtime/shared_preferences.h"

namespace testsupport {

namespace {

constexpr int kServer = 3;
constexpr int kRequester = 5;  // LinkManager's type; nothing else of it runs here
constexpr int kUi = 6;
constexpr int kCore = 7;

// The state folder of the process: the preferences store of "server.json" is created once per
// process and stays bound to the folder it was first read from.
const std::string& processFolder() {
  static TempDir folder;
  // The initialiser of a function-local static runs once, so the variable is set on the first call
  // and later harnesses reuse the same folder. It must stand after the folder, whose path it
  // reads.
  static const bool set = [] {
    setenv("ORVANE_FOLDER_PATH", (folder.path() + "/").c_str(), 1);
    return true;
  }();
  (void)set;
  return folder.path();
}

}  // namespace

std::string ServerHarness::Answer::text() const {
  // isObject() is asked first because isMember() may not be called on an array or a plain value.
  return data.isObject() && data.isMember("DATA_TAG") ? data["DATA_TAG"].asString() : "";
}

ServerHarness::ServerHarness(const Json::Value& settings, const std::vector<std::string>& extraSans)
    : controller_(std::make_unique<TestController>(extraSans)) {
  if (std::getenv("ORVANE_TEST_DEBUG") != nullptr) spdlog::set_level(spdlog::level::debug);
  const std::string& state = processFolder();
  core::SharedPreferences* preferences =
      core::SharedPreferences::getSharedPreferences("server.json");
  // The store outlives a single harness, so whatever an earlier test saved is removed before the
  // Server module can read it.
  auto editor = preferences->edit();
  editor->clear();
  editor->commit();
  std::remove((state + "/noNetworkEvents.json").c_str());

  Json::Value overrides;
  Json::Value& server = overrides["ServerConnection"];
  server["ServerAddress"] = controller_->baseUrl();
  server["ExtraCaFile"] = controller_->caFile();
  server["RetryCount"] = 3;
  server["RetrySleepInterval"] = 50;
  server["RetryMaxSleep"] = 150;
  server["RequestTimeout"] = 3000;
  server["DownloadTimeout"] = 3000;
  server["IpService"] = controller_->baseUrl() + "/ip";
  server["HttpsDnsServer"] = controller_->baseUrl() + "/dns-query";
  server["MaxPushSize"] = 1800;
  overrides["VersionUpdater"]["VersionInfoUrl"] = controller_->baseUrl() + "/versions/";
  overrides["Core"]["Version"] = "1.2.3";
  if (settings.isObject()) {
    // Merged last, so a test's settings win over the values above. The default argument is a null
    // value, not an object, and leaves them as they are.
    overrides["ServerConnection"] = core::CoreUtils::mergeJson(server, settings);
  }
  // Loading the defaults and setting the overrides both come before startModule(), so the module
  // is created with the test addresses already in place.
  core::Configuration::getInstance().loadDefaults();
  core::Configuration::getInstance().setOverrides(overrides);

  kernel_.kernel().startModule(
      [](core::CfxHandle* handle) { return std::make_unique<core::ServerModule>(handle); });
  orvane::test::RecordingModule::Setup coreSetup;
  coreSetup.type = kCore;
  coreSetup.onInitialize = [](orvane::test::RecordingModule& m) {
    m.getHandle()->subscribe(kServer, core::server_action::kDeviceIdentityReset);
  };
  core_ = kernel_.start(coreSetup);
  ui_ = kernel_.start(kUi);
  requester_ = kernel_.start(kRequester);
}

ServerHarness::~ServerHarness() { shutdown(); }

void ServerHarness::shutdown() {
  // Makes a second call harmless: a test may shut down early and the destructor still calls this.
  // Requests must come before it, as requester_ belongs to the kernel destroyed here.
  if (stopped_) return;
  stopped_ = true;
  kernel_.shutdown();
  kernel_.destroy();
}

std::uint64_t ServerHarness::send(int action, const Json::Value& params) {
  return requester_->sendCBT(kServer, action, params)->getTag();
}

ServerHarness::Answer ServerHarness::collect(std::uint64_t tag, std::chrono::milliseconds timeout) {
  Answer answer;
  // The check looks through everything seen so far, so an answer that came before this call is
  // still found, and several tags can be collected in any order. On a timeout the answer keeps
  // arrived and status false and its data null.
  requester_->waitUntil(
      [&](const std::vector<orvane::test::Seen>& seen) {
        for (const auto& s : seen) {
          if (s.isResponse && s.tag == tag) {
            answer.arrived = true;
            answer.status = s.status;
            answer.data = s.data;
            return true;
          }
        }
        return false;
      },
      timeout);
  return answer;
}

ServerHarness::Answer ServerHarness::ask(int action, const Json::Value& params,
                                         std::chrono::milliseconds timeout) {
  return collect(send(action, params), timeout);
}

ServerHarness::Answer ServerHarness::loginWithKey(const std::string& key) {
  Json::Value params;
  params["loginKey"] = key;
  return ask(core::server_action::kLogin, params);
}

ServerHarness::Answer ServerHarness::loginAsUser(const std::string& idToken,
                                                 const std::string& email) {
  Json::Value params;
  // Uses the same action as loginWithKey(); only the members of the request tell the two kinds of
  // login apart.
  params["idp"] = idToken;
  params["email"] = email;
  return ask(core::server_action::kLogin, params);
}

std::vector<orvane::test::Seen> ServerHarness::coreRequests(int action) {
  std::vector<orvane::test::Seen> out;
  for (const auto& s : core_->seenWithAction(action)) {
    // The record also holds responses with the same action, which are not requests and are left
    // out.
    if (!s.isResponse) out.push_back(s);
  }
  return out;
}

}  // namespace testsupport
