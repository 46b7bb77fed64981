#include "session/core_module.h"

#include <algorithm>
#include <limits>

#include "runtime/cfx_handle.h"
#include "runtime/configuration.h"
#include "runtime/core_fingerprint.h"
#include "runtime/core_utils.h"
#include "runtime/default_configuration.h"
#include "runtime/os/linux_secure_storage.h"

namespace core {

namespace {

std::uint64_t configUnsigned(const char* section, const char* key, std::uint64_t fallback) {
  const Json::Value value = Configuration::getInstance().value(section, key);
  return value.isUInt64() ? value.asUInt64() : fallback;
}

int configInt(const char* section, const char* key, int fallback) {
  const Json::Value value = Configuration::getInstance().value(section, key);
  return value.isInt() ? value.asInt() : fallback;
}

// Share of a retry delay added at random when Core.RetryJitter is not set.
constexpr double kDefaultRetryJitter = 0.5;

}  // namespace

double CoreModule::retryJitter() {
  const Json::Value value = Configuration::getInstance().value(config::kCore, config::kRetryJitter);
  return value.isNumeric() ? value.asDouble() : kDefaultRetryJitter;
}

int CoreModule::firstLoginRetryDelay() {
  const Json::Value value =
      Configuration::getInstance().value(config::kCore, config::kLoginRetryDelay);
  return value.isInt() && value.asInt() > 0 ? std::min(value.asInt(), kMaxRetryDelayMs) : 1000;
}

CoreModule::CoreModule(CfxHandle* handle, std::unique_ptr<ISecureStorage> storage,
                       std::unique_ptr<PacFile> pacFile)
    : ControllerModule(handle, ModuleType::Core),
      launchTime_(CoreUtils::getCurrentTime()),
      relayLocationCache_(configUnsigned(config::kCore, config::kRelayLocationCacheSize, 50)),
      loginRetryDelay_(firstLoginRetryDelay()),
      secureStorage_(std::move(storage)),
      pacFile_(std::move(pacFile)) {
  if (!secureStorage_)
    secureStorage_ = std::make_unique<os::LinuxSecureStorage>(kSecureStorageFile);
  // Built here, with the module, so a setting left replaced by a crash is put back at start.
  if (!pacFile_) pacFile_ = std::make_unique<PacFile>();
  pendingReports_.load();
}

CoreModule::~CoreModule() = default;

int CoreModule::timerInterval() { return configInt(config::kCore, config::kTimerInterval, 300); }

void CoreModule::timerMethod() {
  // The tick's work touches the session state, which only the worker may: post it there.
  sendCBT(ModuleType::Core, kTickAction, Json::Value(Json::objectValue));
}

int CoreModule::clampDelayMs(std::int64_t ms) {
  return static_cast<int>(
      std::clamp<std::int64_t>(ms, 0, std::numeric_limits<std::int32_t>::max()));
}

std::string CoreModule::safeParams(const Json::Value& params) {
  Json::Value masked = CoreUtils::maskJson(params);
  // The identity token's name does not look secret to the generic mask.
  if (masked.isObject()) {
    for (const char* name : {"idp", "idToken", "refreshToken", "loginKey"}) {
      if (masked.isMember(name)) masked[name] = "*********";
    }
  }
  return masked.isNull() ? std::string("{}") : CoreUtils::styledJson(masked);
}

void CoreModule::initialize() {
  requestMetadata(nullptr);
  getHandle()->subscribe(ModuleType::LinkManager, 402);
  getHandle()->subscribe(ModuleType::Server, 218);
  getHandle()->subscribe(ModuleType::Push, 303);
  loginAtStart();
  std::string zone = "unknown";
  try {
    zone = CoreUtils::getTimeZone();
  } catch (const std::exception& e) {
    log(3, "initialize CoreUtils::getTimeZone", e.what());
  }
  const std::string raw = cachedFingerprint(false);
  const std::string hashed = cachedFingerprint(true);
  log(1, "Module Loaded",
      "Version:", Configuration::getInstance().get()[config::kCore][config::kVersion].asString(),
      "Operating system:", CoreUtils::getOsType(), "fingerprint:", hashed,
      "fingerprint (unhashed):", raw, "TimeZone:", zone);
  log(1, "OS Info:", CoreUtils::getOsVersion());
}

void CoreModule::processCBT(CBTPtr& cbt) {
  const int action = cbt->getRequest().getAction();
  if (cbt->getOpType() == CBT::RESPONSE) {
    processResponse(cbt, action);
    if (cbt) freeCBT(cbt);
  } else {
    processRequest(cbt, action);
  }
}

void CoreModule::processRequest(CBTPtr& cbt, int action) {
  switch (action) {
    case 218:
      handleUserChange(cbt);
      break;
    case 303:
      handleProxyMessage(cbt);
      break;
    case 402:
      handleLinkEvent(cbt);
      break;
    case 700:
      handleLoginRequest(cbt);
      break;
    case 701:
      handleLoginChild(cbt);
      break;
    case 702:
      handleLogoutRequest(cbt);
      break;
    case 703:
      handleLogoutSequence(cbt);
      break;
    case 704:
      handleStatusRequest(cbt);
      break;
    case 705:
      handleCrashLog(cbt);
      break;
    case 706:
      handlePushLost(cbt);
      break;
    case 707:
      handleSleep(cbt);
      break;
    case 708:
      handleWakeup(cbt);
      break;
    case 709:
      handleInternalWakeupRequest(cbt);
      break;
    case 710:
      handleStatisticsRequest(cbt);
      break;
    case 711:
      handleErrorEvent(cbt);
      break;
    case 712:
      handlePushReregistration(cbt);
      break;
    case kTickAction:
      handleTick();
      answer(cbt, true);
      break;
    case 714:
      handleInternalSleepRequest(cbt);
      break;
    case 715:
      handleLoginTokenExpiredRequest(cbt);
      break;
    case 716:
      handlePushTokenRequest(cbt);
      break;
    case 717:
      handleRetriedLogin(cbt);
      break;
    case 718:
      handleLoginCredentialsRequest(cbt);
      break;
    case 719:
      renewToken();
      answer(cbt, true);
      break;
    case 720:
      uiLoginSeen_ = true;
      answer(cbt, true);
      break;
    case 721:
      handleDevicesRequest(cbt);
      break;
    case 722:
      handleRelayLocationRequest(cbt);
      break;
    case 723:
      handleLinkInfoRequest(cbt);
      break;
    case 724:
      handleLoginError(cbt);
      break;
    case 725:
      handleRulesRequest(cbt);
      break;
    case 726:
      handlePostureRequest(cbt);
      break;
    case 727:
      replyActionStats(cbt);
      break;
    default:
      unsupportedAction(cbt);
      break;
  }
}

void CoreModule::processResponse(CBTPtr& cbt, int action) {
  switch (action) {
    case 200:
      handleLoginResponse(cbt);
      break;
    case 201:
      handleLogoutResponse(cbt);
      break;
    case 202:
      handleServerRegisterPushResponse(cbt);
      break;
    case 203:
      handleTopologyResponse(cbt);
      break;
    case 206:
      handleFqdnResponse(cbt);
      break;
    case 210:
      handleMetadataResponse(cbt);
      break;
    case 222:
      handleRenewTokenResponse(cbt);
      break;
    case 224:
    case 500:
    case 509:
      copyToParent(cbt);
      break;
    case 214:
      handleErrorEventAnswer();
      break;
    case 225:
      handleServerRelayLocationResponse(cbt);
      break;
    case 226:
      handleDnsConfigurationResponse(cbt);
      break;
    case 227:
      if (!cbt->getResponse()->getStatus() && isLoggedIn()) {
        log(3, "handleSendImAliveResponse", cbt->toString());
      }
      break;
    case 229:
      handleServerGetExternalIpResponse(cbt);
      break;
    case 234:
      handleProxyConfigurationResponse(cbt);
      break;
    case 300:
      handlePushConnectResponse(cbt);
      break;
    case 400:
      handleCreateTunnelResponse(cbt);
      break;
    case 401:
      handleDeviceReportResponse(cbt);
      break;
    case 403: {
      CBTPtr parent = detachParent(cbt);
      if (parent) {
        parent->setResponse(true);
        completeWhenDone(parent);
      }
      break;
    }
    case 405:
      handleQueryLinkStatsResponse(cbt);
      break;
    case 511:
      handleLinkGetPostureResponse(cbt);
      break;
    case 600:
      handleNotificationResponse(cbt);
      break;
    case 701:
      handleServerLoginChild(cbt);
      break;
    case 702:
      if (cbt->getParent()) copyToParent(cbt);
      break;
    case 703:
      handleLogoutSequenceResponse(cbt);
      break;
    case 709:
      handleInternalWakeupResponse(cbt);
      break;
    case 714:
      handleInternalSleepResponse(cbt);
      break;
    case 722:
      handleRelayLocationResponse(cbt);
      break;
    default:
      break;
  }
}

CBTPtr CoreModule::detachParent(const CBTPtr& answer) {
  CBTPtr parent = answer->getParent();
  if (parent) answer->unlinkParent();
  return parent;
}

void CoreModule::completeWhenDone(const CBTPtr& parent) {
  if (parent && parent->getChildCount() == 0 && !parent->isCompleted()) completeCBT(parent);
}

void CoreModule::copyToParent(const CBTPtr& answer) {
  CBTPtr parent = detachParent(answer);
  if (!parent) return;
  parent->setResponse(*answer->getResponse());
  completeWhenDone(parent);
}

bool CoreModule::isLoggedIn() const {
  return loginState_ == LoginState::LoggedIn || loginState_ == LoginState::TokenExpired;
}

std::string CoreModule::stateName() const {
  const char* name = LoginState(static_cast<LoginState::_enumerated>(loginState_))._to_string();
  return name ? name : std::to_string(loginState_);
}

std::string CoreModule::loginDump(const CBTPtr& cbt) const {
  std::string out = "action=" + std::to_string(cbt->getRequest().getAction()) +
                    " params=" + safeParams(cbt->getRequest().getParams());
  if (const auto* response = cbt->getResponse()) {
    // A successful login answer carries the controller's session token as its text.
    const bool token = cbt->getRequest().getAction() == 200 && response->getStatus();
    out += " status=" + std::to_string(response->getStatus() ? 1 : 0) +
           " data=" + (token ? std::string("*********") : safeParams(response->getData()));
  }
  return out;
}

}  // namespace core
