// The login state machine of the Core module: logins, their answers, the build-up of the
// session, refused tokens, login errors and the logout sequence.
#include <algorithm>
#include <chrono>

#include "runtime/actions/core_actions.h"
#include "runtime/actions/dns_actions.h"
#include "runtime/actions/link_manager_actions.h"
#include "runtime/actions/push_actions.h"
#include "runtime/actions/server_actions.h"
#include "runtime/actions/ui_actions.h"
#include "runtime/actions/version_updater_actions.h"
#include "runtime/backoff.h"
#include "runtime/clock.h"
#include "runtime/core_utils.h"
#include "runtime/service_health.h"
#include "runtime/status_log.h"
#include "runtime/sys_exception.h"
#include "session/core_module.h"

namespace core {

namespace {

Json::Value notification(const char* subType) {
  Json::Value object(Json::objectValue);
  object["Type"] = "LOGIN_STATE";
  object["SubType"] = subType;
  return object;
}

// The answer a login gets when a logout ended it before the controller answered.
constexpr const char* kLoginCancelled = "login cancelled by a logout";

}  // namespace

void CoreModule::loginAtStart() {
  Json::Value login;
  try {
    if (secureStorage_->hasValue("autoLoginNoUI")) {
      log(log_level::kDebug, "auto login loaded");
      const Json::Value record = getCredentials();
      const std::int64_t expiration =
          record["expiration"].isInt64() ? record["expiration"].asInt64() : 0;
      const std::int64_t remaining = expiration - (epochMs() + 30000);
      if (remaining < 0) {
        renewToken();
      } else {
        scheduleRenewal(remaining, expiration);
        login["email"] = record["email"];
        login["idp"] = record["idp"];
        login["refresh"] = false;
        nextLoginType_ = "auto login";
      }
    } else if (secureStorage_->hasValue("loginKey")) {
      log(log_level::kDebug, "headless key loaded");
      login["loginKey"] = secureStorage_->getString("loginKey", "");
      login["fromStorage"] = true;
      nextLoginType_ = "headless login";
    }
    if (!login.isNull()) {
      sendCBT(ModuleType::Core, core_action::kLogin, login);
    } else {
      StatusLog::say("No stored login: waiting for one (orvane-cli --login <key>)");
    }
  } catch (const std::exception& e) {
    sendErrorEvent("auto login exception", log_level::kWarning, e.what());
    // Not only an event for the controller: the log file and the console say why the device
    // stays logged out, and what brings it back.
    log(log_level::kError,
        "auto login exception: the stored login cannot be read:", skiffen::ReasonText(e));
    StatusLog::say(
        "The stored login cannot be read ({}): staying logged out; log in again with "
        "orvane-cli --login <key>",
        skiffen::ReasonText(e));
  }
}

void CoreModule::handleLoginRequest(const CBTPtr& cbt) {
  const Json::Value params = cbt->getRequest().getParams();
  log(log_level::kDebug, "handleLoginRequest", stateName());
  const bool keyLogin = params.isObject() && params.isMember("loginKey");
  if (keyLogin && (!params["loginKey"].isString() || params["loginKey"].asString().empty())) {
    answerText(cbt, "login key is empty", false);
    return;
  }
  const bool refresh =
      params.isObject() && params["refresh"].isBool() && params["refresh"].asBool();
  if (loginState_ != LoginState::LoggedOut) {
    if (loginState_ == LoginState::TokenExpired || refresh) {
      loginState_ = LoginState::TokenExpired;
      sendServerLogin(cbt, params);
    } else if (loginState_ == LoginState::LoggedIn) {
      answerText(cbt, "200", true);
    } else {
      answerText(cbt, "400", false);
    }
    return;
  }
  const bool fromStorage =
      keyLogin && params["fromStorage"].isBool() && params["fromStorage"].asBool();
  if (keyLogin && !fromStorage) {
    try {
      secureStorage_->setString("loginKey", params["loginKey"].asString());
      if (secureStorage_->hasValue("autoLoginNoUI")) secureStorage_->remove("autoLoginNoUI");
    } catch (const std::exception& e) {
      sendErrorEvent("handleLoginRequest store login key", log_level::kWarning, e.what());
    }
  } else if (!keyLogin) {
    try {
      if (secureStorage_->hasValue("loginKey")) secureStorage_->remove("loginKey");
    } catch (const std::exception& e) {
      sendErrorEvent("handleLoginRequest remove headless key", log_level::kWarning, e.what());
    }
  }
  ++loginGeneration_;
  keyLoginPending_ = keyLogin;
  keyLoginRetryAtMs_ = 0;
  if (!fromStorage) keyLoginFailure_.clear();
  loginState_ = LoginState::LoginProgress;
  StatusLog::say("Logging in with {}", keyLogin ? "a login key" : "the user's credentials");
  sendLinkedCBT(cbt, ModuleType::Core, core_action::kLoginChild, params);
  // One history event per login, sent with the controller's answer.
  loginType_ = !nextLoginType_.empty() ? nextLoginType_ : keyLogin ? "headless" : "user";
  nextLoginType_.clear();
}

void CoreModule::handleLoginChild(const CBTPtr& cbt) {
  // A logout that came between the login and this step has ended it already.
  if (loginState_ != LoginState::LoginProgress) {
    answerText(cbt, kLoginCancelled, false);
    return;
  }
  sendServerLogin(cbt, cbt->getRequest().getParams());
}

void CoreModule::sendServerLogin(const CBTPtr& parent, const Json::Value& params) {
  serverLoginTag_ =
      sendLinkedCBT(parent, ModuleType::Server, server_action::kLogin, params)->getTag();
  serverLoginSentMs_ = steadyMs();
}

void CoreModule::handleLoginResponse(const CBTPtr& cbt) {
  CBTPtr parent = detachParent(cbt);
  log(log_level::kDebug, "handleLoginResponse", stateName(), loginDump(cbt));
  if (cancelledServerLogins_.erase(cbt->getTag()) != 0) {
    // A logout ended this login while the controller was still being asked: its answer, even
    // a success, changes nothing (the next login asks the controller again).
    log(log_level::kDebug, "handleLoginResponse: the answer of a cancelled login is dropped");
    if (parent) {
      parent->setResponse(kLoginCancelled, false);
      completeCBT(parent);
    }
    return;
  }
  if (cbt->getTag() == serverLoginTag_) serverLoginTag_ = 0;
  const std::int64_t attemptMs = steadyMs() - serverLoginSentMs_;
  const CBT::Response& response = *cbt->getResponse();
  Json::Value event(Json::objectValue);
  event["login_type"] = loginState_ == LoginState::TokenExpired ? "renewal" : loginType_;
  event["status"] = response.getStatus();
  sendEvent(EventType::Login, event);
  const Json::Value& params = cbt->getRequest().getParams();
  if (response.getStatus()) {
    loginRetryDelay_ = firstLoginRetryDelay();
    keyLoginPending_ = false;
    keyLoginFailure_.clear();
    keyLoginRetryAtMs_ = 0;
    ++loginGeneration_;  // a retry scheduled before this success has nothing left to do
    if (parent) parent->setResponse(true);
    if (loginState_ == LoginState::TokenExpired) {
      if (parent) completeCBT(parent);
    } else {
      requestMetadata(parent);
      sendLinkedCBT(parent, ModuleType::LinkManager, link_manager_action::kSendPosture,
                    Json::Value(Json::objectValue));
      Json::Value loginFlag(Json::objectValue);
      loginFlag["login"] = true;
      sendCBT(ModuleType::VersionUpdater, version_updater_action::kLogin, loginFlag);
    }
    pacFile_->start();
    if (loginState_ != LoginState::TokenExpired) StatusLog::say("Logged in");
    loginState_ = LoginState::LoggedIn;
    ServiceHealth::reportLoggedIn(params.isObject() && params["email"].isString()
                                      ? params["email"].asString()
                                      : std::string());
    return;
  }
  if (parent) {
    parent->setResponse(response);
    completeCBT(parent);
  }
  const bool keyLogin = params.isObject() && params.isMember("loginKey");
  const std::string text = response.getDataString();
  const LoginFailure failure = classifyLoginFailure(text);
  // An attempt without network lasts as long as the connection's own retries (RetryCount,
  // RetrySleepInterval, a second pass when names do not resolve): said, so that the time
  // between two attempts is not read as the retry delay alone.
  const std::string took =
      attemptMs >= 2000 ? " after " + std::to_string(attemptMs / 1000) + " s" : "";
  if (keyLogin) keyLoginFailure_ = failure.reason + took;
  if (keyLogin && failure.retried) {
    // Only the controller's definite refusal of the key ends it: no answer, a server error, a
    // rate limit or an answer that cannot be read says nothing about the key, so the login is
    // tried again with back-off and without a limit, and the stored key is kept.
    scheduleLoginRetry(params, failure.reason, took);
    // A first login waits logged out, so the retry (and the user) may start it again.
    if (loginState_ == LoginState::LoginProgress) loginState_ = LoginState::LoggedOut;
    return;
  }
  if (keyLogin && failure.refusesKey) {
    keyLoginPending_ = false;
    keyLoginFailure_.clear();
    try {
      secureStorage_->remove("loginKey");
    } catch (const std::exception& e) {
      sendErrorEvent("handleLoginResponse remove headless key", log_level::kWarning, e.what());
    }
  }
  const int previous = loginState_;
  loginState_ = LoginState::LoggedOut;
  if (keyLogin && !failure.refusesKey) {
    StatusLog::say("Login failed: {}; the login key is kept and tried again at the next start",
                   failure.reason);
  } else if (keyLogin) {
    StatusLog::say("Login refused by the controller ({}): the login key is removed", text);
  } else {
    StatusLog::say("Login refused by the controller ({})", text.empty() ? "no reason" : text);
  }
  if (!(text == "401" && previous != LoginState::TokenExpired)) {
    loginState_ = LoginState::LogoutProgress;
    sendCBT(ModuleType::Core, core_action::kLogoutSequence, Json::Value(Json::objectValue));
  }
}

CoreModule::LoginFailure CoreModule::classifyLoginFailure(const std::string& text) {
  LoginFailure failure;
  if (text == "521" || text == "0") {
    failure.retried = true;
    failure.reason = "the controller cannot be reached";
    return failure;
  }
  const bool numeric =
      !text.empty() && text.size() <= 3 &&
      std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
  if (!numeric) {
    // The Server module passes the reader's message when the controller's answer is no JSON.
    failure.retried = true;
    failure.reason = "the controller's answer cannot be read";
    return failure;
  }
  const int status = std::stoi(text);
  if (status == 401 || status == 403 || status == 404) {
    failure.refusesKey = true;
    failure.reason = "the controller refused the login key (" + text + ")";
  } else if (status == 429) {
    failure.retried = true;
    failure.reason = "the controller asks to wait (429)";
  } else if (status >= 500 && status <= 599) {
    failure.retried = true;
    failure.reason = "the controller answered with a server error (" + text + ")";
  } else {
    failure.reason = "the controller answered " + text;
  }
  return failure;
}

void CoreModule::scheduleLoginRetry(const Json::Value& params, const std::string& reason,
                                    const std::string& took) {
  Json::Value retry(Json::objectValue);
  retry["login"] = params;
  // The key is stored already: the retried login must not write it again.
  retry["login"]["fromStorage"] = true;
  retry["generation"] = Json::UInt64(loginGeneration_);
  const int delay = Backoff::withJitter(loginRetryDelay_, retryJitter());
  keyLoginRetryAtMs_ = epochMs() + delay;
  log(log_level::kDebug, "key login failed (", reason, "); retry in", delay, "ms");
  StatusLog::say("Login: {}; trying again in {} s with the stored login key{}", reason,
                 (delay + 500) / 1000, took.empty() ? "" : " (the attempt ended" + took + ")");
  sendCBTDelayed(ModuleType::Core, core_action::kRetriedLogin, retry, delay);
  loginRetryDelay_ = std::min(2 * loginRetryDelay_, kMaxRetryDelayMs);
}

void CoreModule::handleRetriedLogin(const CBTPtr& cbt) {
  const Json::Value& params = cbt->getRequest().getParams();
  const bool current =
      params["generation"].isUInt64() && params["generation"].asUInt64() == loginGeneration_;
  if (current &&
      (loginState_ == LoginState::LoggedOut || loginState_ == LoginState::TokenExpired)) {
    keyLoginRetryAtMs_ = 0;
    sendCBT(ModuleType::Core, core_action::kLogin, params["login"]);
  }
  answer(cbt, true);
}

void CoreModule::handleServerLoginChild(const CBTPtr& cbt) {
  CBTPtr parent = detachParent(cbt);
  if (parent) {
    parent->setResponse(*cbt->getResponse());
    completeCBT(parent);
  }
  if (!cbt->getResponse()->getStatus()) return;
  if (loginTime_.empty()) loginTime_ = CoreUtils::getCurrentTime();
  sendCBT(ModuleType::LinkManager, link_manager_action::kLoadLruConnections,
          Json::Value(Json::objectValue));
  sendCrash();
  sendPendingErrorEvents();
  sendIamAlive();
}

void CoreModule::handleDeviceReportResponse(const CBTPtr& cbt) {
  CBTPtr parent = detachParent(cbt);
  if (loginState_ != LoginState::TokenExpired && !registerPushFromStorage(parent)) {
    pushRegistrationPending_ = true;
    sendLinkedCBT(parent, ModuleType::Server, server_action::kRegisterPush,
                  Json::Value(Json::objectValue));
  }
  sendCBT(ModuleType::Server, server_action::kGetFqdn, Json::Value(Json::objectValue));
  if (cbt->getResponse()->getStatus() && !topologyRequested_) {
    topologyRequested_ = true;
    sendLinkedCBT(parent, ModuleType::Server, server_action::kGetTopology,
                  Json::Value(Json::objectValue));
  }
  completeWhenDone(parent);
}

void CoreModule::handleLoginTokenExpiredRequest(const CBTPtr& cbt) {
  if (isLoggedIn()) loginState_ = LoginState::TokenExpired;
  bool renewing = false;
  try {
    if (!uiLoginSeen_ && secureStorage_->hasValue("autoLoginNoUI")) {
      renewToken();
      renewing = true;
    }
  } catch (const std::exception& e) {
    sendErrorEvent("handleLoginTokenExpiredRequest exception", log_level::kWarning, e.what());
  }
  if (!renewing) sendCBT(ModuleType::UI, ui_action::kNotification, notification("EXPIRED"));
  answer(cbt, true);
}

void CoreModule::handleNotificationResponse(const CBTPtr& cbt) {
  if (cbt->getResponse()->getStatus()) return;
  // The local API answers false when no client took the notification (none is connected,
  // or the service is stopping): routine, not for the journal.
  log(log_level::kDebug, "handleNotificationResponse", cbt->toString());
  if (cbt->getRequest().getParams() == notification("EXPIRED")) {
    sendCBT(ModuleType::Core, core_action::kLogout, Json::Value(Json::objectValue));
  }
}

void CoreModule::handleLoginError(const CBTPtr& cbt) {
  const Json::Value& error = cbt->getRequest().getParams()["error"];
  const std::string text = error.isString() ? error.asString() : "";
  log(log_level::kWarning,
      text == "logout" ? "the controller ended this device's session: logging out"
      : text == "headless-401"
          ? "the controller refused the session's token: logging in again with the stored key"
          : "the controller refused the session's token: renewing it");
  log(log_level::kDebug, "handleLoginError", cbt->toString());
  if (text == "logout") {
    sendCBT(ModuleType::Core, core_action::kLogout, Json::Value(Json::objectValue));
  } else if (text == "headless-401") {
    try {
      const std::string key = secureStorage_->getString("loginKey", "");
      if (key.empty())
        throw SKIFFEN_EXCEPTION_NOERR("handleLoginError: no headless key in storage");
      loginState_ = LoginState::TokenExpired;
      Json::Value login(Json::objectValue);
      login["loginKey"] = key;
      login["fromStorage"] = true;
      login["refresh"] = true;
      sendCBT(ModuleType::Core, core_action::kLogin, login);
    } catch (const std::exception& e) {
      log(log_level::kError,
          "the stored login key cannot be read, logging out:", skiffen::ReasonText(e));
      log(log_level::kDebug, "handleLoginError: secureStorage.getString error", e.what());
      sendCBT(ModuleType::Core, core_action::kLogout, Json::Value(Json::objectValue));
    }
  } else {
    sendCBT(ModuleType::Core, core_action::kLoginTokenExpired, Json::Value(Json::objectValue));
  }
  answer(cbt, true);
}

void CoreModule::cancelPendingKeyLogin(const CBTPtr& logout) {
  ++loginGeneration_;  // a scheduled retry finds nothing to do
  // The controller's answer to the attempt under way, when it comes, is dropped.
  if (serverLoginTag_ != 0) cancelledServerLogins_.insert(serverLoginTag_);
  serverLoginTag_ = 0;
  keyLoginPending_ = false;
  keyLoginFailure_.clear();
  keyLoginRetryAtMs_ = 0;
  loginRetryDelay_ = firstLoginRetryDelay();
  try {
    if (secureStorage_->hasValue("loginKey")) secureStorage_->remove("loginKey");
  } catch (const std::exception& e) {
    sendErrorEvent("handleLogoutRequest remove headless key", log_level::kWarning, e.what());
  }
  loginState_ = LoginState::LoggedOut;
  StatusLog::say("Pending login cancelled by a logout: the login key is forgotten");
  answerText(logout, "200", true);
}

void CoreModule::handleLogoutRequest(const CBTPtr& cbt) {
  log(log_level::kDebug, "handleLogoutRequest", stateName());
  ++loginGeneration_;  // a pending key-login retry must not log in again after a logout
  if (keyLoginPending_ &&
      (loginState_ == LoginState::LoggedOut || loginState_ == LoginState::LoginProgress)) {
    cancelPendingKeyLogin(cbt);
    return;
  }
  if (loginState_ == LoginState::LoggedOut) {
    answerText(cbt, "200", true);
    return;
  }
  if (!isLoggedIn()) {
    answerText(cbt, "400", false);
    return;
  }
  loginState_ = LoginState::LogoutProgress;
  loginTime_.clear();
  sentAmount_ = 0;
  receivedAmount_ = 0;
  sendLinkedCBT(cbt, ModuleType::Core, core_action::kLogoutSequence,
                Json::Value(Json::objectValue));
}

void CoreModule::handleLogoutSequence(const CBTPtr& cbt) {
  removePushData();
  sendCBT(ModuleType::Push, push_action::kDisconnect, Json::Value(Json::objectValue));
  pushRegistrationPending_ = false;
  closeTunnel(cbt);
}

void CoreModule::handleLogoutSequenceResponse(const CBTPtr& cbt) {
  CBTPtr parent = detachParent(cbt);
  sendLinkedCBT(parent, ModuleType::Server, server_action::kLogout, Json::Value(Json::objectValue));
}

void CoreModule::handleLogoutResponse(const CBTPtr& cbt) {
  if (loginState_ != LoginState::LoggedOut) StatusLog::say("Logged out");
  loginState_ = LoginState::LoggedOut;
  // However the session ended (a logout, a refused renewal, a failed wake), the next login
  // starts a new one with its own time.
  loginTime_.clear();
  ServiceHealth::reportLoggedOut();
  topologyRequested_ = false;
  linkConnections_.clear();
  relayLocationCache_.clear();
  pacFile_->stop();
  // The push connection was this session's; the next one reports its own.
  ServiceHealth::forget(ServiceHealth::Part::Push);
  const CBT::Response& response = *cbt->getResponse();
  CBTPtr parent = detachParent(cbt);
  if (parent) {
    const std::string text = response.getDataString();
    if (!response.getStatus() && text == "521") {
      parent->setResponse("200", true);  // a logout without network counts as done
    } else {
      parent->setResponse(response);
    }
    completeWhenDone(parent);
  }
  sendCBT(ModuleType::UI, ui_action::kNotification, notification("LOGOUT"));
  sendCBT(ModuleType::Dns, dns_action::kDisable, notification("LOGOUT"));
  Json::Value loginFlag(Json::objectValue);
  loginFlag["login"] = false;
  sendCBT(ModuleType::VersionUpdater, version_updater_action::kLogin, loginFlag);
  Json::Value event(Json::objectValue);
  event["login_type"] = "logout response";
  event["status"] = response.getData();
  sendEvent(EventType::Logout, event);
}

void CoreModule::handleUserChange(const CBTPtr& cbt) {
  try {
    secureStorage_->remove("pushData");
    secureStorage_->remove("autoLoginNoUI");
  } catch (const std::exception& e) {
    sendErrorEvent("handleUserChange exception", log_level::kWarning, e.what());
  }
  answer(cbt, true);
}

}  // namespace core
