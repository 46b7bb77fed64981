#include "controller/server_module.h"

#include <algorithm>
#include <system_error>

#include "controller/server_config.h"
#include "runtime/cfx_handle.h"
#include "runtime/cfx_subscription.h"
#include "runtime/core_utils.h"
#include "runtime/shared_preferences.h"

namespace core {

namespace {

constexpr int kCoreTokenExpiredAction = 715;
constexpr int kCoreLogoutAction = 724;
constexpr int kUiNotificationAction = 600;
constexpr int kIdentityResetAction = 218;
constexpr const char* kOfflineEventsFile = "noNetworkEvents.json";

}  // namespace

ServerModule::ServerModule(CfxHandle* handle) : ControllerModule(handle, ModuleType::Server) {
  const Json::Value version = Configuration::getInstance().get()["Core"]["Version"];
  clientVersion = version.isString() ? version.asString() : std::string();
  userAgent = "orvane-client [" + CoreUtils::getOsType() + "] (" + clientVersion + ")";
}

ServerModule::~ServerModule() {
  stopping = true;
  stopCv.notify_all();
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
  const Json::Value settings = serverconfig::section();
  retryCount = settings["RetryCount"].asInt();
  retrySleepInterval = settings["RetrySleepInterval"].asInt();
  retryMaxSleep = static_cast<double>(settings["RetryMaxSleep"].asInt());
  maxStoredPendingCBT = settings["MaxStoredPendingCBT"].asInt();
  if (settings["MaxOfflineEvents"].isIntegral() && settings["MaxOfflineEvents"].asInt() > 0) {
    maxOfflineEvents = settings["MaxOfflineEvents"].asUInt();
  }
  for (const Json::Value& code : settings["RetryStatusCodes"])
    retryStatusCodes.insert(code.asInt());

  identityPublisher = getHandle()->createSubscription(kIdentityResetAction);

  // Read through the state-file reader, which looks in the data folder where the store is
  // written; a missing or damaged file leaves the store empty.
  Json::Value stored;
  if (CoreUtils::jsonFromDisk(kOfflineEventsFile, stored) && stored.isArray()) {
    std::lock_guard<std::mutex> lock(mutex);
    offlineEvents = stored;
  }
  log(1, "Module Loaded");
}

int ServerModule::workerThreadCount() {
  const Json::Value value = serverconfig::section()["NumWorkerThreads"];
  const int count = value.isIntegral() ? value.asInt() : 2;
  return count <= 0 ? 1 : count;
}

void ServerModule::terminate() {
  stopping = true;
  { std::lock_guard<std::mutex> lock(stopMutex); }
  stopCv.notify_all();
}

void ServerModule::processCBT(CBTPtr& cbt) {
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
    case 200:
      login(cbt, false);
      return;
    case 210:
      getMetadata(cbt);
      return;
    case 222:
      renewToken(cbt);
      return;
    case 231:
      getClientVersion(cbt);
      return;
    case 230:
      cbt->setResponse(true);
      completeCBT(cbt);
      return;
    case 232:
      startTransfer(downloadThread, downloadStartMutex, cbt, &ServerModule::downloadVersion);
      return;
    default:
      break;
  }
  if (loggedOut) {
    log(3, "processCBT request when not logged in", cbt->toString());
    cbt->setResponse("401", false);
    completeCBT(cbt);
    return;
  }
  switch (action) {
    case 201:
      logout(cbt);
      break;
    case 202:
      registerPush(cbt);
      break;
    case 203:
      getTopology(cbt);
      break;
    case 204:
      sendPush(cbt, true);
      break;
    case 205:
      sendPnsThisIsMe(cbt);
      break;
    case 206:
      getFqdn(cbt);
      break;
    case 207:
      setFqdn(cbt);
      break;
    case 208:
      peerDiscovery(cbt);
      break;
    case 211:
      sendLinkConnection(cbt, "linkconnection");
      break;
    case 212:
      sendLinkConnection(cbt, "linkdisconnected");
      break;
    case 213:
      sendLinkData(cbt);
      break;
    case 214:
      sendClientError(cbt);
      break;
    case 217:
      startTransfer(uploadThread, uploadStartMutex, cbt, &ServerModule::uploadFile);
      break;
    case 219:
      sendLinkPerfData(cbt);
      break;
    case 220:
      getTurnRoutes(cbt);
      break;
    case 221:
      sendTurnRoutesRes(cbt);
      break;
    case 223:
      requestFileUpload(cbt);
      break;
    case 224:
      requestAvailableDevices(cbt);
      break;
    case 225:
      requestRelayLocation(cbt);
      break;
    case 226:
      getDnsConfiguration(cbt);
      break;
    case 227:
      sendIamAlive(cbt);
      break;
    case 228:
      getHostnameConfiguration(cbt);
      break;
    case 229:
      getExternalIp(cbt);
      break;
    case 233:
      replyActionStats(cbt);
      break;
    case 234:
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
    try {
      (this->*operation)(cbt);
    } catch (const std::exception& e) {
      // A transfer thread must not end the process; the asker gets a failed answer.
      log(4, "transfer failed:", e.what(), cbt->toString());
      if (!cbt->isCompleted()) {
        cbt->setResponse(std::string(e.what()), false);
        completeCBT(cbt);
      }
    }
  });
}

void ServerModule::handle401(const CBTPtr& cbt, const HttpResponse& response, bool park) {
  log(1, "handle401", cbt->getRequest().getAction(), unauthorizedNotified ? 1 : 0,
      headless ? 1 : 0);
  if (park && maxStoredPendingCBT > 0) {
    // The list is capped: the oldest parked request makes room and is answered now.
    while (parkedTags.size() >= static_cast<std::size_t>(maxStoredPendingCBT)) {
      const std::uint64_t oldest = parkedTags.front();
      parkedTags.erase(parkedTags.begin());
      if (CBTPtr dropped = getHandle()->findPendingCBT(oldest)) {
        log(1, "handle401 - not stored", "dropped oldest parked request", dropped->toString());
        dropped->setResponse("401", false);
        completeCBT(dropped);
      }
    }
    parkedTags.push_back(cbt->getTag());
    getHandle()->addPendingCBT(cbt->getTag(), cbt);
  } else {
    log(1, "handle401 - not stored", park ? 1 : 0, parkedTags.size());
    cbt->setResponse("401", false);
    completeCBT(cbt);
  }

  const auto xError = response.header.find("X-Error");
  if (headless) {
    if (!unauthorizedNotified) {
      unauthorizedNotified = true;
      Json::Value params;
      params["error"] = "headless-401";
      sendCBT(ModuleType::Core, kCoreLogoutAction, params);
    }
  } else if (xError == response.header.end()) {
    if (!unauthorizedNotified) {
      unauthorizedNotified = true;
      sendCBT(ModuleType::Core, kCoreTokenExpiredAction, Json::Value());
    }
  } else {
    log(4, "handle401 X-Error:", xError->second);
    Json::Value params;
    params["error"] = xError->second;
    sendCBT(ModuleType::Core, kCoreLogoutAction, params);
  }
}

void ServerModule::handle410(const CBTPtr& cbt) {
  log(1, "handle410", cbt->getRequest().getAction());
  Json::Value params;
  params["error"] = "logout";
  sendCBT(ModuleType::Core, kCoreLogoutAction, params);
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
    // A transfer cut by the module's stop is part of an orderly stop, not a fault.
    log(stopping ? 2 : 3, name + " HTTP error:", response.statusCode, response.error.code,
        response.error.message, response.elapsed / 1000);
  }
  cbt->setResponse(std::to_string(response.statusCode), false);
}

void ServerModule::notifyNetworkError(const HttpResponse& response) {
  Json::Value params;
  params["Type"] = "NETWORK";
  params["SubType"] = response.error.isTls() ? "SSL_ERROR" : "NETWORK_ERROR";
  sendCBT(ModuleType::UI, kUiNotificationAction, params);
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
