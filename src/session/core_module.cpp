/*
 * Routes the session's work. CBTs enter at processCBT and are split into requests, which
 * processRequest switches on, and answers to what this module sent, which processResponse switches
 * on; the handlers behind both share the login state and the other members. A request that waits
 * for another module stays linked as the parent of the CBT sent on its behalf. When the answer
 * arrives, detachParent cuts that link and completeWhenDone finishes the parent once no child is
 * left. The constructor prepares storage and kept reports, initialize subscribes to events and
 * starts the login, and the timer only posts a tick.
 */
#include "session/core_module.h"

#include <algorithm>
#include <limits>

#include "runtime/actions/core_actions.h"
#include "runtime/actions/link_manager_actions.h"
#include "runtime/actions/push_actions.h"
#include "runtime/actions/server_actions.h"
#include "runtime/actions/ui_actions.h"
#include "runtime/cfx_handle.h"
#include "runtime/configuration.h"
#include "runtime/configuration_restart.h"
#include "runtime/core_fingerprint.h"
#include "runtime/core_utils.h"
#include "runtime/default_configuration.h"
#include "runtime/os/linux_secure_storage.h"
#include "runtime/sys_exception.h"

namespace core {

namespace {

// A Core setting that must be a positive whole number; anything else gives the fallback.
int positiveCoreSetting(const char* key, int fallback) {
  // The upper bound is the largest int, so an accepted value passes through the cast unchanged.
  return static_cast<int>(Configuration::getInstance().integer(config::kCore, key, fallback, 1,
                                                               std::numeric_limits<int>::max()));
}

// Share of a retry delay added at random when Core.RetryJitter is not set.
constexpr double kDefaultRetryJitter = 0.5;

}  // namespace

// A share from 0.0, which adds nothing, to 1.0. At the default of 0.5 a delay of 1000 ms can grow
// by up to 500 ms.
double CoreModule::retryJitter() {
  return Configuration::getInstance().number(config::kCore, config::kRetryJitter,
                                             kDefaultRetryJitter, 0.0, 1.0);
}

// The cap applies to the configured value too: a setting of 60000 gives 32000.
int CoreModule::firstLoginRetryDelay() {
  return std::min(positiveCoreSetting(config::kLoginRetryDelay, 1000), kMaxRetryDelayMs);
}

// Capped by the configured longest wait, not by the constant, so the first wait cannot exceed the
// longest: a setting of 250 with a maximum of 100 gives 100.
int CoreModule::firstPushReconnectDelay() {
  return std::min(positiveCoreSetting(config::kPushReconnectDelay, 250), maxPushReconnectDelay());
}

// Here kMaxRetryDelayMs is only the default. A configured value may lie above it, unlike the login
// delay, which is cut to it.
int CoreModule::maxPushReconnectDelay() {
  return positiveCoreSetting(config::kPushReconnectMaxDelay, kMaxRetryDelayMs);
}

// Takes ownership of the storage and the proxy keeper when they are passed in. The cache size has
// a lower bound of 0, so no negative number can turn into a huge one in the cast to unsigned.
CoreModule::CoreModule(CfxHandle* handle, std::unique_ptr<ISecureStorage> storage,
                       std::unique_ptr<PacFile> pacFile)
    : ControllerModule(handle, ModuleType::Core),
      launchTime_(CoreUtils::getCurrentTime()),
      relayLocationCache_(static_cast<std::uint64_t>(Configuration::getInstance().integer(
          config::kCore, config::kRelayLocationCacheSize, 50, 0, 100000))),
      loginRetryDelay_(firstLoginRetryDelay()),
      secureStorage_(std::move(storage)),
      pacFile_(std::move(pacFile)) {
  // Tests the member, because the parameter has already been moved from.
  if (!secureStorage_)
    secureStorage_ = std::make_unique<os::LinuxSecureStorage>(kSecureStorageFile);
  // Empty when no settings restart began this run; both texts then stay empty.
  if (const auto made = SettingsRestart::lastOfThisProcess()) {
    lastRestartTime_ = CoreUtils::timeToString(made->time);
    lastRestartCause_ = made->cause;
  }
  // Built here, with the module, so a setting left replaced by a crash is put back at start.
  if (!pacFile_) pacFile_ = std::make_unique<PacFile>();
  // Done ahead of the login that initialize starts, because the kept events and crash text are
  // sent from a logged-in session.
  pendingReports_.load();
}

CoreModule::~CoreModule() = default;

// The lower bound is the smallest int so that 0 and negative settings come through as they are and
// can switch the ticks off. The upper bound, 86400 * 365, still fits an int.
int CoreModule::timerInterval() {
  // 0 or less: no ticks.
  return static_cast<int>(Configuration::getInstance().integer(
      config::kCore, config::kTimerInterval, 300, std::numeric_limits<int>::min(), 86400 * 365));
}

// The posted CBT comes back through processRequest as kTick, which runs handleTick.
void CoreModule::timerMethod() {
  // The tick's work touches the session state, which only the worker may: post it there.
  sendCBT(ModuleType::Core, core_action::kTick, Json::Value(Json::objectValue));
}

// Clamps while the value is still 64 bits wide, then casts. 30 days are 2592000000 ms, more than
// an int holds, and become 2147483647; a moment already past, such as -5, becomes 0.
int CoreModule::clampDelayMs(std::int64_t ms) {
  return static_cast<int>(
      std::clamp<std::int64_t>(ms, 0, std::numeric_limits<std::int32_t>::max()));
}

// Works on the masked copy, so the caller's params keep their secrets. Null params give "{}".
std::string CoreModule::safeParams(const Json::Value& params) {
  Json::Value masked = CoreUtils::maskJson(params);
  // The identity token's name does not look secret to the generic mask.
  if (masked.isObject()) {
    // Without the isMember test the assignment would add all four names to params that never had
    // them. The isObject test above is needed because isMember may not be asked of a string or an
    // array.
    for (const char* name : {"idp", "idToken", "refreshToken", "loginKey"}) {
      if (masked.isMember(name)) masked[name] = "*********";
    }
  }
  return masked.isNull() ? std::string("{}") : CoreUtils::styledJson(masked);
}

void CoreModule::initialize() {
  // The modules start together, before any metadata answer: these are the values they read.
  startSettings_ = Configuration::getInstance().snapshot();
  // The null parent means that no waiting request is completed by this answer.
  requestMetadata(nullptr);
  // Subscribed before loginAtStart, so that events set off by a login find the module listening.
  // They arrive in processRequest under the other modules' action numbers.
  getHandle()->subscribe(ModuleType::LinkManager, link_manager_action::kLinkEvent);
  getHandle()->subscribe(ModuleType::Server, server_action::kDeviceIdentityReset);
  getHandle()->subscribe(ModuleType::Push, push_action::kPushMessage);
  loginAtStart();
  std::string zone = "unknown";
  // The zone is used only in the log line below, so a failure to read it must not stop the start.
  try {
    zone = CoreUtils::getTimeZone();
  } catch (const std::exception& e) {
    log(log_level::kWarning, "initialize CoreUtils::getTimeZone", skiffen::ReasonText(e));
  }
  const std::string raw = cachedFingerprint(false);
  const std::string hashed = cachedFingerprint(true);
  log(log_level::kDebug, "Module Loaded",
      "Version:", Configuration::getInstance().text(config::kCore, config::kVersion, ""),
      "Operating system:", CoreUtils::getOsType(), "fingerprint:", hashed,
      "fingerprint (unhashed):", raw, "TimeZone:", zone);
  log(log_level::kDebug, "OS Info:", CoreUtils::getOsVersion());
}

void CoreModule::processCBT(CBTPtr& cbt) { splitRequestsAndAnswers(cbt); }

// Each request has to be answered. Most handlers take the CBT and see to that themselves, at once
// or when a linked request comes back; where the work needs no CBT, the case answers it here.
void CoreModule::processRequest(CBTPtr& cbt, int action) {
  switch (action) {
    // This case and the next two are the events subscribed to in initialize, not requests of
    // Core's own numbering.
    case server_action::kDeviceIdentityReset:
      handleUserChange(cbt);
      break;
    case push_action::kPushMessage:
      handleProxyMessage(cbt);
      break;
    case link_manager_action::kLinkEvent:
      handleLinkEvent(cbt);
      break;
    case core_action::kLogin:
      handleLoginRequest(cbt);
      break;
    case core_action::kLoginChild:
      handleLoginChild(cbt);
      break;
    case core_action::kLogout:
      handleLogoutRequest(cbt);
      break;
    case core_action::kLogoutSequence:
      handleLogoutSequence(cbt);
      break;
    case core_action::kStatus:
      handleStatusRequest(cbt);
      break;
    case core_action::kCrashLog:
      handleCrashLog(cbt);
      break;
    case core_action::kPushConnectionLost:
      handlePushLost(cbt);
      break;
    case core_action::kSleep:
      handleSleep(cbt);
      break;
    case core_action::kNetworkChanged:
      handleNetworkChanged(cbt);
      break;
    case core_action::kWakeup:
      handleWakeup(cbt);
      break;
    case core_action::kWakeupSteps:
      handleInternalWakeupRequest(cbt);
      break;
    case core_action::kStatistics:
      handleStatisticsRequest(cbt);
      break;
    case core_action::kErrorEvent:
      handleErrorEvent(cbt);
      break;
    case core_action::kPushReregistration:
      handlePushReregistration(cbt);
      break;
    case core_action::kTick:
      // handleTick takes no CBT, so the tick is answered here once its work has been posted.
      handleTick();
      answer(cbt, true);
      break;
    case core_action::kSettingsRestart:
      // Cleared first: the scheduled check has now arrived, and restartIfDue may have to plan
      // another while a login or logout is still under way.
      restartCheckScheduled_ = false;
      restartIfDue();
      answer(cbt, true);
      break;
    case core_action::kSleepSteps:
      handleInternalSleepRequest(cbt);
      break;
    case core_action::kLoginTokenExpired:
      handleLoginTokenExpiredRequest(cbt);
      break;
    case core_action::kPushToken:
      handlePushTokenRequest(cbt);
      break;
    case core_action::kRetriedLogin:
      handleRetriedLogin(cbt);
      break;
    case core_action::kLoginCredentials:
      handleLoginCredentialsRequest(cbt);
      break;
    case core_action::kRenewToken:
      handleRenewalTimer(cbt);
      break;
    case core_action::kUiLoginSeen:
      uiLoginSeen_ = true;
      answer(cbt, true);
      break;
    case core_action::kDevices:
      handleDevicesRequest(cbt);
      break;
    case core_action::kRelayLocation:
      handleRelayLocationRequest(cbt);
      break;
    case core_action::kLinkInfo:
      handleLinkInfoRequest(cbt);
      break;
    case core_action::kLoginError:
      handleLoginError(cbt);
      break;
    case core_action::kRules:
      handleRulesRequest(cbt);
      break;
    case core_action::kPosture:
      handlePostureRequest(cbt);
      break;
    case core_action::kActionStats:
      replyActionStats(cbt);
      break;
    // Reached by a number that no case above names.
    default:
      unsupportedAction(cbt);
      break;
  }
}

// The action is that of the request this module sent, so one case serves every sender of that
// request. Handlers that need to know who asked look at the parent.
void CoreModule::processResponse(CBTPtr& cbt, int action) {
  switch (action) {
    case server_action::kLogin:
      handleLoginResponse(cbt);
      break;
    case server_action::kLogout:
      handleLogoutResponse(cbt);
      break;
    case server_action::kRegisterPush:
      handleServerRegisterPushResponse(cbt);
      break;
    case server_action::kGetTopology:
      handleTopologyResponse(cbt);
      break;
    case server_action::kGetFqdn:
      handleFqdnResponse(cbt);
      break;
    case server_action::kGetMetadata:
      handleMetadataResponse(cbt);
      break;
    case server_action::kRenewToken:
      handleRenewTokenResponse(cbt);
      break;
    // These answers need no work here: status and data go unchanged to the request that asked.
    case server_action::kRequestAvailableDevices:
    case link_manager_action::kRemoveAllLinks:
    case link_manager_action::kListLinks:
      copyToParent(cbt);
      break;
    case server_action::kSendClientError:
      // Gets no CBT, so a refused event moves the queue on just as a delivered one does.
      handleErrorEventAnswer();
      break;
    case server_action::kRequestRelayLocation:
      handleServerRelayLocationResponse(cbt);
      break;
    case server_action::kGetDnsConfiguration:
      handleDnsConfigurationResponse(cbt);
      break;
    case server_action::kSendIamAlive:
      // The Server module has said in words why the report failed; the next tick sends again.
      if (!cbt->getResponse()->getStatus() && isLoggedIn()) {
        log(log_level::kDebug, "handleSendImAliveResponse", cbt->toString());
      }
      break;
    case server_action::kGetExternalIp:
      handleServerGetExternalIpResponse(cbt);
      break;
    case server_action::kGetProxyConfiguration:
      handleProxyConfigurationResponse(cbt);
      break;
    case push_action::kConnect:
      handlePushConnectResponse(cbt);
      break;
    case link_manager_action::kCreateTunnel:
      handleCreateTunnelResponse(cbt);
      break;
    case link_manager_action::kSendPosture:
      handleDeviceReportResponse(cbt);
      break;
    // The parent gets true whatever the close reported, so a tunnel that could not be closed does
    // not fail the request that wanted it closed.
    case link_manager_action::kCloseTunnel: {
      CBTPtr parent = detachParent(cbt);
      if (parent) {
        parent->setResponse(true);
        completeWhenDone(parent);
      }
      break;
    }
    case link_manager_action::kLinkStats:
      handleQueryLinkStatsResponse(cbt);
      break;
    case link_manager_action::kPosture:
      handleLinkGetPostureResponse(cbt);
      break;
    case ui_action::kNotification:
      handleNotificationResponse(cbt);
      break;
    case core_action::kLoginChild:
      handleServerLoginChild(cbt);
      break;
    case core_action::kLogout:
      if (cbt->getParent()) copyToParent(cbt);
      break;
    case core_action::kLogoutSequence:
      handleLogoutSequenceResponse(cbt);
      break;
    case core_action::kWakeupSteps:
      handleInternalWakeupResponse(cbt);
      break;
    case core_action::kSleepSteps:
      handleInternalSleepResponse(cbt);
      break;
    case core_action::kRelayLocation:
      handleRelayLocationResponse(cbt);
      break;
    // Answers to reports sent without a waiting request, such as link connections and link data,
    // end here.
    default:
      break;
  }
}

// The parent is fetched before the link is cut, since it cannot be reached from the answer
// afterwards. A second call for the same answer returns null.
CBTPtr CoreModule::detachParent(const CBTPtr& answer) {
  CBTPtr parent = answer->getParent();
  if (parent) answer->unlinkParent();
  return parent;
}

// With two linked requests, the first answer leaves a child count of 1 and nothing happens; the
// second leaves 0 and completes the parent. The isCompleted test keeps a parent that was finished
// earlier from being completed twice. Callers must unlink their answer first, or it still counts
// as a child.
void CoreModule::completeWhenDone(const CBTPtr& parent) {
  if (parent && parent->getChildCount() == 0 && !parent->isCompleted()) completeCBT(parent);
}

// The response is set before the completion check, so the parent is never completed without one.
// When several children use this, the last answer to arrive decides the parent's response.
void CoreModule::copyToParent(const CBTPtr& answer) {
  CBTPtr parent = detachParent(answer);
  if (!parent) return;
  parent->setResponse(*answer->getResponse());
  completeWhenDone(parent);
}

// An expired token still counts as logged in, so ticks, statistics and queries go on while it is
// renewed. Code that needs a valid token compares with LoggedIn itself.
bool CoreModule::isLoggedIn() const {
  return loginState_ == LoginState::LoggedIn || loginState_ == LoginState::TokenExpired;
}

// _to_string gives null for a value outside the enumeration; the number is shown then.
std::string CoreModule::stateName() const {
  const int state = loginState_;
  const char* name = LoginState(static_cast<LoginState::_enumerated>(state))._to_string();
  return name ? name : std::to_string(state);
}

std::string CoreModule::loginDump(const CBTPtr& cbt) const {
  std::string out = "action=" + std::to_string(cbt->getRequest().getAction()) +
                    " params=" + safeParams(cbt->getRequest().getParams());
  // Null while the request is still unanswered; the text then holds only the request.
  if (const auto* response = cbt->getResponse()) {
    // A successful login answer carries the controller's session token as its text.
    const bool token =
        cbt->getRequest().getAction() == server_action::kLogin && response->getStatus();
    // Only a successful login's data is replaced whole. A failed one keeps its text, which tells
    // why it failed.
    out += " status=" + std::to_string(response->getStatus() ? 1 : 0) +
           " data=" + (token ? std::string("*********") : safeParams(response->getData()));
  }
  return out;
}

}  // namespace core
