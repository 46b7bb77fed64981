#include "controller/server_module.h"

#include <fmt/format.h>

#include <algorithm>
#include <climits>
#include <system_error>

#include "controller/server_config.h"
#include "runtime/actions/core_actions.h"
#include "runtime/actions/server_actions.h"
#include "runtime/actions/ui_actions.h"
#include "runtime/cfx_handle.h"
#include "runtime/cfx_subscription.h"
#include "runtime/core_utils.h"
#include "runtime/default_configuration.h"
#include "runtime/shared_preferences.h"
#include "runtime/sys_exception.h"
#include "runtime/text_utils.h"
#include "runtime/thread_name.h"

namespace core {

namespace {

constexpr const char* kOfflineEventsFile = "noNetworkEvents.json";

}  // namespace

ServerModule::ServerModule(CfxHandle* handle) : ControllerModule(handle, ModuleType::Server) {
  clientVersion = Configuration::getInstance().text(config::kCore, config::kVersion, "");
  userAgent = "orvane-client [" + CoreUtils::getOsType() + "] (" + clientVersion + ")";
}

ServerModule::~ServerModule() {
  stopping = true;
  stopCv.notify_all();
  stopLinkWorkers();
  for (std::thread* thread : {&downloadThread, &uploadThread}) {
    if (!thread->joinable()) continue;
    // A transfer thread that ends up destroying the module cannot join itself; it is
    // already on its way out, so it is let go instead of ending the process.
    if (thread->get_id() == std::this_thread::get_id()) {
      thread->detach();
    } else {
      thread->join();
    }
  }
}

void ServerModule::initialize() {
  preferences = SharedPreferences::getSharedPreferences("server.json");
  {
    std::lock_guard<std::mutex> lock(mutex);
    deviceUuid = preferences->getString("deviceUuid", "");
    orgId = preferences->getString("orgId", "");
    userId = preferences->getString("userId", "");
  }
  // Bounded so that a request always ends: at most a few attempts, waits of minutes at most.
  retryCount = static_cast<int>(serverconfig::integer("RetryCount", 4, 0, 10));
  retrySleepInterval =
      static_cast<int>(serverconfig::integer("RetrySleepInterval", 3000, 0, 600000));
  retryMaxSleep = static_cast<double>(serverconfig::integer("RetryMaxSleep", 30000, 0, 600000));
  maxStoredPendingCBT =
      static_cast<int>(serverconfig::integer("MaxStoredPendingCBT", 30, 0, 10000));
  maxOfflineEvents =
      static_cast<std::size_t>(serverconfig::integer("MaxOfflineEvents", 500, 1, 100000));
  const Json::Value codes =
      Configuration::getInstance().value(serverconfig::kSection, config::kRetryStatusCodes);
  for (const Json::Value& code : codes.isArray() ? codes : Json::Value(Json::arrayValue)) {
    if (code.isIntegral() && code.isInt() && code.asInt() >= 100 && code.asInt() <= 999) {
      retryStatusCodes.insert(code.asInt());
    }
  }

  identityPublisher = getHandle()->createSubscription(server_action::kDeviceIdentityReset);

  // Read through the state-file reader, which looks in the data folder where the store is
  // written; a missing or damaged file leaves the store empty.
  Json::Value stored;
  if (CoreUtils::jsonFromDisk(kOfflineEventsFile, stored) && stored.isArray()) {
    std::lock_guard<std::mutex> lock(mutex);
    offlineEvents = stored;
  }
  const int linkWorkerCount = workerThreadCount();
  for (int i = 0; i < linkWorkerCount; ++i) {
    linkWorkers.emplace_back([this] {
      nameThisThread("server-links");
      linkWorkerLoop();
    });
  }
  log(log_level::kDebug, "Module Loaded");
}

bool ServerModule::isLinkRequest(int action) {
  return action == server_action::kPeerDiscovery || action == server_action::kSendPush;
}

void ServerModule::linkWorkerLoop() {
  for (;;) {
    CBTPtr cbt;
    {
      std::unique_lock<std::mutex> lock(linkQueueMutex);
      linkQueueCv.wait(lock, [this] { return linkWorkersStopping || !linkQueue.empty(); });
      if (linkWorkersStopping) return;
      cbt = std::move(linkQueue.front());
      linkQueue.pop_front();
    }
    serveLinkRequest(cbt);
  }
}

void ServerModule::serveLinkRequest(CBTPtr& cbt) {
  try {
    serve(cbt);
  } catch (const std::exception& e) {
    // As the module's own workers do: the asker learns of the failure, the worker goes on.
    log(log_level::kWarning, "request", cbt->getRequest().getAction(), "from",
        moduleTypeName(static_cast<int>(cbt->getRequest().getInitiator())),
        "failed:", skiffen::ReasonText(e));
    log(log_level::kDebug, "link request exception:", skiffen::OneLineText(e), cbt->toString());
    if (!cbt->isCompleted()) {
      cbt->setResponse(false);
      completeCBT(cbt);
    }
  }
}

void ServerModule::stopLinkWorkers() {
  {
    std::lock_guard<std::mutex> lock(linkQueueMutex);
    linkWorkersStopping = true;
    linkQueue.clear();
  }
  linkQueueCv.notify_all();
  for (std::thread& worker : linkWorkers) {
    if (!worker.joinable()) continue;
    if (worker.get_id() == std::this_thread::get_id()) {
      worker.detach();  // a link worker that ends up destroying the module cannot join itself
    } else {
      worker.join();
    }
  }
  linkWorkers.clear();
}

void ServerModule::cleanup() { stopLinkWorkers(); }

int ServerModule::workerThreadCount() {
  // 0 or less means one worker; a number beyond any use gives the default.
  const long count = serverconfig::integer(config::kNumWorkerThreads, 2, LONG_MIN, 64);
  return count <= 0 ? 1 : static_cast<int>(count);
}

void ServerModule::terminate() {
  stopping = true;
  { std::lock_guard<std::mutex> lock(stopMutex); }
  stopCv.notify_all();
  {
    std::lock_guard<std::mutex> lock(linkQueueMutex);
    linkWorkersStopping = true;
  }
  linkQueueCv.notify_all();
}

void ServerModule::processCBT(CBTPtr& cbt) {
  // linkWorkers is filled in initialize, before any worker runs, and emptied only after the
  // workers are joined.
  if (cbt->getOpType() != CBT::RESPONSE && isLinkRequest(cbt->getRequest().getAction()) &&
      !linkWorkers.empty()) {
    {
      std::lock_guard<std::mutex> lock(linkQueueMutex);
      if (!linkWorkersStopping) {
        linkQueue.push_back(cbt);
        cbt.reset();
      }
    }
    if (!cbt) {
      linkQueueCv.notify_one();
      return;
    }
  }
  serve(cbt);
}

void ServerModule::serve(CBTPtr& cbt) {
  bool loggedOut;
  {
    std::lock_guard<std::mutex> lock(mutex);
    loggedOut = token.empty();
  }
  if (cbt->getOpType() == CBT::RESPONSE) {
    freeCBT(cbt);
    return;
  }
  const int action = cbt->getRequest().getAction();
  switch (action) {
    case server_action::kLogin:
      login(cbt, false);
      return;
    case server_action::kGetMetadata:
      getMetadata(cbt);
      return;
    case server_action::kRenewToken:
      renewToken(cbt);
      return;
    case server_action::kGetClientVersion:
      getClientVersion(cbt);
      return;
    case server_action::kAck:
      cbt->setResponse(true);
      completeCBT(cbt);
      return;
    case server_action::kDownloadVersion:
      startTransfer(downloadThread, downloadStartMutex, cbt, &ServerModule::downloadVersion);
      return;
    default:
      break;
  }
  if (loggedOut) {
    log(log_level::kWarning, "request", cbt->getRequest().getAction(), "from",
        moduleTypeName(static_cast<int>(cbt->getRequest().getInitiator())),
        "refused: not logged in");
    log(log_level::kDebug, "processCBT request when not logged in", *cbt);
    cbt->setResponse("401", false);
    completeCBT(cbt);
    return;
  }
  switch (action) {
    case server_action::kLogout:
      logout(cbt);
      break;
    case server_action::kRegisterPush:
      registerPush(cbt);
      break;
    case server_action::kGetTopology:
      getTopology(cbt);
      break;
    case server_action::kSendPush:
      sendPush(cbt, true);
      break;
    case server_action::kSendPnsThisIsMe:
      sendPnsThisIsMe(cbt);
      break;
    case server_action::kGetFqdn:
      getFqdn(cbt);
      break;
    case server_action::kSetFqdn:
      setFqdn(cbt);
      break;
    case server_action::kPeerDiscovery:
      peerDiscovery(cbt);
      break;
    case server_action::kSendLinkConnection:
      sendLinkConnection(cbt, "linkconnection");
      break;
    case server_action::kSendLinkDisconnected:
      sendLinkConnection(cbt, "linkdisconnected");
      break;
    case server_action::kSendLinkData:
      sendLinkData(cbt);
      break;
    case server_action::kSendClientError:
      sendClientError(cbt);
      break;
    case server_action::kUploadFile:
      startTransfer(uploadThread, uploadStartMutex, cbt, &ServerModule::uploadFile);
      break;
    case server_action::kSendLinkPerfData:
      sendLinkPerfData(cbt);
      break;
    case server_action::kGetTurnRoutes:
      getTurnRoutes(cbt);
      break;
    case server_action::kSendTurnRoutesRes:
      sendTurnRoutesRes(cbt);
      break;
    case server_action::kRequestFileUpload:
      requestFileUpload(cbt);
      break;
    case server_action::kRequestAvailableDevices:
      requestAvailableDevices(cbt);
      break;
    case server_action::kRequestRelayLocation:
      requestRelayLocation(cbt);
      break;
    case server_action::kGetDnsConfiguration:
      getDnsConfiguration(cbt);
      break;
    case server_action::kSendIamAlive:
      sendIamAlive(cbt);
      break;
    case server_action::kGetHostnameConfiguration:
      getHostnameConfiguration(cbt);
      break;
    case server_action::kGetExternalIp:
      getExternalIp(cbt);
      break;
    case server_action::kActionStats:
      replyActionStats(cbt);
      break;
    case server_action::kGetProxyConfiguration:
      getProxyConfiguration(cbt);
      break;
    default:
      unsupportedAction(cbt);
      break;
  }
}

void ServerModule::startTransfer(std::thread& thread, std::mutex& startMutex, const CBTPtr& cbt,
                                 void (ServerModule::*operation)(const CBTPtr&)) {
  // One transfer of a kind at a time: this worker waits for the previous one to end. The
  // start mutex keeps a second worker off the same thread object meanwhile.
  std::lock_guard<std::mutex> lock(startMutex);
  if (thread.joinable()) thread.join();
  thread = std::thread([this, cbt, operation] {
    nameThisThread("transfer");
    try {
      (this->*operation)(cbt);
    } catch (const std::exception& e) {
      // A transfer thread must not end the process; the asker gets a failed answer.
      log(log_level::kError, "a file transfer with the controller failed:", skiffen::ReasonText(e));
      log(log_level::kDebug, "transfer failed:", e.what(), *cbt);
      if (!cbt->isCompleted()) {
        cbt->setResponse(std::string(e.what()), false);
        completeCBT(cbt);
      }
    }
  });
}

void ServerModule::handle401(const CBTPtr& cbt, const HttpResponse& response, bool park) {
  log(log_level::kDebug, "handle401", cbt->getRequest().getAction(), unauthorizedNotified ? 1 : 0,
      headless ? 1 : 0);
  if (park && maxStoredPendingCBT > 0) {
    // The list is capped: the oldest parked request makes room and is answered now.
    while (parkedTags.size() >= static_cast<std::size_t>(maxStoredPendingCBT)) {
      const std::uint64_t oldest = parkedTags.front();
      parkedTags.erase(parkedTags.begin());
      if (CBTPtr dropped = getHandle()->findPendingCBT(oldest)) {
        log(log_level::kDebug, "handle401 - not stored", "dropped oldest parked request", *dropped);
        dropped->setResponse("401", false);
        completeCBT(dropped);
      }
    }
    parkedTags.push_back(cbt->getTag());
    getHandle()->addPendingCBT(cbt->getTag(), cbt);
  } else {
    log(log_level::kDebug, "handle401 - not stored", park ? 1 : 0, parkedTags.size());
    cbt->setResponse("401", false);
    completeCBT(cbt);
  }

  const auto xError = response.header.find("X-Error");
  if (headless) {
    if (!unauthorizedNotified) {
      unauthorizedNotified = true;
      Json::Value params;
      params["error"] = "headless-401";
      sendCBT(ModuleType::Core, core_action::kLoginError, params);
    }
  } else if (xError == response.header.end()) {
    if (!unauthorizedNotified) {
      unauthorizedNotified = true;
      sendCBT(ModuleType::Core, core_action::kLoginTokenExpired, Json::Value());
    }
  } else {
    log(log_level::kError, "handle401 X-Error:", xError->second);
    Json::Value params;
    params["error"] = xError->second;
    sendCBT(ModuleType::Core, core_action::kLoginError, params);
  }
}

void ServerModule::handle410(const CBTPtr& cbt) {
  log(log_level::kDebug, "handle410", cbt->getRequest().getAction());
  Json::Value params;
  params["error"] = "logout";
  sendCBT(ModuleType::Core, core_action::kLoginError, params);
}

void ServerModule::takeTokenFromResponse(const HttpResponse& response) {
  const auto found = response.header.find("Authorization");
  if (found == response.header.end()) return;
  const std::string value = CoreUtils::trim(found->second);
  if (!value.empty()) token = value;
}

void ServerModule::reportHttpError(const CBTPtr& cbt, const HttpResponse& response,
                                   const std::string& name) {
  if (response.error.code != HttpError::kOk) {
    // The numbers are for a developer; the administrator gets one line that says which server
    // was not reached and why. A transfer cut by the module's stop is part of an orderly stop,
    // not a fault.
    log(log_level::kDebug, name + " HTTP error:", response.statusCode, response.error.code,
        response.error.message, response.elapsed / 1000);
    const std::string configured = TextUtils::urlOrigin(serverconfig::text(config::kServerAddress));
    const std::string origin =
        response.url.empty() ? configured : TextUtils::urlOrigin(response.url);
    // Said as a warning once per cause and kind of request until the server answers that kind
    // again; the retries of the same outage (a login tried again while the network comes up)
    // at info, once a minute with a count. By the kind of failure: the transport's text
    // carries times that differ at each try.
    const std::string cause = std::to_string(response.error.code);
    const std::string line =
        fmt::format("{}{} not reached ({}): {}", origin == configured ? "Controller " : "", origin,
                    name, failureInWords(response));
    if (firstUnreached(origin, name, cause) && !stopping) {
      log(log_level::kWarning, line);
    } else if (stopping) {
      log(log_level::kInfo, line);
    } else if (const auto held = unreachedLines.pass(origin + " " + name + " " + cause)) {
      log(log_level::kInfo,
          *held == 0 ? line : fmt::format("{} ({} more times since the last line)", line, *held));
    } else {
      log(log_level::kDebug, line);
    }
  }
  cbt->setResponse(std::to_string(response.statusCode), false);
}

void ServerModule::notifyNetworkError(const HttpResponse& response) {
  Json::Value params;
  params["Type"] = "NETWORK";
  params["SubType"] = response.error.isTls() ? "SSL_ERROR" : "NETWORK_ERROR";
  sendCBT(ModuleType::UI, ui_action::kNotification, params);
}

void ServerModule::replayParkedLocked() {
  for (std::uint64_t tag : parkedTags) {
    if (CBTPtr parked = getHandle()->findPendingCBT(tag)) getHandle()->submitCBT(parked);
  }
  parkedTags.clear();
}

void ServerModule::refuseParkedLocked() {
  for (std::uint64_t tag : parkedTags) {
    if (CBTPtr parked = getHandle()->findPendingCBT(tag)) {
      parked->setResponse("401", false);
      finishRequest(parked, "complete suspended", 0);
    }
  }
  parkedTags.clear();
}

}  // namespace core
