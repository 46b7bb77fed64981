// The Core module's token store (automatic login and its renewal) and push registration.
#include <algorithm>
#include <chrono>
#include <optional>

#include <fmt/format.h>

#include "runtime/actions/core_actions.h"
#include "runtime/actions/link_manager_actions.h"
#include "runtime/actions/push_actions.h"
#include "runtime/actions/server_actions.h"
#include "runtime/backoff.h"
#include "runtime/clock.h"
#include "runtime/core_utils.h"
#include "runtime/service_health.h"
#include "runtime/sys_exception.h"
#include "session/core_module.h"
#include "session/jwt_claims.h"

namespace core {

namespace {

std::string textOf(const Json::Value& value) { return value.isString() ? value.asString() : ""; }

}  // namespace

void CoreModule::handleLoginCredentialsRequest(const CBTPtr& cbt) {
  const Json::Value& params = cbt->getRequest().getParams();
  if (!(params["enable"].isBool() && params["enable"].asBool())) {
    try {
      secureStorage_->remove("autoLoginNoUI");
    } catch (const std::exception& e) {
      sendErrorEvent("handleLoginCredentialsRequest remove auto login key", log_level::kWarning,
                     e.what());
    }
  } else {
    saveCredentials(params);
  }
  answer(cbt, true);
}

void CoreModule::saveCredentials(const Json::Value& params) {
  Json::Value record(Json::objectValue);
  record["email"] = textOf(params["email"]);
  record["idp"] = textOf(params["idToken"]);
  record["refreshToken"] = textOf(params["refreshToken"]);
  const std::int64_t seconds = params["expiration"].isInt64() ? params["expiration"].asInt64() : 0;
  record["expiration"] = Json::Int64(seconds * 1000);
  record["clientId"] = textOf(params["clientId"]);
  record["url"] = textOf(params["url"]);
  try {
    secureStorage_->setString("autoLoginNoUI", record.toStyledString());
    if (secureStorage_->hasValue("loginKey")) secureStorage_->remove("loginKey");
  } catch (const std::exception& e) {
    sendErrorEvent("saveCredentials store auto login key", log_level::kWarning, e.what());
  }
}

Json::Value CoreModule::getCredentials() {
  try {
    if (!secureStorage_->hasValue("autoLoginNoUI")) return Json::Value();
    Json::Value record;
    std::string error;
    CoreUtils::parseJson(secureStorage_->getString("autoLoginNoUI", ""), record, error);
    return record;
  } catch (const std::exception& e) {
    sendErrorEvent("getCredentials exception: ", log_level::kWarning, e.what());
    return Json::Value();
  }
}

void CoreModule::scheduleRenewal(std::int64_t remainingMs) {
  // Lifetimes beyond the 32-bit delay renew early, which is harmless.
  sendCBTDelayed(ModuleType::Core, core_action::kRenewToken, Json::Value(Json::objectValue),
                 clampDelayMs(remainingMs));
}

void CoreModule::renewToken() {
  if (uiLoginSeen_ || renewalPending_) return;
  const Json::Value record = getCredentials();
  Json::Value params(Json::objectValue);
  params["refreshToken"] = record["refreshToken"];
  params["clientId"] = record["clientId"];
  params["url"] = record["url"];
  renewalPending_ = true;
  sendCBT(ModuleType::Server, server_action::kRenewToken, params);
}

void CoreModule::handleRenewTokenResponse(const CBTPtr& cbt) {
  renewalPending_ = false;
  if (uiLoginSeen_) return;
  bool logout = true;
  Json::Value data;
  std::string error;
  const CBT::Response& response = *cbt->getResponse();
  if (response.getStatus() && CoreUtils::parseJson(response.getDataString(), data, error)) {
    Json::Value record = getCredentials();
    const std::string token = textOf(data["id_token"]);
    std::optional<std::int64_t> exp;
    try {
      exp = JwtClaims::expiry(token);
    } catch (const std::exception& e) {
      // Handled here rather than by the worker loop, whose report would dump the answer with
      // the token in it. Neither a login nor a logout follows.
      log(log_level::kError, "handleRenewTokenResponse:", skiffen::ReasonText(e));
      sendErrorEvent("handleRenewTokenResponse", log_level::kWarning, e.what());
      return;
    }
    if (exp) {
      const std::int64_t expMs = *exp * 1000;
      const std::int64_t remaining = expMs - (epochMs() + 30000);
      if (remaining > 0) {
        logout = false;
        record["expiration"] = Json::Int64(expMs);
        record["idp"] = token;
        try {
          secureStorage_->setString("autoLoginNoUI", record.toStyledString());
        } catch (const std::exception& e) {
          sendErrorEvent("handleRenewTokenResponse store auto login key", log_level::kWarning,
                         e.what());
        }
        Json::Value login(Json::objectValue);
        login["email"] = record["email"];
        login["idp"] = record["idp"];
        login["refresh"] = true;
        sendCBT(ModuleType::Core, core_action::kLogin, login);
        if (!uiLoginSeen_) scheduleRenewal(remaining);
      }
    }
  }
  if (logout) {
    log(log_level::kWarning, "token renewal failed; logging out");
    sendCBT(ModuleType::Core, core_action::kLogout, Json::Value(Json::objectValue));
  }
}

bool CoreModule::registerPushFromStorage(const CBTPtr& parent) {
  try {
    if (!secureStorage_->hasValue("pushData")) return false;
    log(log_level::kDebug, "registerPushFromStorage");
    Json::Value data;
    std::string error;
    if (!CoreUtils::parseJson(secureStorage_->getString("pushData", ""), data, error) ||
        !data.isObject()) {
      sendErrorEvent("registerPushFromStorage secureStorage json error", log_level::kWarning,
                     error);
      return false;
    }
    data["fromStorage"] = true;
    if (parent) {
      sendLinkedCBT(parent, ModuleType::Push, push_action::kConnect, data);
    } else {
      sendCBT(ModuleType::Push, push_action::kConnect, data);
    }
    return true;
  } catch (const std::exception& e) {
    sendErrorEvent("registerPushFromStorage secureStorage exception", log_level::kWarning,
                   e.what());
    return false;
  }
}

void CoreModule::storePushData(const std::string& text) {
  try {
    secureStorage_->setString("pushData", text);
  } catch (const std::exception& e) {
    sendErrorEvent("storePushData exception", log_level::kWarning, e.what());
  }
}

void CoreModule::removePushData() {
  try {
    secureStorage_->remove("pushData");
  } catch (const std::exception& e) {
    sendErrorEvent("removePushData exception", log_level::kWarning, e.what());
  }
}

void CoreModule::schedulePushRegistration(bool fromStorage) {
  Json::Value params(Json::objectValue);
  if (fromStorage) params["fromStorage"] = true;
  params["Round"] = Json::UInt64(pushRound_);
  // Jittered: after a broker outage the organisation's devices do not all come back at once.
  sendCBTDelayed(ModuleType::Core, core_action::kPushReregistration, params,
                 Backoff::withJitter(pushRetryDelay_, retryJitter()));
  pushRetryDelay_ = std::min(2 * pushRetryDelay_, kMaxRetryDelayMs);
}

void CoreModule::schedulePushReconnect(const std::string& why) {
  const std::int64_t now = steadyMs();
  if (pushAwaySinceMs_ == 0) pushAwaySinceMs_ = now;
  // A quarter of the time the broker has been away, within the shortest and the longest wait:
  // a broker back after a restart is found within about a quarter of its outage, and one that
  // stays away is tried at most 22 times in its first minute (each a refused connection that
  // costs it nothing), then once per longest wait.
  const int most = maxPushReconnectDelay();
  const std::int64_t away = now - pushAwaySinceMs_;
  const int step = static_cast<int>(
      std::min<std::int64_t>(most, std::max<std::int64_t>(firstPushReconnectDelay(), away / 4)));
  // While the waits are shorter, the stored registration is tried again as it is: a broker that
  // restarts costs no controller call. Once they reach the longest, each attempt registers
  // afresh, which also finds a broker that moved.
  const bool stored = step < most;
  // Jittered: the devices an outage dropped together do not all come back in the same instant.
  const int wait = Backoff::withJitter(step, retryJitter());
  Json::Value params(Json::objectValue);
  if (stored) params["fromStorage"] = true;
  params["Round"] = Json::UInt64(pushRound_);
  log(log_level::kInfo, why + "; connecting to the broker again in",
      fmt::format("{:.2f}", wait / 1000.0), "s with",
      stored ? "the stored registration" : "a new registration");
  sendCBTDelayed(ModuleType::Core, core_action::kPushReregistration, params, wait);
}

void CoreModule::handleServerRegisterPushResponse(const CBTPtr& cbt) {
  pushRegistrationPending_ = false;
  CBTPtr parent = detachParent(cbt);
  const CBT::Response& response = *cbt->getResponse();
  if (response.getStatus()) {
    storePushData(response.getData().toStyledString());
    log(log_level::kDebug, "handleServerRegisterPushResponse: register push");
    sendLinkedCBT(parent, ModuleType::Push, push_action::kConnect, response.getData());
    return;
  }
  log(log_level::kWarning, "the controller did not register this device for push messages");
  log(log_level::kDebug, "handleServerRegisterPushResponse: register push failed", loginDump(cbt));
  if (parent) {
    parent->setResponse(response);
    completeWhenDone(parent);
  }
  schedulePushRegistration(false);
}

void CoreModule::handlePushConnectResponse(const CBTPtr& cbt) {
  const CBT::Response& response = *cbt->getResponse();
  if (CBTPtr parent = detachParent(cbt)) {
    if (!parent->hasResponse()) parent->setResponse(response);
    completeWhenDone(parent);
  }
  if (response.getStatus() && loginState_ == LoginState::LoggedIn) {
    sendCBT(ModuleType::LinkManager, link_manager_action::kReDiscoverInitiatedLinks,
            Json::Value(Json::objectValue));
  }
  if (!pendingNetworkChange_.isNull()) {
    // Connected or not, the links are not held back any longer.
    sendCBT(ModuleType::LinkManager, link_manager_action::kNetworkChanged, pendingNetworkChange_);
    pendingNetworkChange_ = Json::Value();
  }
  const Json::Value& params = cbt->getRequest().getParams();
  if (response.getStatus()) {
    pushConnectedAt_ = std::time(nullptr);
    pushConnectedMs_ = steadyMs();
    ServiceHealth::reportUp(ServiceHealth::Part::Push);
    return;
  }
  const std::string why = response.getDataString();
  ServiceHealth::reportDown(ServiceHealth::Part::Push,
                            "not connected to the broker" + (why.empty() ? "" : " (" + why + ")") +
                                "; pushes from the controller do not arrive; trying again");
  const Json::Value& data = response.getData();
  if (data.isObject() && data[push_action::kBrokerNotReached].isBool() &&
      data[push_action::kBrokerNotReached].asBool()) {
    // Nothing says the registration is wrong: it is kept and tried again soon.
    schedulePushReconnect("the broker was not reached");
  } else if (params["fromStorage"].isBool() && params["fromStorage"].asBool()) {
    removePushData();
    pushRegistrationPending_ = true;
    sendCBT(ModuleType::Server, server_action::kRegisterPush, Json::Value(Json::objectValue));
  } else {
    schedulePushRegistration(false);
  }
}

void CoreModule::handlePushReregistration(const CBTPtr& cbt) {
  const Json::Value& params = cbt->getRequest().getParams();
  const bool fromStorage = params["fromStorage"].isBool() && params["fromStorage"].asBool();
  if (params["Round"].isUInt64() && params["Round"].asUInt64() != pushRound_) {
    // The connection was made anew since this attempt was scheduled.
    log(log_level::kDebug, "push reconnection scheduled before the network changed: spent");
    answer(cbt, true);
    return;
  }
  if (isLoggedIn() && !pushRegistrationPending_ &&
      !(fromStorage && registerPushFromStorage(nullptr))) {
    pushRegistrationPending_ = true;
    sendCBT(ModuleType::Server, server_action::kRegisterPush, Json::Value(Json::objectValue));
  }
  answer(cbt, true);
}

void CoreModule::handlePushLost(const CBTPtr& cbt) {
  // A connection that held for more than 32 s ended the last outage: this loss starts a new
  // one with short waits, even before the next tick notices.
  if (pushConnectedAt_ != 0 && std::time(nullptr) - pushConnectedAt_ > 32) pushAwaySinceMs_ = 0;
  pushConnectedAt_ = 0;
  pushConnectedMs_ = 0;
  ServiceHealth::reportDown(ServiceHealth::Part::Push,
                            "the connection to the broker was lost; pushes from the controller do "
                            "not arrive until it is made again");
  // Not at once: a broker that drops every connection would be hammered. The waits grow
  // while the connections do not hold (see schedulePushReconnect).
  schedulePushReconnect("the connection to the broker was lost");
  answer(cbt, true);
}

void CoreModule::handlePushTokenRequest(const CBTPtr& cbt) {
  const Json::Value& params = cbt->getRequest().getParams();
  Json::Value registration(Json::objectValue);
  if (params.isMember("pushToken")) {
    try {
      secureStorage_->setString("pushToken", textOf(params["pushToken"]));
    } catch (const std::exception& e) {
      sendErrorEvent("storePushToken exception", log_level::kWarning, e.what());
    }
    registration["pushToken"] = params["pushToken"];
  }
  pushRegistrationPending_ = true;
  sendCBT(ModuleType::Server, server_action::kRegisterPush, registration);
  answer(cbt, true);
}

}  // namespace core
