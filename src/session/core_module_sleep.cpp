// The Core module's sleep and wake sequences.
#include "session/core_module.h"

namespace core {

void CoreModule::handleSleep(const CBTPtr& cbt) {
  log(1, "handleSleep");
  isAwake_ = false;
  sleepDone_ = false;
  sendLinkedCBT(cbt, ModuleType::Core, 714, Json::Value(Json::objectValue));
  sendEvent(EventType::Suspend, Json::Value(Json::objectValue));
}

void CoreModule::handleInternalSleepRequest(const CBTPtr& cbt) {
  sendCBT(ModuleType::Push, 305, Json::Value(Json::objectValue));
  pushRegistrationPending_ = false;
  closeTunnel(cbt);
}

void CoreModule::handleInternalSleepResponse(const CBTPtr& cbt) {
  log(1, "handleInternalSleepResponse", wakeUpRequired_);
  if (CBTPtr parent = detachParent(cbt)) {
    parent->setResponse(true);
    completeWhenDone(parent);
  }
  sleepDone_ = true;
  sendCBT(ModuleType::Dns, 901, Json::Value(Json::objectValue));
  if (wakeUpRequired_) {
    wakeUpRequired_ = false;
    sendCBT(ModuleType::Core, 708, Json::Value(Json::objectValue));
  }
}

void CoreModule::handleWakeup(const CBTPtr& cbt) {
  log(1, "handleWakeup", sleepDone_, stateName());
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
    sendLinkedCBT(cbt, ModuleType::Core, 709, Json::Value(Json::objectValue));
  }
  sendEvent(EventType::Resume, event);
}

void CoreModule::handleInternalWakeupRequest(const CBTPtr& cbt) {
  cbt->setResponse(true);
  sendLinkedCBT(cbt, ModuleType::Server, 203, Json::Value(Json::objectValue));
  if (!registerPushFromStorage(cbt)) {
    pushRegistrationPending_ = true;
    sendLinkedCBT(cbt, ModuleType::Server, 202, Json::Value(Json::objectValue));
  }
}

void CoreModule::handleInternalWakeupResponse(const CBTPtr& cbt) {
  isAwake_ = true;
  if (!cbt->hasResponse() || !cbt->getResponse()->getStatus()) {
    loginState_ = LoginState::LogoutProgress;
    sendCBT(ModuleType::Core, 703, Json::Value(Json::objectValue));
  } else if (isLoggedIn()) {
    sendCBT(ModuleType::LinkManager, 501, Json::Value(Json::objectValue));
  }
  if (CBTPtr parent = detachParent(cbt)) {
    parent->setResponse(isLoggedIn());
    completeWhenDone(parent);
  }
}

}  // namespace core
