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

// How often a planned renewal looks at the clocks: the longest a step of the system time that
// brings the token's expiry near, or a resume after the renewal fell due, goes unnoticed.
constexpr std::int64_t kRenewalCheckMs = 5000;
// A token issued further than this from our system time says that our clock and the issuer's
// disagree: its lifetime then counts from its arrival, not from our clock.
constexpr std::int64_t kIssuerClockToleranceMs = 60000;
// A renewal falls due this long before the token expires.
constexpr std::int64_t kRenewalMarginMs = 30000;

// Milliseconds until a fresh token's renewal (negative: it expires too soon to be used). By our
// system time; but when the token names its issue time and our clock differs from the issuer's by
// more than the tolerance, by the token's own lifetime from now, and never later than that
// lifetime allows: a system time that is behind must not plan the renewal after the expiry, nor
// one that is ahead log a fresh token out.
std::int64_t renewalDelayOf(const Json::Value& claims, std::int64_t expMs, std::int64_t nowMs) {
  const std::int64_t byClock = expMs - (nowMs + kRenewalMarginMs);
  const Json::Value& iat = claims["iat"];
  if (!iat.isInt64() || iat.asInt64() * 1000 > expMs) return byClock;
  const std::int64_t issuedMs = iat.asInt64() * 1000;
  const std::int64_t byLifetime = expMs - issuedMs - kRenewalMarginMs;
  const std::int64_t skew = nowMs - issuedMs;
  if (skew > kIssuerClockToleranceMs || skew < -kIssuerClockToleranceMs) return byLifetime;
  return std::min(byClock, byLifetime);
}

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

void CoreModule::scheduleRenewal(std::int64_t remainingMs, std::int64_t expiryMs) {
  // The deadline is kept on the clock that counts a suspend and checked now and then, not left
  // to one long timer: a timer on the monotonic clock would come late by the time the machine
  // slept, and a step of the system time that brings the expiry near must be noticed.
  renewalDueBootMs_ = bootMs() + remainingMs;
  renewalExpiryMs_ = expiryMs;
  renewalClockWatch_ = WallClockStepWatch();
  ++renewalRound_;
  checkRenewal();
}

void CoreModule::handleRenewalTimer(const CBTPtr& cbt) {
  const Json::Value& params = cbt->getRequest().getParams();
  if (!params.isObject() || !params["round"].isUInt64()) {
    // Not a check of the planned renewal: renew now.
    renewToken();
  } else if (params["round"].asUInt64() == renewalRound_ && !uiLoginSeen_) {
    checkRenewal();
  }
  answer(cbt, true);
}

bool CoreModule::checkRenewal() {
  const std::int64_t step = renewalClockWatch_.poll();
  if (step > 0) {
    // The system time moved on (set by hand or by NTP, or a snapshot was restored): the
    // expiry, a time the issuer keeps, may be near now.
    const std::int64_t byClock = renewalExpiryMs_ - (epochMs() + kRenewalMarginMs);
    log(log_level::kInfo, fmt::format("the system time stepped forward by {} s; the token's "
                                      "renewal falls due in {} s by the new time",
                                      step / 1000, std::max<std::int64_t>(0, byClock / 1000)));
    renewalDueBootMs_ = std::min(renewalDueBootMs_, bootMs() + byClock);
  } else if (step < 0) {
    // A step back leaves the renewal where it was: it keeps its moment in real time.
    log(log_level::kInfo,
        fmt::format("the system time stepped back by {} s; the token's renewal keeps its time",
                    -step / 1000));
  }
  const std::int64_t left = renewalDueBootMs_ - bootMs();
  if (left <= 0) {
    ++renewalRound_;
    renewalDueBootMs_ = 0;
    renewToken();
    return true;
  }
  Json::Value params(Json::objectValue);
  params["round"] = Json::UInt64(renewalRound_);
  sendCBTDelayed(ModuleType::Core, core_action::kRenewToken, params,
                 clampDelayMs(std::min(left, kRenewalCheckMs)));
  return false;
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
      const std::int64_t remaining = renewalDelayOf(JwtClaims::payload(token), expMs, epochMs());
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
        if (!uiLoginSeen_) scheduleRenewal(remaining, expMs);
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
  // The Push module says each attempt and its outcome; the schedule is the insides.
  log(log_level::kDebug, why + "; connecting to the broker again in",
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
    pushConnectedMs_ = steadyMs();
    ServiceHealth::reportUp(ServiceHealth::Part::Push);
    return;
  }
  // The Push module's answer says it in words ("not connected to the broker at ssl://...:
  // Connection refused"), or names what else failed.
  const std::string why = response.getDataString();
  const std::string head = "not connected to the broker";
  ServiceHealth::reportDown(
      ServiceHealth::Part::Push,
      (why.rfind(head, 0) == 0 ? why : head + (why.empty() ? "" : ": " + why)) +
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
  if (pushConnectedMs_ != 0 && steadyMs() - pushConnectedMs_ > 32000) pushAwaySinceMs_ = 0;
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
