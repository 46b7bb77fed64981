#include "api/ui_module.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/crypto.h>
#include <spdlog/spdlog.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "api/api_answers.h"
#include "api/loopback_sockets.h"
#include "api/ui_credentials.h"
#include "runtime/actions/core_actions.h"
#include "runtime/actions/link_manager_actions.h"
#include "runtime/actions/ui_actions.h"
#include "runtime/cfx_handle.h"
#include "runtime/configuration.h"
#include "runtime/core_utils.h"
#include "runtime/default_configuration.h"
#include "runtime/status_log.h"
#include "runtime/sys_exception.h"
#include "runtime/system_utils.h"

namespace core {

namespace {

constexpr const char* kLoopback = "127.0.0.1";
constexpr const char* kAuthHeader = "Auth-Key";
constexpr const char* kPublicFolderVariable = "ORVANE_PUBLIC_DIR";
constexpr const char* kContentType = "application/json";
constexpr std::size_t kLogBufferSize = 2000;
// A body over the limit is read and dropped up to this many times the limit before the 413.
constexpr std::size_t kDrainFactor = 16;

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

// A setting of the "UI" section (or of `where` within it) read with its type and range.
int intSetting(const Json::Value& section, const char* key, int fallback,
               int min = std::numeric_limits<int>::min(), const char* where = config::kUI) {
  return static_cast<int>(Configuration::integerIn(section, where, key, fallback, min,
                                                   std::numeric_limits<int>::max()));
}

int positiveSetting(const Json::Value& section, const char* key, int fallback) {
  return intSetting(section, key, fallback, 1);
}

// Closes the descriptor at the end of the scope.
class ScopedFd {
 public:
  explicit ScopedFd(int fd) : fd_(fd) {}
  ~ScopedFd() {
    if (fd_ >= 0) ::close(fd_);
  }
  ScopedFd(const ScopedFd&) = delete;
  ScopedFd& operator=(const ScopedFd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

// "" when address:port can be bound now, else why not — for a taken port, by whom where the
// kernel tells. The daemon binds the same way (SO_REUSEADDR, no SO_REUSEPORT), so a port
// another user holds is never shared with it.
std::string bindProblem(const sockaddr_in& address, int port) {
  const std::string where = std::string(kLoopback) + ":" + std::to_string(port);
  const ScopedFd probe(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (probe.get() < 0) return "cannot make a socket: " + std::string(std::strerror(errno));
  const int on = 1;
  ::setsockopt(probe.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
  if (::bind(probe.get(), reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0) {
    return "";
  }
  const int error = errno;
  if (error != EADDRINUSE) return "cannot listen on " + where + ": " + std::strerror(error);
  const std::string holder = LoopbackSockets::describeListener(static_cast<std::uint16_t>(port));
  return "port " + std::to_string(port) + " is taken" + (holder.empty() ? "" : " by " + holder) +
         " (cannot listen on " + where + ": " + std::strerror(error) + ")";
}

}  // namespace

// What the daemon keeps for one request between the calls of the access handler.
struct UiModule::RequestState {
  bool authorised = false;
  bool dispatched = false;  // suspended, waiting for its answer
  bool tooLarge = false;    // the body passed the limit; it is read and dropped
  std::size_t dropped = 0;  // bytes of a body too large that were read and dropped
  std::string body;
};

UiModule::UiModule(CfxHandle* handle) : ControllerModule(handle, ModuleType::UI) {}

UiModule::~UiModule() {
  if (configurationListener_ != 0) {
    Configuration::getInstance().removeChangeListener(configurationListener_);
  }
  // From here on no connection is suspended any more (the daemon may not stop while one is).
  {
    std::lock_guard<std::mutex> notifications(notificationsMutex_);
    std::lock_guard<std::mutex> connections(connectionsMutex_);
    stopping_ = true;
    for (const Waiter& waiter : notificationWaiters_) MHD_resume_connection(waiter.connection);
    notificationWaiters_.clear();
    for (const auto& entry : pendingConnections_) MHD_resume_connection(entry.second);
    pendingConnections_.clear();
  }
  {
    std::lock_guard<std::mutex> lock(daemonMutex_);
    if (daemon_ != nullptr) MHD_stop_daemon(daemon_);
    daemon_ = nullptr;
    nextStart_ = SteadyTime::max();  // no later attempt
    // The state line would tell of a service that is gone.
    if (!daemonSettings_.publicFolder.empty()) {
      ::unlink((daemonSettings_.publicFolder + "/" + UiCredentials::kApiStateFile).c_str());
    }
  }
  std::lock_guard<std::mutex> connections(connectionsMutex_);
  readyResponses_.clear();
}

void UiModule::initialize() {
  MHD_set_panic_func(&UiModule::panicCallback, this);
  refreshSettingsIfChanged();
  // A new configuration (the controller's, after a login) counts at once, also for the key
  // file that orvane-cli reads: the timer method refreshes the settings.
  CfxHandle* handle = getHandle();
  configurationListener_ = Configuration::getInstance().addChangeListener(
      [handle] { handle->wakeTimerAt(std::chrono::steady_clock::now()); });
  const std::shared_ptr<const Json::Value> configuration = Configuration::getInstance().snapshot();
  const Json::Value& ui = Configuration::sectionIn(*configuration, config::kUI);
  {
    std::lock_guard<std::mutex> lock(daemonMutex_);
    daemonSettings_.port = static_cast<int>(
        Configuration::integerIn(ui, config::kUI, config::kPort, daemonSettings_.port, 1, 65535));
    apiPort_ = daemonSettings_.port;
    daemonSettings_.maxConnections = static_cast<unsigned int>(positiveSetting(
        ui, config::kMaxConnections, static_cast<int>(daemonSettings_.maxConnections)));
    daemonSettings_.idleTimeoutSeconds = static_cast<unsigned int>(positiveSetting(
        ui, config::kIdleTimeoutSeconds, static_cast<int>(daemonSettings_.idleTimeoutSeconds)));
    daemonSettings_.bindRetryMaxSeconds =
        positiveSetting(ui, config::kBindRetryMaxSeconds, daemonSettings_.bindRetryMaxSeconds);
    // The same variable tells orvane-cli where to look.
    const std::string publicFolder = SystemUtils::getEnv(kPublicFolderVariable);
    daemonSettings_.publicFolder =
        publicFolder.empty() ? Configuration::textIn(ui, config::kUI, config::kPublicFolder, "")
                             : publicFolder;
  }
  tryStartDaemon();
  getHandle()->subscribe(ModuleType::LinkManager, link_manager_action::kLinkEvent);
  log(log_level::kDebug, "Module Loaded");
}

UiModule::Settings UiModule::settings() const {
  std::lock_guard<std::mutex> lock(settingsMutex_);
  return settings_;
}

UiModule::SettingsSource UiModule::currentSettingsSource() {
  SettingsSource source;
  source.configuration = Configuration::getInstance().snapshot();
  struct stat info {};
  if (::stat(UiCredentials::path(UiCredentials::kAuthKeyFile).c_str(), &info) == 0) {
    source.keyFile = {static_cast<long long>(info.st_dev),
                      static_cast<long long>(info.st_ino),
                      static_cast<long long>(info.st_size),
                      info.st_mtim.tv_sec * 1000000000LL + info.st_mtim.tv_nsec,
                      info.st_ctim.tv_sec * 1000000000LL + info.st_ctim.tv_nsec,
                      1};
  }
  return source;
}

void UiModule::refreshSettingsIfChanged() {
  // One refresh at a time (the daemon's thread and the timer's): two could each make a key.
  std::lock_guard<std::mutex> refreshing(refreshMutex_);
  const SettingsSource now = currentSettingsSource();
  {
    std::lock_guard<std::mutex> lock(settingsMutex_);
    if (!keyFailureLogged_ && settingsSource_ == now) return;
  }
  refreshSettings();
}

void UiModule::refreshSettings() {
  // Taken before the key file is read: a key file written meanwhile (also by the read itself,
  // which makes a missing key) differs from it and is read again at the next look.
  SettingsSource source = currentSettingsSource();
  const Json::Value& configuration = *source.configuration;
  const Json::Value& ui = Configuration::sectionIn(configuration, config::kUI);
  const Json::Value& rateLimit = ui.isObject() && ui[config::kRateLimit].isObject()
                                     ? ui[config::kRateLimit]
                                     : Json::Value::nullSingleton();
  Settings fresh;
  bool keyFailed = false;
  try {
    fresh.authKey = UiCredentials::effectiveAuthKey(configuration);
  } catch (const std::exception& e) {
    // The last key stays (none at start: every request is refused); the next refresh tries
    // again. The failure is logged once until a key is had again.
    keyFailed = true;
    std::lock_guard<std::mutex> lock(settingsMutex_);
    if (!keyFailureLogged_) log(log_level::kError, "no API key:", skiffen::ReasonText(e));
    fresh.authKey = settings_.authKey;
  }
  fresh.timeoutSeconds = intSetting(ui, config::kTimeoutSeconds, fresh.timeoutSeconds);
  fresh.loginRateLimit =
      intSetting(rateLimit, config::kLogin, fresh.loginRateLimit, 0, "UI.RateLimit");
  fresh.devicesRateLimit =
      intSetting(rateLimit, config::kDevices, fresh.devicesRateLimit, 0, "UI.RateLimit");
  const int maxBody = intSetting(ui, config::kMaxBodyBytes, static_cast<int>(fresh.maxBodyBytes));
  if (maxBody > 0) fresh.maxBodyBytes = static_cast<std::size_t>(maxBody);
  fresh.desktopProcessName =
      Configuration::textIn(ui, config::kUI, config::kDesktopProcessName, "");
  fresh.maxConnectionsPerUser =
      positiveSetting(ui, config::kMaxConnectionsPerUser, fresh.maxConnectionsPerUser);
  std::lock_guard<std::mutex> lock(settingsMutex_);
  keyFailureLogged_ = keyFailed;
  settings_ = std::move(fresh);
  settingsSource_ = std::move(source);
}

bool UiModule::isServing() const {
  std::lock_guard<std::mutex> lock(daemonMutex_);
  return daemon_ != nullptr;
}

std::string UiModule::notServingReason() const {
  std::lock_guard<std::mutex> lock(daemonMutex_);
  return daemon_ != nullptr ? std::string() : startFailure_;
}

void UiModule::tryStartDaemon() {
  std::lock_guard<std::mutex> lock(daemonMutex_);
  if (daemon_ != nullptr || std::chrono::steady_clock::now() < nextStart_) return;
  const bool failedBefore = !startFailure_.empty();
  std::string failure;
  try {
    failure = startDaemon();
  } catch (const std::exception& e) {
    failure = skiffen::ReasonText(e);
  }
  const std::string& folder = daemonSettings_.publicFolder;
  const std::string where = std::string(kLoopback) + ":" + std::to_string(daemonSettings_.port);
  if (failure.empty()) {
    startFailure_.clear();
    retryDelay_ = std::chrono::seconds(1);
    if (failedBefore) {
      StatusLog::say("The local API is up on {}", where);
      if (const auto logger = spdlog::default_logger()) logger->flush();  // seen at once
    }
    const std::string problem = UiCredentials::publishApiState(folder, "up: " + where);
    if (!problem.empty() && !folder.empty())
      log(log_level::kWarning, "cannot publish the API state:", problem);
    return;
  }
  // The service runs on without its API, says so, and keeps trying with a growing pause.
  const auto delay = retryDelay_;
  retryDelay_ =
      std::min(retryDelay_ * 2, std::chrono::seconds(daemonSettings_.bindRetryMaxSeconds));
  nextStart_ = std::chrono::steady_clock::now() + delay;
  if (failure != startFailure_) {
    StatusLog::say("The local API is not up: {}; trying again", failure);
  }
  startFailure_ = failure;
  log(log_level::kError, "Failed to start MHD daemon", failure, "- next try in", delay.count(),
      "s");
  const std::string problem = UiCredentials::publishApiState(folder, "not up: " + failure);
  if (!problem.empty() && !folder.empty())
    log(log_level::kWarning, "cannot publish the API state:", problem);
  getHandle()->wakeTimerAt(nextStart_);
}

std::string UiModule::startDaemon() {
  const int port = daemonSettings_.port;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  inet_pton(AF_INET, kLoopback, &address.sin_addr);
  // The identity comes first, even when the port turns out to be taken: clients pin the
  // published certificate, and a client that meets another program on the port can only tell
  // so (and keep the key to itself) when it has the service's certificate to compare.
  const bool tls = MHD_is_feature_supported(MHD_FEATURE_TLS) == MHD_YES;
  UiCredentials::TlsIdentity identity;
  if (tls) {
    identity = UiCredentials::loadOrCreateTlsIdentity();
    const std::string problem =
        UiCredentials::publishCertificate(daemonSettings_.publicFolder, identity.certificatePem);
    if (!problem.empty() && !daemonSettings_.publicFolder.empty()) {
      log(log_level::kWarning, "cannot publish the API certificate:", problem);
    }
  }
  const std::string taken = bindProblem(address, port);
  if (!taken.empty()) return taken;
  unsigned int flags = MHD_USE_INTERNAL_POLLING_THREAD | MHD_ALLOW_SUSPEND_RESUME;
  if (MHD_is_feature_supported(MHD_FEATURE_POLL) == MHD_YES) flags |= MHD_USE_POLL;
  // Connections that send nothing for this long are closed (suspended ones, such as a waiting
  // long poll, never time out); at most maxConnections are held, so the API never spends the
  // descriptors that DNS and the links need.
  const unsigned int timeout = daemonSettings_.idleTimeoutSeconds;
  const unsigned int limit = daemonSettings_.maxConnections;
  {
    std::lock_guard<std::mutex> capture(startLogMutex_);
    startLog_.clear();
    capturingStart_ = true;
  }
  if (tls) {
    flags |= MHD_USE_ERROR_LOG | MHD_USE_TLS;
    daemon_ = MHD_start_daemon(
        flags, static_cast<std::uint16_t>(port), &UiModule::acceptPolicy, this,
        &UiModule::accessHandler, this, MHD_OPTION_EXTERNAL_LOGGER, &UiModule::logCallback, this,
        MHD_OPTION_HTTPS_MEM_KEY, identity.privateKeyPem.c_str(), MHD_OPTION_HTTPS_MEM_CERT,
        identity.certificatePem.c_str(), MHD_OPTION_CONNECTION_TIMEOUT, timeout,
        MHD_OPTION_CONNECTION_LIMIT, limit, MHD_OPTION_NOTIFY_CONNECTION,
        &UiModule::connectionCallback, this, MHD_OPTION_NOTIFY_COMPLETED,
        &UiModule::requestCompletedCallback, this, MHD_OPTION_SOCK_ADDR,
        reinterpret_cast<const sockaddr*>(&address), MHD_OPTION_END);
  } else {
    // Plain HTTP only where the library has no TLS; the completion notice still frees the
    // per-request state.
    daemon_ =
        MHD_start_daemon(flags, static_cast<std::uint16_t>(port), &UiModule::acceptPolicy, this,
                         &UiModule::accessHandler, this, MHD_OPTION_CONNECTION_TIMEOUT, timeout,
                         MHD_OPTION_CONNECTION_LIMIT, limit, MHD_OPTION_NOTIFY_CONNECTION,
                         &UiModule::connectionCallback, this, MHD_OPTION_NOTIFY_COMPLETED,
                         &UiModule::requestCompletedCallback, this, MHD_OPTION_SOCK_ADDR,
                         reinterpret_cast<const sockaddr*>(&address), MHD_OPTION_END);
  }
  std::string said;
  {
    std::lock_guard<std::mutex> capture(startLogMutex_);
    capturingStart_ = false;
    said.swap(startLog_);
  }
  if (daemon_ != nullptr) return "";
  // The daemon's own words are the cause; errno may be a stale one by now.
  return "the HTTPS daemon did not start on " + std::string(kLoopback) + ":" +
         std::to_string(port) + (said.empty() ? "" : ": " + said);
}

bool UiModule::admitUser(const sockaddr_in& peer) {
  const std::optional<uid_t> uid =
      LoopbackSockets::peerUid(peer, static_cast<std::uint16_t>(apiPort_.load()));
  const long user = uid ? static_cast<long>(*uid) : kUnknownUser;
  const int allowed = settings().maxConnectionsPerUser;
  std::lock_guard<std::mutex> lock(usersMutex_);
  const auto it = connectionsByUser_.find(user);
  if (it != connectionsByUser_.end() && it->second >= allowed) {
    if (const auto held = logThrottle_.pass("user limit " + std::to_string(user))) {
      log(log_level::kWarning, "acceptPolicy: connection refused: uid", user, "holds", allowed,
          "connections, the most one user may hold;", *held, "more refused since the last line");
    }
    return false;
  }
  // A failed start of the connection after this leaves an entry that nothing takes: bounded.
  if (pendingUsers_.size() >= static_cast<std::size_t>(allowed) * 4) pendingUsers_.clear();
  pendingUsers_[ntohs(peer.sin_port)] = user;
  return true;
}

void UiModule::connectionCallback(void* cls, MHD_Connection* connection, void** context,
                                  MHD_ConnectionNotificationCode code) {
  auto* self = static_cast<UiModule*>(cls);
  std::lock_guard<std::mutex> lock(self->usersMutex_);
  if (code == MHD_CONNECTION_NOTIFY_STARTED) {
    long user = kUnknownUser;
    const MHD_ConnectionInfo* info =
        MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CLIENT_ADDRESS);
    if (info != nullptr && info->client_addr != nullptr &&
        info->client_addr->sa_family == AF_INET) {
      const auto* peer = reinterpret_cast<const sockaddr_in*>(info->client_addr);
      const auto it = self->pendingUsers_.find(ntohs(peer->sin_port));
      if (it != self->pendingUsers_.end()) {
        user = it->second;
        self->pendingUsers_.erase(it);
      }
    }
    ++self->connectionsByUser_[user];
    *context = new ConnectionUser{user};
    return;
  }
  auto* record = static_cast<ConnectionUser*>(*context);
  if (record == nullptr) return;
  const auto it = self->connectionsByUser_.find(record->user);
  if (it != self->connectionsByUser_.end() && --it->second <= 0) {
    self->connectionsByUser_.erase(it);
  }
  delete record;
  *context = nullptr;
}

MHD_Result UiModule::acceptPolicy(void* cls, const sockaddr* address, socklen_t length) {
  auto* self = static_cast<UiModule*>(cls);
  char text[INET_ADDRSTRLEN] = {0};
  if (address != nullptr && length == sizeof(sockaddr_in) && address->sa_family == AF_INET) {
    const auto* ipv4 = reinterpret_cast<const sockaddr_in*>(address);
    inet_ntop(AF_INET, &ipv4->sin_addr, text, sizeof(text));
    if (std::strcmp(text, kLoopback) == 0) return self->admitUser(*ipv4) ? MHD_YES : MHD_NO;
  }
  if (self->logThrottle_.pass(std::string("invalid IP ") + text)) {
    self->log(log_level::kWarning, "acceptPolicy: request from invalid IP:", text);
  }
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
    const std::size_t limit = self->settings().maxBodyBytes;
    if (!state.tooLarge && state.body.size() + *uploadDataSize <= limit) {
      state.body.append(uploadData, *uploadDataSize);
    } else {
      state.tooLarge = true;
      state.body.clear();
      state.dropped += *uploadDataSize;
    }
    *uploadDataSize = 0;
    // A body too large is read and dropped so that the client, still sending, gets the answer
    // instead of a reset; past the drain bound it is answered at once and the connection ends.
    if (state.dropped > limit * kDrainFactor) {
      return self->answerEmpty(connection, MHD_HTTP_CONTENT_TOO_LARGE);
    }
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
  // A new key or configuration counts from the first request after it.
  refreshSettingsIfChanged();
  // The key is checked before any body is read.
  if (!authorised(connection)) return answerEmpty(connection, MHD_HTTP_UNAUTHORIZED);
  state.authorised = true;
  const char* length =
      MHD_lookup_connection_value(connection, MHD_HEADER_KIND, MHD_HTTP_HEADER_CONTENT_LENGTH);
  if (length != nullptr) {
    char* end = nullptr;
    const unsigned long long declared = std::strtoull(length, &end, 10);
    const std::size_t limit = settings().maxBodyBytes;
    if (end == length || declared > limit * kDrainFactor) {
      return answerEmpty(connection, MHD_HTTP_CONTENT_TOO_LARGE);
    }
    // Over the limit but small enough to drain: read and dropped, then answered 413, so that
    // the client sees the answer rather than a connection reset in the middle of its upload.
    if (declared > limit) state.tooLarge = true;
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
  log(log_level::kDebug, "handleConnection for response", method, url, it->second.code);
  const MHD_Result queued =
      MHD_queue_response(connection, it->second.code, it->second.response.get());
  if (queued != MHD_YES) log(log_level::kDebug, "handleConnection MHD_queue_response error");
  readyResponses_.erase(it);
  return queued;
}

bool UiModule::handleConnection(MHD_Connection* connection, const std::string& url,
                                const std::string& method, const std::string& body) {
  log(log_level::kDebug, "handleConnection", method, url);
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
  if (!registerPendingConnection(cbt->getTag(), connection)) {
    answerEmpty(connection, MHD_HTTP_SERVICE_UNAVAILABLE);  // the module is going away
    cbt->markCompleted();
    freeCBT(cbt);
    return;
  }
  dispatchCBT(cbt);
}

bool UiModule::registerPendingConnection(std::uint64_t tag, MHD_Connection* connection) {
  std::lock_guard<std::mutex> lock(connectionsMutex_);
  if (stopping_) return false;
  markDispatched();
  MHD_suspend_connection(connection);
  pendingConnections_[tag] = connection;
  return true;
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
    log(log_level::kInfo, "sendConnectionResponse connection not found - ", tag, "action", action);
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
  self->log(log_level::kDebug, "requestCompletedCallback", terminationName(code));
  std::lock_guard<std::mutex> lock(self->connectionsMutex_);
  self->readyResponses_.erase(connection);
}

void UiModule::logCallback(void* cls, const char* format, va_list args) {
  auto* self = static_cast<UiModule*>(cls);
  char buffer[kLogBufferSize];
  std::vsnprintf(buffer, sizeof(buffer), format, args);
  std::string text = ApiAnswers::redactQueries(buffer);
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  {
    std::lock_guard<std::mutex> lock(self->startLogMutex_);
    if (self->capturingStart_) {
      self->startLog_ += (self->startLog_.empty() ? "" : "; ") + text;
    }
  }
  // A message the daemon repeats per connection (a limit reached, a refused connection) is
  // logged once per window with the count of the ones held back.
  const auto held = self->logThrottle_.pass(text);
  if (!held) return;
  if (*held == 0) {
    self->log(log_level::kError, "logCallback", text);
  } else {
    self->log(log_level::kError, "logCallback", text, "(and", *held, "more like it)");
  }
}

void UiModule::panicCallback(void* cls, const char* file, unsigned int line, const char* reason) {
  auto* self = static_cast<UiModule*>(cls);
  self->log(log_level::kError, "panicCallback", file ? file : "", line, reason ? reason : "");
}

void UiModule::timerMethod() {
  tryStartDaemon();
  refreshSettingsIfChanged();
  std::lock_guard<std::mutex> lock(notificationsMutex_);
  cleanupNotifications();
  if (!notificationWaiters_.empty()) wakeForWaiters();
}

void UiModule::wakeForWaiters() {
  getHandle()->wakeTimerAt(std::chrono::steady_clock::now() +
                           std::chrono::seconds(kExpiryCheckSeconds));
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
    case link_manager_action::kLinkEvent:
      handleLinkUpdate(cbt);
      return;
    case ui_action::kNotification:
      handleNotificationResponse(cbt);
      completeCBT(cbt);
      return;
    case ui_action::kHeadless:
      handleHeadless(cbt);
      return;
    case ui_action::kVersionAvailable:
      handleVersionAvailable(cbt);
      return;
    case ui_action::kCbtTimes:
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
      if (action == core_action::kDevices && status) {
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
