#include "api/ui_module.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/crypto.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "api/api_answers.h"
#include "api/ui_credentials.h"
#include "runtime/cfx_handle.h"
#include "runtime/configuration.h"
#include "runtime/core_utils.h"
#include "runtime/default_configuration.h"
#include "runtime/system_utils.h"

namespace core {

namespace {

constexpr const char* kLoopback = "127.0.0.1";
constexpr const char* kAuthHeader = "Auth-Key";
constexpr const char* kContentType = "application/json";
constexpr std::size_t kLogBufferSize = 2000;

const char* terminationName(MHD_RequestTerminationCode code) {
  switch (code) {
    case MHD_REQUEST_TERMINATED_WITH_ERROR:
      return "Error";
    case MHD_REQUEST_TERMINATED_TIMEOUT_REACHED:
      return "Timeout";
    case MHD_REQUEST_TERMINATED_DAEMON_SHUTDOWN:
      return "Shutdown";
    case MHD_REQUEST_TERMINATED_READ_ERROR:
      return "Read Error";
    case MHD_REQUEST_TERMINATED_CLIENT_ABORT:
      return "Abort";
    default:
      return "Unknown";
  }
}

int intSetting(const Json::Value& section, const char* key, int fallback) {
  const Json::Value& value = section[key];
  return value.isIntegral() ? value.asInt() : fallback;
}

}  // namespace

// What the daemon keeps for one request between the calls of the access handler.
struct UiModule::RequestState {
  bool authorised = false;
  bool dispatched = false;  // suspended, waiting for its answer
  bool tooLarge = false;    // the body passed the limit; it is read and dropped
  std::string body;
};

UiModule::UiModule(CfxHandle* handle) : ControllerModule(handle, ModuleType::UI) {}

UiModule::~UiModule() {
  {
    std::lock_guard<std::mutex> notifications(notificationsMutex_);
    for (const Waiter& waiter : notificationWaiters_) MHD_resume_connection(waiter.connection);
    notificationWaiters_.clear();
  }
  {
    std::lock_guard<std::mutex> connections(connectionsMutex_);
    for (const auto& entry : pendingConnections_) MHD_resume_connection(entry.second);
    pendingConnections_.clear();
  }
  if (daemon_ != nullptr) MHD_stop_daemon(daemon_);
  daemon_ = nullptr;
  std::lock_guard<std::mutex> connections(connectionsMutex_);
  readyResponses_.clear();
}

void UiModule::initialize() {
  MHD_set_panic_func(&UiModule::panicCallback, this);
  refreshSettings();
  const Json::Value ui = Configuration::getInstance().get()[config::kUI];
  const int port = intSetting(ui, "Port", 5802);
  try {
    startDaemon(port);
  } catch (const std::exception& e) {
    log(4, "Failed to start MHD daemon", e.what());
  }
  getHandle()->subscribe(ModuleType::LinkManager, kLinkEventAction);
  log(1, "Module Loaded");
}

UiModule::Settings UiModule::settings() const {
  std::lock_guard<std::mutex> lock(settingsMutex_);
  return settings_;
}

void UiModule::refreshSettings() {
  const Json::Value configuration = Configuration::getInstance().get();
  const Json::Value& ui = configuration[config::kUI];
  Settings fresh;
  fresh.authKey = UiCredentials::effectiveAuthKey(configuration);
  fresh.timeoutSeconds = intSetting(ui, "TimeoutSeconds", fresh.timeoutSeconds);
  fresh.loginRateLimit = intSetting(ui["RateLimit"], "Login", fresh.loginRateLimit);
  fresh.devicesRateLimit = intSetting(ui["RateLimit"], "Devices", fresh.devicesRateLimit);
  const int maxBody = intSetting(ui, "MaxBodyBytes", static_cast<int>(fresh.maxBodyBytes));
  if (maxBody > 0) fresh.maxBodyBytes = static_cast<std::size_t>(maxBody);
  fresh.desktopProcessName = ui["DesktopProcessName"].asString();
  std::lock_guard<std::mutex> lock(settingsMutex_);
  settings_ = std::move(fresh);
}

void UiModule::startDaemon(int port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  inet_pton(AF_INET, kLoopback, &address.sin_addr);
  unsigned int flags = MHD_USE_INTERNAL_POLLING_THREAD | MHD_ALLOW_SUSPEND_RESUME;
  if (MHD_is_feature_supported(MHD_FEATURE_POLL) == MHD_YES) flags |= MHD_USE_POLL;
  if (MHD_is_feature_supported(MHD_FEATURE_TLS) == MHD_YES) {
    const UiCredentials::TlsIdentity identity = UiCredentials::loadOrCreateTlsIdentity();
    flags |= MHD_USE_ERROR_LOG | MHD_USE_TLS;
    daemon_ = MHD_start_daemon(
        flags, static_cast<std::uint16_t>(port), &UiModule::acceptPolicy, this,
        &UiModule::accessHandler, this, MHD_OPTION_EXTERNAL_LOGGER, &UiModule::logCallback, this,
        MHD_OPTION_HTTPS_MEM_KEY, identity.privateKeyPem.c_str(), MHD_OPTION_HTTPS_MEM_CERT,
        identity.certificatePem.c_str(), MHD_OPTION_CONNECTION_TIMEOUT, 0u,
        MHD_OPTION_NOTIFY_COMPLETED, &UiModule::requestCompletedCallback, this,
        MHD_OPTION_SOCK_ADDR, reinterpret_cast<const sockaddr*>(&address), MHD_OPTION_END);
  } else {
    // Plain HTTP only where the library has no TLS; the completion notice still frees the
    // per-request state.
    daemon_ = MHD_start_daemon(flags, static_cast<std::uint16_t>(port), &UiModule::acceptPolicy,
                               this, &UiModule::accessHandler, this, MHD_OPTION_CONNECTION_TIMEOUT,
                               0u, MHD_OPTION_NOTIFY_COMPLETED, &UiModule::requestCompletedCallback,
                               this, MHD_OPTION_SOCK_ADDR,
                               reinterpret_cast<const sockaddr*>(&address), MHD_OPTION_END);
  }
  if (daemon_ == nullptr) {
    throw std::runtime_error(std::string("cannot listen on ") + kLoopback + ":" +
                             std::to_string(port) + ": " + std::strerror(errno));
  }
}

MHD_Result UiModule::acceptPolicy(void* cls, const sockaddr* address, socklen_t length) {
  auto* self = static_cast<UiModule*>(cls);
  char text[INET_ADDRSTRLEN] = {0};
  if (address != nullptr && length == sizeof(sockaddr_in) && address->sa_family == AF_INET) {
    const auto* ipv4 = reinterpret_cast<const sockaddr_in*>(address);
    inet_ntop(AF_INET, &ipv4->sin_addr, text, sizeof(text));
    if (std::strcmp(text, kLoopback) == 0) return MHD_YES;
  }
  self->log(3, "acceptPolicy: request from invalid IP:", text);
  return MHD_NO;
}

MHD_Result UiModule::accessHandler(void* cls, MHD_Connection* connection, const char* url,
                                   const char* method, const char* /*version*/,
                                   const char* uploadData, size_t* uploadDataSize, void** slot) {
  auto* self = static_cast<UiModule*>(cls);
  const std::string path = url ? url : "";
  const std::string verb = method ? method : "";
  if (*slot == nullptr) {
    auto state = std::make_unique<RequestState>();
    RequestState& ref = *state;
    *slot = state.release();  // freed by requestCompletedCallback
    return self->firstCall(connection, ref);
  }
  RequestState& state = *static_cast<RequestState*>(*slot);
  if (state.dispatched) return self->answerReady(connection, path, verb);
  if (*uploadDataSize != 0) {
    if (!state.tooLarge && state.body.size() + *uploadDataSize <= self->settings().maxBodyBytes) {
      state.body.append(uploadData, *uploadDataSize);
    } else {
      state.tooLarge = true;
      state.body.clear();
    }
    *uploadDataSize = 0;
    return MHD_YES;
  }
  // The whole body is in.
  if (state.tooLarge) return self->answerEmpty(connection, MHD_HTTP_CONTENT_TOO_LARGE);
  // Only a POST request carries a body to its route.
  const std::string body = verb == MHD_HTTP_METHOD_POST ? std::move(state.body) : std::string();
  state.body.clear();
  self->currentRequest_ = &state;
  self->handleConnection(connection, path, verb, body);
  self->currentRequest_ = nullptr;
  return MHD_YES;
}

MHD_Result UiModule::firstCall(MHD_Connection* connection, RequestState& state) {
  // The key is checked before any body is read.
  if (!authorised(connection)) return answerEmpty(connection, MHD_HTTP_UNAUTHORIZED);
  state.authorised = true;
  const char* length =
      MHD_lookup_connection_value(connection, MHD_HEADER_KIND, MHD_HTTP_HEADER_CONTENT_LENGTH);
  if (length != nullptr) {
    char* end = nullptr;
    const unsigned long long declared = std::strtoull(length, &end, 10);
    if (end == length || declared > settings().maxBodyBytes) {
      return answerEmpty(connection, MHD_HTTP_CONTENT_TOO_LARGE);
    }
  }
  // The request is handled at the next call, once any body is in: a response queued now would
  // make the daemon close the connection instead of keeping it for the next request.
  return MHD_YES;
}

bool UiModule::authorised(MHD_Connection* connection) const {
  const char* given = MHD_lookup_connection_value(connection, MHD_HEADER_KIND, kAuthHeader);
  if (given == nullptr) return false;
  const std::string expected = settings().authKey;
  const std::size_t length = std::strlen(given);
  return !expected.empty() && length == expected.size() &&
         CRYPTO_memcmp(given, expected.data(), length) == 0;
}

MHD_Result UiModule::answerReady(MHD_Connection* connection, const std::string& url,
                                 const std::string& method) {
  std::lock_guard<std::mutex> lock(connectionsMutex_);
  const auto it = readyResponses_.find(connection);
  if (it == readyResponses_.end()) {
    // Resumed without an answer: the module is going away. Close the connection.
    return MHD_NO;
  }
  log(1, "handleConnection for response", method, url, it->second.code);
  const MHD_Result queued =
      MHD_queue_response(connection, it->second.code, it->second.response.get());
  if (queued != MHD_YES) log(1, "handleConnection MHD_queue_response error");
  readyResponses_.erase(it);
  return queued;
}

bool UiModule::handleConnection(MHD_Connection* connection, const std::string& url,
                                const std::string& method, const std::string& body) {
  log(1, "handleConnection", method, url);
  bool routed = false;
  if (method == MHD_HTTP_METHOD_GET) {
    routed = routeGet(connection, url);
  } else if (method == MHD_HTTP_METHOD_DELETE) {
    if (url == "/link") {
      handleDeleteLink(connection, queryOf(connection));
      routed = true;
    }
  } else if (url == "/auto_login") {
    handleAutoLogin(connection, body);
    routed = true;
  }
  if (!routed) answerEmpty(connection, MHD_HTTP_NOT_IMPLEMENTED);
  return true;
}

void UiModule::forwardToModule(MHD_Connection* connection, int module, int action,
                               const Json::Value& params) {
  CBTPtr cbt = createCBT(ModuleType::UI, module, action, params);
  // Registered before the dispatch, so that an answer never comes before its connection.
  registerPendingConnection(cbt->getTag(), connection);
  dispatchCBT(cbt);
}

void UiModule::registerPendingConnection(std::uint64_t tag, MHD_Connection* connection) {
  markDispatched();
  std::lock_guard<std::mutex> lock(connectionsMutex_);
  MHD_suspend_connection(connection);
  pendingConnections_[tag] = connection;
}

void UiModule::markDispatched() {
  if (currentRequest_ != nullptr) currentRequest_->dispatched = true;
}

void UiModule::sendConnectionResponse(std::uint64_t tag, int action, bool status,
                                      unsigned int success, unsigned int failure,
                                      const std::string& body) {
  std::lock_guard<std::mutex> lock(connectionsMutex_);
  const auto it = pendingConnections_.find(tag);
  if (it == pendingConnections_.end()) {
    log(2, "sendConnectionResponse connection not found - ", tag, "action", action);
    return;
  }
  MHD_Connection* connection = it->second;
  pendingConnections_.erase(it);
  storeReadyLocked(connection, makeResponse(body, true), status ? success : failure);
}

void UiModule::storeReadyLocked(MHD_Connection* connection, ResponsePtr response,
                                unsigned int code) {
  readyResponses_.emplace(connection, ReadyResponse{std::move(response), code});
  MHD_resume_connection(connection);
}

UiModule::ResponsePtr UiModule::makeResponse(const std::string& body, bool json) {
  ResponsePtr response(MHD_create_response_from_buffer(body.size(), const_cast<char*>(body.data()),
                                                       MHD_RESPMEM_MUST_COPY));
  if (response && !body.empty() && json) {
    MHD_add_response_header(response.get(), MHD_HTTP_HEADER_CONTENT_TYPE, kContentType);
  }
  return response;
}

MHD_Result UiModule::answerEmpty(MHD_Connection* connection, unsigned int code) {
  return answerBody(connection, code, "", false);
}

MHD_Result UiModule::answerBody(MHD_Connection* connection, unsigned int code,
                                const std::string& body, bool json) {
  const ResponsePtr response = makeResponse(body, json);
  if (!response) return MHD_NO;
  return MHD_queue_response(connection, code, response.get());
}

UiModule::Query UiModule::queryOf(MHD_Connection* connection) {
  Query query;
  MHD_get_connection_values(
      connection, MHD_GET_ARGUMENT_KIND,
      [](void* cls, MHD_ValueKind, const char* key, const char* value) -> MHD_Result {
        if (key != nullptr) (*static_cast<Query*>(cls))[key] = value ? value : "";
        return MHD_YES;
      },
      &query);
  return query;
}

void UiModule::requestCompletedCallback(void* cls, MHD_Connection* connection, void** slot,
                                        MHD_RequestTerminationCode code) {
  auto* self = static_cast<UiModule*>(cls);
  delete static_cast<RequestState*>(*slot);
  *slot = nullptr;
  if (code == MHD_REQUEST_TERMINATED_COMPLETED_OK) return;
  self->log(1, "requestCompletedCallback", terminationName(code));
  std::lock_guard<std::mutex> lock(self->connectionsMutex_);
  self->readyResponses_.erase(connection);
}

void UiModule::logCallback(void* cls, const char* format, va_list args) {
  auto* self = static_cast<UiModule*>(cls);
  char buffer[kLogBufferSize];
  std::vsnprintf(buffer, sizeof(buffer), format, args);
  self->log(4, "logCallback", ApiAnswers::redactQueries(buffer));
}

void UiModule::panicCallback(void* cls, const char* file, unsigned int line, const char* reason) {
  auto* self = static_cast<UiModule*>(cls);
  self->log(4, "panicCallback", file ? file : "", line, reason ? reason : "");
}

void UiModule::timerMethod() {
  refreshSettings();
  std::lock_guard<std::mutex> lock(notificationsMutex_);
  cleanupNotifications();
}

bool UiModule::isUiRunning() {
  const std::string name = settings().desktopProcessName;
  return !name.empty() && SystemUtils::isProcessRunning(name);
}

void UiModule::processCBT(CBTPtr& cbt) {
  if (cbt->getOpType() == CBT::RESPONSE) {
    handleAnswer(cbt);
    return;
  }
  switch (cbt->getRequest().getAction()) {
    case kLinkEventAction:
      handleLinkUpdate(cbt);
      return;
    case kNotificationAction:
      handleNotificationResponse(cbt);
      completeCBT(cbt);
      return;
    case kHeadlessAction:
      handleHeadless(cbt);
      return;
    case kVersionAvailableAction:
      handleVersionAvailable(cbt);
      return;
    case kCbtTimesAction:
      requestCbtTimes(cbt);
      return;
    default:
      unsupportedAction(cbt);
      return;
  }
}

void UiModule::handleAnswer(CBTPtr& cbt) {
  const int action = cbt->getRequest().getAction();
  const ApiAnswers::Kind kind = ApiAnswers::kindOf(action);
  if (kind == ApiAnswers::Kind::Statistics && cbt->getParent()) {
    collectCbtTimes(cbt);
    return;
  }
  const CBT::Response* response = cbt->getResponse();
  const bool status = response != nullptr && response->getStatus();
  Json::Value data = response != nullptr ? response->getData() : Json::Value();
  if (ApiAnswers::carriesLinks(action)) data = ApiAnswers::maskSecrets(data, true);
  const CBT::Response shown(status, ModuleType::None, ModuleType::None, data);
  const std::uint64_t tag = cbt->getTag();
  switch (kind) {
    case ApiAnswers::Kind::TextStatus: {
      const std::string text = shown.getDataString();
      sendConnectionResponse(tag, action, status, MHD_HTTP_OK, ApiAnswers::statusFromText(text),
                             status ? text : "");
      break;
    }
    case ApiAnswers::Kind::Text:
      if (action == 721 && status) {
        std::lock_guard<std::mutex> lock(cacheMutex_);
        devicesCache_ = shown.getDataString();
      }
      sendConnectionResponse(tag, action, status, MHD_HTTP_OK, MHD_HTTP_INTERNAL_SERVER_ERROR,
                             shown.getDataString());
      break;
    case ApiAnswers::Kind::Styled:
      sendConnectionResponse(tag, action, status, MHD_HTTP_OK, MHD_HTTP_INTERNAL_SERVER_ERROR,
                             CoreUtils::styledJson(data));
      break;
    case ApiAnswers::Kind::NoContent:
      // A 204 answer carries no body.
      sendConnectionResponse(tag, action, status, MHD_HTTP_NO_CONTENT,
                             MHD_HTTP_INTERNAL_SERVER_ERROR, "");
      break;
    case ApiAnswers::Kind::Statistics:
    case ApiAnswers::Kind::Dropped:
      break;
  }
  freeCBT(cbt);
}

}  // namespace core
