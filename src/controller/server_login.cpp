// The Server module's session requests: login, logout, device metadata and the renewal of the
// identity provider's tokens.
#include "controller/server_config.h"
#include "controller/server_module.h"
#include "runtime/cfx_subscription.h"
#include "runtime/core_fingerprint.h"
#include "runtime/core_utils.h"
#include "runtime/shared_preferences.h"

namespace core {

namespace {

bool isSuccess(long status) { return status >= 200 && status <= 299; }

}  // namespace

// Holds the mutex during the whole exchange with the controller. serve takes the same mutex to
// look at the token, so other requests wait until the login has ended. retried limits the fresh
// registration below to one attempt.
void ServerModule::login(const CBTPtr& cbt, bool retried) {
  std::unique_lock<std::mutex> lock(mutex);
  const Json::Value params = cbt->getRequest().getParams();
  const Json::Value loginKey = params.isObject() ? params["loginKey"] : Json::Value();
  std::string loginType;
  std::string credential;
  std::string identity;
  // A login key selects the unattended path. headless then makes handle401 report "headless-401"
  // to Core instead of an expired token.
  if (!loginKey.empty()) {
    loginType = "bykey";
    credential = loginKey.asString();
    identity = CoreUtils::sha256(credential);
    headless = true;
  } else {
    loginType = "idp";
    credential = "idp.auth0=" + (params.isObject() ? params["idp"].asString() : std::string());
    identity = params.isObject() ? params["email"].asString() : std::string();
  }
  // Only a hash is stored to recognise the account: sha256 of the e-mail address, or of the
  // already hashed login key.
  const std::string loginId = CoreUtils::sha256(identity);
  const std::string stored = preferences->getString("loginId", "");
  // The device UUID belongs to the earlier account, so it is dropped from memory and from the
  // store, which forces the init path below. On a first login nothing was stored and no identity
  // reset is published.
  if (stored != loginId) {
    auto editor = preferences->edit();
    editor->putString("loginId", loginId);
    editor->remove("deviceUuid");
    editor->commit();
    deviceUuid.clear();
    if (!stored.empty()) identityPublisher->publish(Json::Value());
  }

  // The login path needs all three identifiers; if one is empty, the device registers through init
  // with its fingerprint.
  const std::string suffix =
      !deviceUuid.empty() && !userId.empty() && !orgId.empty()
          ? "orgs/" + orgId + "/users/" + userId + "/devices/" + deviceUuid +
                "/auths/devices/login/" + loginType
          : "auths/devices/init/" + loginType + "/" + cachedFingerprint(true);
  const std::string url = buildUrl("/login-accounts", suffix, true, identityLocked());
  const HttpResponse response = requestPost(
      true, url, token, {{"Authorization", credential}, {"Content-Type", "text/plain"}}, userAgent);
  answeredBy(response, "login");

  if (isSuccess(response.statusCode)) {
    if (!response.text.empty()) {
      Json::Value answer;
      // An unreadable answer ends the login before anything is saved: the token, the identifiers
      // and the parked requests stay as they were.
      if (!parseAnswer(cbt, "login", response.text, answer)) {
        finishRequest(cbt, "login", response.elapsed);
        return;
      }
      if (answer.isObject()) {
        if (!answer["deviceUuid"].empty()) deviceUuid = answer["deviceUuid"].asString();
        if (!answer["userId"].empty()) userId = answer["userId"].asString();
        if (!answer["orgId"].empty()) orgId = answer["orgId"].asString();
      }
    }
    // Written together so that initialize can restore all three at the next start. Fields the
    // answer left out keep their earlier values.
    auto editor = preferences->edit();
    editor->putString("deviceUuid", deviceUuid);
    editor->putString("orgId", orgId);
    editor->putString("userId", userId);
    editor->commit();
    // The order counts: the new token must be in place before it is given to the asker and before
    // the parked requests are submitted again. Clearing unauthorizedNotified lets handle401
    // announce the next expiry.
    takeTokenFromResponse(response);
    cbt->setResponse(token, true);
    unauthorizedNotified = false;
    replayParkedLocked();
    finishRequest(cbt, "login", response.elapsed);
    return;
  }

  // Clearing deviceUuid and orgId sends the next login through init, whether it follows at once or
  // is asked for later. Without "invaliduuid" the refusal is reported to the asker.
  if (!retried && (response.statusCode == 401 || response.statusCode == 403)) {
    deviceUuid.clear();
    orgId.clear();
    token.clear();
    const auto xError = response.header.find("X-Error");
    if (xError != response.header.end() && xError->second == "invaliduuid") {
      // The controller does not know the device's stored identity (the device was removed
      // from the organisation, or the controller's data was reset): the device registers
      // anew at once, which is routine for it.
      log(log_level::kDebug, "login returned invalid UUID");
      log(log_level::kInfo,
          "The controller does not know this device's stored identity: the device registers "
          "as a new device");
      identityPublisher->publish(Json::Value());
      // login takes the mutex again, and std::mutex is not recursive, so calling it with the lock
      // held would deadlock.
      lock.unlock();
      login(cbt, true);
      return;
    }
  }
  reportHttpError(cbt, response, "login");
  finishRequest(cbt, "login", response.elapsed);
}

void ServerModule::logout(const CBTPtr& cbt) {
  std::lock_guard<std::mutex> lock(mutex);
  // The member is cleared first, so the session ends here even if the request fails; the copy
  // still authorizes the logout itself.
  const std::string kept = token;
  token.clear();
  const std::string url =
      buildUrl("/login-accounts", deviceUuid + "/auths/logout", false, identityLocked());
  const HttpResponse response = requestPost(true, url, "", {{"Authorization", kept}}, userAgent);
  answeredBy(response, "logout");
  cbt->setResponse(std::to_string(response.statusCode), isSuccess(response.statusCode));
  // Applies to transport failures: it logs the cause and sets the response again, as failed.
  if (response.error.code != HttpError::kOk) reportHttpError(cbt, response, "logout");
  finishRequest(cbt, "logout", response.elapsed);
  // Refused rather than left waiting, because the next successful login would otherwise submit
  // them again, possibly for another account.
  refuseParkedLocked();
}

void ServerModule::getMetadata(const CBTPtr& cbt) {
  std::string url;
  std::string credential;
  {
    // The lock covers just the choice of address and credential, so other requests are not held up
    // during the exchange, unlike in login. Without a token, the address carries no device UUID.
    std::lock_guard<std::mutex> lock(mutex);
    if (!token.empty()) {
      url = buildUrl("/device-metadata", deviceUuid + "/metadata", false, identityLocked());
      credential = token;
    } else {
      url = serverconfig::text("ServerAddress") + "/device-metadata/" +
            serverconfig::text("ApiVersion", "v1.2") + "/metadata";
      // Deployment data agreed with the controller: a setting, not a constant in the program.
      credential = serverconfig::text("AnonymousMetadataToken");
    }
  }
  const HttpResponse response =
      requestGet(false, url, {{"Authorization", credential}}, userAgent,
                 {{"os", CoreUtils::getOsType()}, {"clientVersion", clientVersion}});
  answeredBy(response, "getMetadata");

  std::lock_guard<std::mutex> lock(mutex);
  if (response.statusCode == 401) {
    // Not parked: handle401 answers "401" and completes the CBT itself, so finishRequest must not
    // follow.
    handle401(cbt, response, false);
    return;
  }
  if (!isSuccess(response.statusCode)) {
    reportHttpError(cbt, response, "getMetadata");
  } else {
    takeTokenFromResponse(response);
    Json::Value answer;
    if (parseAnswer(cbt, "getMetadata", response.text, answer)) {
      cbt->setResponse(std::move(answer), true);
    }
  }
  finishRequest(cbt, "getMetadata", response.elapsed);
}

void ServerModule::renewToken(const CBTPtr& cbt) {
  Endpoint endpoint;
  endpoint.urlBuilder = [](const CBTPtr& c, const Identity&) {
    // The url parameter must be a bare host name, since the scheme and the path are added here.
    return "https://" + c->getRequest().getParams()["url"].asString() + "/oauth/token";
  };
  endpoint.bodyBuilder = [](const CBTPtr& c, const Identity&) {
    const Json::Value& params = c->getRequest().getParams();
    // Both values are encoded because an "&" or "=" inside a token would otherwise split the form
    // fields.
    return "grant_type=refresh_token&client_id=" +
           HttpSession::urlEncode(params["clientId"].asString()) +
           "&refresh_token=" + HttpSession::urlEncode(params["refreshToken"].asString());
  };
  endpoint.parseJson = true;
  endpoint.contentType = "application/x-www-form-urlencoded";
  // The identity provider is not the controller: no session token, no parking of its 401.
  endpoint.controllerCall = false;
  endpoint.errorEventOn422 = false;
  execute(cbt, "renewToken", endpoint);
}

}  // namespace core
