// The Core module's sleep and wake sequences.
#include "session/core_module.h"

#include "runtime/actions/core_actions.h"
#include "runtime/actions/dns_actions.h"
#include "runtime/actions/link_manager_actions.h"
#include "runtime/actions/push_actions.h"
#include "runtime/actions/server_actions.h"
#include "runtime/network_change.h"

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

void CoreModule::handleNetworkChanged(const CBTPtr& cbt) {
  const Json::Value params = cbt->getRequest().getParams();
  log(log_level::kDebug, "handleNetworkChanged:", params["summary"].asString(), stateName(),
      isAwake_);
  answer(cbt, true);
  // Asleep or on the way to or from sleep: the wake makes it all anew. Logged out: nothing
  // is connected.
  if (!isAwake_ || !sleepDone_ || !isLoggedIn()) return;
  // The push connection may leave from an address the machine no longer has, or by a way
  // that is gone: it would be found dead only by its keep-alive. It is made anew now, and a
  // reconnection scheduled before is spent; the waits after a failure start short again. One
  // made since the change began is on the new network already: it stays (pushes sent to it
  // meanwhile would be lost with it).
  const std::int64_t since = params["since"].isInt64() ? params["since"].asInt64() : 0;
  if (pushConnectedMs_ != 0 && since != 0 && pushConnectedMs_ >= since) {
    log(log_level::kDebug, "the push connection was made on the changed network: it stays");
    sendCBT(ModuleType::LinkManager, link_manager_action::kNetworkChanged, params);
    return;
  }
  // A change that leaves the push connection's address and route alone does not touch it.
  if (pushConnectedMs_ != 0 && NetworkPath::connectionKept(NetworkPath::kPushConnection)) {
    log(log_level::kDebug, "the push connection keeps its path: it stays");
    sendCBT(ModuleType::LinkManager, link_manager_action::kNetworkChanged, params);
    return;
  }
  ++pushRound_;
  pushAwaySinceMs_ = 0;
  if (registerPushFromStorage(nullptr)) {
    // The links' part waits for the new push connection: a link made now would send its
    // set-up push over it, and the peer's answer would be lost with the old one.
    pendingNetworkChange_ = params;
    return;
  }
  if (!pushRegistrationPending_) {
    pushRegistrationPending_ = true;
    sendCBT(ModuleType::Server, server_action::kRegisterPush, Json::Value(Json::objectValue));
  }
  sendCBT(ModuleType::LinkManager, link_manager_action::kNetworkChanged, params);
}

}  // namespace core
