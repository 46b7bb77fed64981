// The Core module's error events and the previous run's crash report.
#include "session/core_module.h"

namespace core {

void CoreModule::handleErrorEvent(const CBTPtr& cbt) {
  const Json::Value& event = cbt->getRequest().getParams();
  if (loginState_ == LoginState::LoggedIn) {
    sendCBT(ModuleType::Server, 214, event);
  } else {
    pendingReports_.addEvent(event);
  }
  answer(cbt, true);
}

void CoreModule::handleCrashLog(const CBTPtr& cbt) {
  const Json::Value& text = cbt->getRequest().getParams()["log"];
  pendingReports_.setCrash(text.isString() ? text.asString() : "");
  if (loginState_ == LoginState::LoggedIn) sendCrash();
  answer(cbt, true);
}

void CoreModule::sendPendingErrorEvents() {
  if (pendingReports_.events().empty()) return;
  for (const auto& event : pendingReports_.takeEvents()) {
    sendCBT(ModuleType::Server, 214, event);
  }
}

void CoreModule::sendCrash() {
  if (pendingReports_.crash().empty()) return;
  sendErrorEvent("crash", 4, pendingReports_.takeCrash());
  sendNamedEvent("crash");
}

}  // namespace core
