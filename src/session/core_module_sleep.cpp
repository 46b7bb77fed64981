// The Core module's sleep and wake sequences.
#include "session/core_module.h"

#include "runtime/actions/core_actions.h"
#include "runtime/actions/dns_actions.h"
#include "runtime/actions/link_manager_actions.h"
#include "runtime/actions/push_actions.h"
#include "runtime/actions/server_actions.h"

namespace core {

void CoreModule::handleSleep(const CBTPtr& cbt) {
  log(log_level::kDebug, "handleSleep");
  isAwake_ = false;
  sleepDone_ = false;
  sendLinkedCBT(cbt, ModuleType::Core, core_action::kSleepSteps, Json::Value(Json::objectValue));
  sendEvent(EventType::Suspend, Json::Value(Json::objectValue));
}

void CoreModule::handleInternalSleepRequest(const CBTPtr& cbt) {
  sendCBT(ModuleType::Push, push_action::kDisconnect, Json::Value(Json::objectValue));
  pushRegistrationPending_ = false;
  closeTunnel(cbt);
}

void CoreModule::handleInternalSleepResponse(const CBTPtr& cbt) {
  log(log_level::kDebug, "handleInternalSleepResponse", wakeUpRequired_);
  if (CBTPtr parent = detachParent(cbt)) {
    parent->setResponse(true);
    completeWhenDone(parent);
  }
  sleepDone_ = true;
  sendCBT(ModuleType::Dns, dns_action::kDisable, Json::Value(Json::objectValue));
  if (wakeUpRequired_) {
    wakeUpRequired_ = false;
    sendCBT(ModuleType::Core, core_action::kWakeup, Json::Value(Json::objectValue));
  }
}

void CoreModule::handleWakeup(const CBTPtr& cbt) {
  log(log_level::kDebug, "handleWakeup", sleepDone_, stateName());
  Json::Value event(Json::objectValue);
  event["loginState"] = stateName();
  event["sleepState"] = sleepDone_ ? "done" : "wakeUpRequired";
  if (isAwake_) {
    answer(cbt, true);
  } else if (!sleepDone_) {
    wakeUpRequired_ = true;
    answer(cbt, true);
  } else if (!isLoggedIn()) {
    isAwake_ = true;
    answer(cbt, true);
  } else {
    sendLinkedCBT(cbt, ModuleType::Core, core_action::kWakeupSteps, Json::Value(Json::objectValue));
  }
  sendEvent(EventType::Resume, event);
}

void CoreModule::handleInternalWakeupRequest(const CBTPtr& cbt) {
  cbt->setResponse(true);
  sendLinkedCBT(cbt, ModuleType::Server, server_action::kGetTopology,
                Json::Value(Json::objectValue));
  if (!registerPushFromStorage(cbt)) {
    pushRegistrationPending_ = true;
    sendLinkedCBT(cbt, ModuleType::Server, server_action::kRegisterPush,
                  Json::Value(Json::objectValue));
  }
}

void CoreModule::handleInternalWakeupResponse(const CBTPtr& cbt) {
  isAwake_ = true;
  if (!cbt->hasResponse() || !cbt->getResponse()->getStatus()) {
    loginState_ = LoginState::LogoutProgress;
    sendCBT(ModuleType::Core, core_action::kLogoutSequence, Json::Value(Json::objectValue));
  } else if (isLoggedIn()) {
    sendCBT(ModuleType::LinkManager, link_manager_action::kLoadLruConnections,
            Json::Value(Json::objectValue));
  }
  if (CBTPtr parent = detachParent(cbt)) {
    parent->setResponse(isLoggedIn());
    completeWhenDone(parent);
  }
}

}  // namespace core
