/*
 * Prepares the surroundings of a session test: state folder, leftover state, controller settings
 * and link events. The folder comes first, because the preferences read through it stay bound to
 * wherever they were first loaded from. The event helpers go through the LinkManager fake, so they
 * need a session in which that module is not a real one.
 */
#include "support/session/session_setup.h"

#include <cstdio>
#include <cstdlib>
#include <memory>

#include "controller/server_module.h"
#include "runtime/actions/link_manager_actions.h"
#include "runtime/enums.h"
#include "runtime/shared_preferences.h"
#include "support/child_process.h"

namespace orvane::test {

const std::string& processFolder() {
  static testsupport::TempDir folder;
  // Runs once, after the folder exists; later calls leave the variable alone, so a test may point
  // it elsewhere afterwards.
  static const bool set = [] {
    setenv("ORVANE_FOLDER_PATH", (folder.path() + "/").c_str(), 1);
    return true;
  }();
  (void)set;
  return folder.path();
}

void clearSessionState() {
  // Calling processFolder() first also sets the folder variable before the preferences below are
  // opened. A missing file is fine, as the result is ignored.
  std::remove((processFolder() + "/pendingErrorEvents.dat").c_str());
  auto editor = core::SharedPreferences::getSharedPreferences("server.json")->edit();
  editor->clear();
  editor->commit();
}

void pointAtController(Json::Value& overrides, const testsupport::TestController& controller,
                       int requestTimeoutMs) {
  Json::Value& server = overrides["ServerConnection"];
  server["ServerAddress"] = controller.baseUrl();
  server["ExtraCaFile"] = controller.caFile();
  server["RetryCount"] = 1;
  server["RetrySleepInterval"] = 50;
  server["RetryMaxSleep"] = 100;
  server["RequestTimeout"] = requestTimeoutMs;
  server["IpService"] = controller.baseUrl() + "/ip";
  server["HttpsDnsServer"] = controller.baseUrl() + "/dns-query";
}

core::FxLib::ModuleFactory serverModuleFactory() {
  return [](core::CfxHandle* handle) { return std::make_unique<core::ServerModule>(handle); };
}

Json::Value linkEvent(const std::string& subType, const std::string& linkId) {
  Json::Value event;
  event["UpdateType"] = "CONNECTION";
  event["SubType"] = subType;
  event["LinkId"] = linkId;
  event["v2lanId"] = "v2lan-1";
  event["remoteUuid"] = "peer-" + linkId;
  event["createTime"] = Json::UInt64(1700000000000ULL);
  event["establishedTime"] = Json::UInt64(1700000001000ULL);
  event["initiator"] = true;
  event["p2p"] = true;
  // Any subtype other than "ESTABLISHED" carries a reason.
  event["reason"] = subType == "ESTABLISHED" ? "" : "peer gone";
  return event;
}

Seen publishLinkEvent(SessionFakes& fakes, const Json::Value& event) {
  const auto tag =
      fakes.fake(core::ModuleType::LinkManager)
          ->sendCBT(core::ModuleType::Core, core::link_manager_action::kLinkEvent, event);
  // The answer returns to the sender, so LinkManager is named instead of the default UI.
  return fakes.answerOf(tag->getTag(), core::ModuleType::LinkManager);
}

}  // namespace orvane::test
