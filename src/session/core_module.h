// core::CoreModule: module 7, the session — the login state, user, key and automatic logins,
// token renewal, push registration, the set-up after a login, link reports and statistics,
// sleep and wake, error events and the status and device queries.
#pragma once

#include <json/json.h>

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <memory>
#include <set>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "runtime/clock.h"
#include "runtime/controller_module.h"
#include "runtime/enums.h"
#include "runtime/log_throttle.h"
#include "runtime/secure_storage.h"
#include "session/error_event_queue.h"
#include "session/link_connection_info.h"
#include "session/pac_file.h"
#include "session/pending_reports.h"
#include "session/relay_location_cache.h"
#include "session/reported_login_state.h"

namespace core {

class CoreModule : public ControllerModule {
 public:
  // The file of the module's secure storage.
  static constexpr const char* kSecureStorageFile = "securedCore.json";
  static constexpr int kMaxRetryDelayMs = 32000;
  // How often a restart for start-only settings that waits for a login or logout looks again.
  static constexpr int kRestartCheckMs = 1000;

  // storage: the secure storage to use; null opens the platform's on kSecureStorageFile.
  // pacFile: the proxy keeper to use; null builds the one for the desktop's proxy settings.
  explicit CoreModule(CfxHandle* handle, std::unique_ptr<ISecureStorage> storage = nullptr,
                      std::unique_ptr<PacFile> pacFile = nullptr);
  ~CoreModule() override;

  void initialize() override;
  void processCBT(CBTPtr& cbt) override;
  void timerMethod() override;
  int timerInterval() override;

  // A delay in milliseconds that fits the 32-bit delay of a scheduled CBT.
  static int clampDelayMs(std::int64_t ms);
  // A copy of CBT params fit for logs: secrets (token, key, identity token) masked.
  static std::string safeParams(const Json::Value& params);

  // What a failed key login's answer text means for the stored key.
  struct LoginFailure {
    bool retried = false;     // says nothing about the key: tried again with back-off
    bool refusesKey = false;  // the controller refused the key: it is removed
    std::string reason;       // for the console
  };
  static LoginFailure classifyLoginFailure(const std::string& text);

 private:
  using LinkMap = std::unordered_map<std::string, LinkConnectionInfo>;

  void processRequest(CBTPtr& cbt, int action) override;
  void processResponse(CBTPtr& cbt, int action) override;
  // Unlinks the answer from its parent and returns the parent (null when none).
  static CBTPtr detachParent(const CBTPtr& answer);
  void completeWhenDone(const CBTPtr& parent);
  void copyToParent(const CBTPtr& answer);
  bool isLoggedIn() const;
  std::string stateName() const;
  std::string loginDump(const CBTPtr& cbt) const;

  // Login state machine (core_module_login.cpp).
  void loginAtStart();
  void handleLoginRequest(const CBTPtr& cbt);
  void handleLoginResponse(const CBTPtr& cbt);
  void handleLoginChild(const CBTPtr& cbt);
  void handleServerLoginChild(const CBTPtr& cbt);
  void handleDeviceReportResponse(const CBTPtr& cbt);
  void handleLoginTokenExpiredRequest(const CBTPtr& cbt);
  void handleNotificationResponse(const CBTPtr& cbt);
  void handleLoginError(const CBTPtr& cbt);
  void handleLogoutRequest(const CBTPtr& cbt);
  void handleLogoutSequence(const CBTPtr& cbt);
  void handleLogoutSequenceResponse(const CBTPtr& cbt);
  void handleLogoutResponse(const CBTPtr& cbt);
  void handleRetriedLogin(const CBTPtr& cbt);
  void handleUserChange(const CBTPtr& cbt);
  // took: " after <n> s" when the failed attempt lasted that long, else empty.
  void scheduleLoginRetry(const Json::Value& params, const std::string& reason,
                          const std::string& took);
  // The share of a retry delay added at random (Core.RetryJitter), so that the devices of an
  // organisation do not all retry in the same second.
  static double retryJitter();
  // The first wait before a failed key login is tried again (Core.LoginRetryDelay).
  static int firstLoginRetryDelay();
  // The shortest wait before the broker is tried again after a loss (Core.PushReconnectDelay),
  // and the longest (Core.PushReconnectMaxDelay), in ms.
  static int firstPushReconnectDelay();
  static int maxPushReconnectDelay();
  // Sends the controller login (Server 200) of a login, remembering it as the one under way.
  void sendServerLogin(const CBTPtr& parent, const Json::Value& params);
  // A logout while a key login is pending (under way, waiting for its retry, or kept for the
  // next start): ends it and forgets the stored key.
  void cancelPendingKeyLogin(const CBTPtr& logout);

  // Tokens (core_module_token.cpp).
  void handleLoginCredentialsRequest(const CBTPtr& cbt);
  void saveCredentials(const Json::Value& params);
  Json::Value getCredentials();
  void renewToken();
  void handleRenewTokenResponse(const CBTPtr& cbt);
  // Plans the renewal remainingMs from now, for a token that expires at expiryMs (ms since 1970).
  void scheduleRenewal(std::int64_t remainingMs, std::int64_t expiryMs);
  // A renewal check (request 719): renews when the planned renewal fell due.
  void handleRenewalTimer(const CBTPtr& cbt);
  // Renews when the planned renewal is due, counting a step of the system time that brought the
  // token's expiry near; otherwise checks again in a while. True when it renewed.
  bool checkRenewal();

  // Push registration (core_module_token.cpp).
  bool registerPushFromStorage(const CBTPtr& parent);
  void storePushData(const std::string& text);
  void removePushData();
  void schedulePushRegistration(bool fromStorage);
  // The broker was lost or not reached: connect again after a wait that grows with the time
  // it has been away.
  void schedulePushReconnect(const std::string& why);
  void handleServerRegisterPushResponse(const CBTPtr& cbt);
  void handlePushConnectResponse(const CBTPtr& cbt);
  void handlePushTokenRequest(const CBTPtr& cbt);
  void handlePushReregistration(const CBTPtr& cbt);
  void handlePushLost(const CBTPtr& cbt);

  // Set-up after a login (core_module_setup.cpp).
  void requestMetadata(const CBTPtr& parent);
  void handleMetadataResponse(const CBTPtr& cbt);
  void handleFqdnResponse(const CBTPtr& cbt);
  void handleTopologyResponse(const CBTPtr& cbt);
  void handleCreateTunnelResponse(const CBTPtr& cbt);
  void handleDnsConfigurationResponse(const CBTPtr& cbt);
  // Restarts the service for the start-only settings in restartFor_ once no login or logout is
  // under way (looked at again every kRestartCheckMs until then); a restart for the same values
  // as one made moments ago is not made, and the settings are named at warning instead.
  void restartIfDue();
  // Proxy configuration: push messages and the answer to Server 234 feed the keeper.
  void handleProxyMessage(const CBTPtr& cbt);
  void handleProxyConfigurationResponse(const CBTPtr& cbt);
  // Asks for the proxy configuration because a push said it changed: one request at a time,
  // and pushes that come meanwhile ask once more after its answer, so that a flood of
  // invalidations costs two requests to the controller instead of one each.
  void askProxyForPush();
  // An unanswered request of askProxyForPush older than this no longer holds the next back.
  static constexpr std::int64_t kProxyPushWaitMs = 60000;

  // Links, statistics and the tick (core_module_links.cpp).
  void handleLinkEvent(CBTPtr& cbt);
  void handleTick();
  void handleStatisticsRequest(const CBTPtr& cbt);
  // Forwards a query to LinkManager as `action`, linked to `cbt`; refused while logged out.
  void askLinkManager(const CBTPtr& cbt, int action);
  void handleQueryLinkStatsResponse(const CBTPtr& cbt);
  void closeTunnel(const CBTPtr& parent);
  void sendIamAlive();
  void reportLinkGone(LinkConnectionInfo& record, const std::string& reason);

  // Queries (core_module_queries.cpp).
  void handleStatusRequest(const CBTPtr& cbt);
  // {"controller"|"push"|"tunnel": {"up", "reason" (when down), "since"}} for the parts known;
  // push and tunnel only while logged in.
  static Json::Value healthParts(bool loggedIn);
  void handleDevicesRequest(const CBTPtr& cbt);
  void handleRelayLocationRequest(const CBTPtr& cbt);
  void handleServerRelayLocationResponse(const CBTPtr& cbt);
  void handleRelayLocationResponse(const CBTPtr& cbt);
  void handleLinkInfoRequest(const CBTPtr& cbt);
  void handleLinkInfoStats(const CBTPtr& parent, const CBTPtr& answer);
  void handleRulesRequest(const CBTPtr& cbt);
  void handlePostureRequest(const CBTPtr& cbt);
  void handleLinkGetPostureResponse(const CBTPtr& cbt);
  void handleServerGetExternalIpResponse(const CBTPtr& cbt);

  // Sleep and wake (core_module_sleep.cpp).
  void handleSleep(const CBTPtr& cbt);
  void handleInternalSleepRequest(const CBTPtr& cbt);
  void handleInternalSleepResponse(const CBTPtr& cbt);
  void handleWakeup(const CBTPtr& cbt);
  void handleInternalWakeupRequest(const CBTPtr& cbt);
  void handleInternalWakeupResponse(const CBTPtr& cbt);
  // The machine's network changed (core_module_sleep.cpp): the part of the wake that applies
  // runs at once — the push connection made anew, the links' part in LinkManager.
  void handleNetworkChanged(const CBTPtr& cbt);

  // Error events and the crash text (core_module_errors.cpp).
  void handleErrorEvent(const CBTPtr& cbt);
  // The controller answered the error event in flight: the next goes, or, logged out, the
  // waiting ones are kept for the next login.
  void handleErrorEventAnswer();
  void sendNextErrorEvent();
  // Keeps an event for the next login; one beyond the store's bound is only counted.
  void keepErrorEvent(const Json::Value& event);
  void handleCrashLog(const CBTPtr& cbt);
  void sendPendingErrorEvents();
  void sendCrash();

  ReportedLoginState loginState_{LoginState::LoggedOut};
  // The configuration the modules started with; the start-only settings that the
  // organisation's configuration has changed since (each "Section.Key (reader)"); the login
  // whose set-up a restart waits for; the digest of values whose restart was refused, named
  // once.
  std::shared_ptr<const Json::Value> startSettings_;
  std::vector<std::string> restartFor_;
  std::weak_ptr<CBT> restartWaitsFor_;
  bool restartCheckScheduled_ = false;
  std::string restartRefused_;
  // When the metadata were asked for by the tick (core::steadyMs; 0: not yet).
  std::int64_t lastMetadataMs_ = 0;
  std::string launchTime_;
  // The restart for the organisation's settings that began this run, when one did: its time
  // (ISO 8601) and cause, for the status answer ("lastRestart"). Read once at construction.
  std::string lastRestartTime_;
  std::string lastRestartCause_;
  std::string loginTime_;
  // How the running login was started ("user", "headless", "auto login", "headless login"),
  // named in its one history event when the controller answers; the login at start names its
  // kind before its request arrives.
  std::string loginType_;
  std::string nextLoginType_;
  LinkMap linkConnections_;
  RelayLocationCache relayLocationCache_;
  // Relay addresses on private networks already named in the log (at most this many).
  static constexpr std::size_t kPrivateRelaysRemembered = 64;
  std::unordered_set<std::string> privateRelaysSeen_;
  PendingReports pendingReports_;
  ErrorEventQueue errorEvents_;
  int pushRetryDelay_ = 1000;
  // Since when (steady ms) the broker has been lost or out of reach, through connections that
  // did not hold; 0 while none is missed. The waits before the next attempt grow with it.
  std::int64_t pushAwaySinceMs_ = 0;
  // Bumped when the push connection is made anew at once (a change of the network): a
  // reconnection scheduled before it is spent.
  std::uint64_t pushRound_ = 0;
  // When (steadyMs) the last push connect succeeded; 0 after the connection was lost.
  std::int64_t pushConnectedMs_ = 0;
  // A change of the network whose links' part waits for the push connect under way (null:
  // none).
  Json::Value pendingNetworkChange_;
  int loginRetryDelay_ = 1000;
  // A key login has been asked for and has neither succeeded nor been refused: it is under way,
  // waiting for its retry, or kept for the next start. A logout cancels it.
  bool keyLoginPending_ = false;
  // Why the pending key login failed last, and when its retry comes (epoch ms; 0: none).
  std::string keyLoginFailure_;
  std::int64_t keyLoginRetryAtMs_ = 0;
  // The controller login under way (its Server 200's tag) and when it was sent (steady ms).
  std::uint64_t serverLoginTag_ = 0;
  std::int64_t serverLoginSentMs_ = 0;
  // Controller logins under way whose login a logout cancelled: their answers are dropped.
  std::set<std::uint64_t> cancelledServerLogins_;
  // Bumped by every new login and logout: a scheduled login retry of an older one is dropped.
  std::uint64_t loginGeneration_ = 0;
  bool pushRegistrationPending_ = false;
  // A token renewal (Server 222) is under way: further refusals do not start another.
  bool renewalPending_ = false;
  // The planned renewal: when it is due (core::bootMs, which counts a suspend), the expiry of the
  // token it was planned for (ms since 1970), the round that tells the current check from spent
  // ones, and the watch that notices a step of the system time meanwhile.
  std::int64_t renewalDueBootMs_ = 0;  // 0: none planned
  std::int64_t renewalExpiryMs_ = 0;
  std::uint64_t renewalRound_ = 0;
  WallClockStepWatch renewalClockWatch_;
  std::uint64_t sentAmount_ = 0;
  std::uint64_t receivedAmount_ = 0;
  bool topologyRequested_ = false;
  std::unique_ptr<ISecureStorage> secureStorage_;
  bool sleepDone_ = true;
  bool wakeUpRequired_ = false;
  bool isAwake_ = true;
  bool uiLoginSeen_ = false;
  // Started when a login succeeds, stopped when the logout is answered.
  std::unique_ptr<PacFile> pacFile_;
  std::string proxyId_;
  std::uint64_t proxyPushTag_ = 0;  // the request of askProxyForPush under way, 0 when none
  std::int64_t proxyPushAskedMs_ = 0;
  bool proxyPushAgain_ = false;  // a push came while it was under way
  // Proxy pushes that cannot be used: said once a minute with a count.
  LogThrottle proxyPushDrops_{std::chrono::minutes(1)};
};

}  // namespace core
