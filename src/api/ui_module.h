// core::UiModule: the local HTTPS API on 127.0.0.1 — authenticates each request, answers it
// itself or turns it into a CBT for one module, holds the connection until that answer comes
// back, and hands notifications to the desktop interface's long-poll requests.
#pragma once

#include <microhttpd.h>
#include <netinet/in.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "runtime/controller_module.h"
#include "runtime/log_throttle.h"
#include "runtime/owned.h"

namespace core {

class UiModule : public ControllerModule {
 public:
  // Long polls that may wait at once.
  static constexpr std::size_t kMaxNotificationWaiters = 20;
  // Seconds between two looks at the waiting long polls (deadline passed, client gone), made
  // only while some wait.
  static constexpr int kExpiryCheckSeconds = 1;
  // Seconds between two looks at the settings and the key file when no request comes (a key
  // file removed meanwhile is made anew); each request and each change of configuration looks
  // at them at once.
  static constexpr int kSettingsCheckSeconds = 30;

  explicit UiModule(CfxHandle* handle);
  ~UiModule() override;

  void initialize() override;
  void processCBT(CBTPtr& cbt) override;
  // The timer refreshes changed settings; waiting long polls and a failed start of the daemon
  // wake it in between when they need it.
  int timerInterval() override { return kSettingsCheckSeconds; }
  void timerMethod() override;
  // Whether the desktop interface (UI.DesktopProcessName) runs on this machine.
  virtual bool isUiRunning();

  // True while the HTTP daemon serves.
  bool isServing() const;
  // Why the API does not serve ("" while it does, or before the first attempt).
  std::string notServingReason() const;
  // How many "/notification" requests wait.
  std::size_t waitingNotifications();

 private:
  struct RequestState;
  using ResponsePtr = Owned<MHD_Response, MHD_destroy_response>;
  struct ReadyResponse {
    ResponsePtr response;
    unsigned int code = 0;
  };
  struct Waiter {
    std::chrono::steady_clock::time_point deadline;
    MHD_Connection* connection = nullptr;
  };
  // The settings a request reads, refreshed when the configuration or the key file changed.
  struct Settings {
    std::string authKey;
    int timeoutSeconds = 3600;
    int loginRateLimit = 3;
    int devicesRateLimit = 10;
    std::size_t maxBodyBytes = 65536;
    std::string desktopProcessName;
    int maxConnectionsPerUser = 32;
  };
  // What the daemon is started with; read once in initialize.
  struct DaemonSettings {
    int port = 5802;
    unsigned int maxConnections = 128;
    unsigned int idleTimeoutSeconds = 5;
    int bindRetryMaxSeconds = 30;
    std::string publicFolder;
  };
  // The user of a connection (its uid, or kUnknownUser), kept as the connection's context.
  struct ConnectionUser {
    long user = 0;
  };
  static constexpr long kUnknownUser = -1;
  using Query = std::map<std::string, std::string>;
  using SteadyTime = std::chrono::steady_clock::time_point;

  // Daemon callbacks; cls is the module.
  static MHD_Result acceptPolicy(void* cls, const sockaddr* address, socklen_t length);
  static MHD_Result accessHandler(void* cls, MHD_Connection* connection, const char* url,
                                  const char* method, const char* version, const char* uploadData,
                                  size_t* uploadDataSize, void** slot);
  static void requestCompletedCallback(void* cls, MHD_Connection* connection, void** slot,
                                       MHD_RequestTerminationCode code);
  static void logCallback(void* cls, const char* format, va_list args);
  static void panicCallback(void* cls, const char* file, unsigned int line, const char* reason);
  static void connectionCallback(void* cls, MHD_Connection* connection, void** context,
                                 MHD_ConnectionNotificationCode code);

  // One attempt to serve: checks the port, loads the TLS identity and starts the daemon.
  // Returns "" or why it did not start; daemonMutex_ held.
  std::string startDaemon();
  // Starts the daemon when it is not running and the next attempt is due; on failure says why
  // and schedules the next attempt with a growing pause. daemonMutex_ taken here.
  void tryStartDaemon();
  // Whether this connection's user holds fewer connections than allowed; counts it when so.
  bool admitUser(const sockaddr_in& peer);
  Settings settings() const;
  void refreshSettings();  // refreshMutex_ held
  // refreshSettings when the configuration or the key file changed since the last refresh (or
  // the key could not be had then).
  void refreshSettingsIfChanged();

  // Server machinery (ui_module.cpp).
  // The first call of a request: its headers are in; the key and the declared length are
  // checked before any body is read.
  MHD_Result firstCall(MHD_Connection* connection, RequestState& state);
  MHD_Result answerReady(MHD_Connection* connection, const std::string& url,
                         const std::string& method);
  bool authorised(MHD_Connection* connection) const;
  bool handleConnection(MHD_Connection* connection, const std::string& url,
                        const std::string& method, const std::string& body);
  void forwardToModule(MHD_Connection* connection, int module, int action,
                       const Json::Value& params = Json::Value(Json::objectValue));
  // Suspends the connection until the answer of the CBT with this tag; false (nothing done)
  // once the module is being destroyed.
  bool registerPendingConnection(std::uint64_t tag, MHD_Connection* connection);
  void sendConnectionResponse(std::uint64_t tag, int action, bool status, unsigned int success,
                              unsigned int failure, const std::string& body);
  MHD_Result answerEmpty(MHD_Connection* connection, unsigned int code);
  MHD_Result answerBody(MHD_Connection* connection, unsigned int code, const std::string& body,
                        bool json);
  void handleAnswer(CBTPtr& cbt);
  static ResponsePtr makeResponse(const std::string& body, bool json);
  static Query queryOf(MHD_Connection* connection);
  // Marks the request in hand as suspended until its answer; daemon thread only.
  void markDispatched();

  // Routes (api_routes.cpp).
  bool routeGet(MHD_Connection* connection, const std::string& url);
  bool rateLimitPassed(int limitSeconds, std::optional<SteadyTime>& stored);
  void handleLogin(MHD_Connection* connection, const Query& query);
  void handleStatus(MHD_Connection* connection, const Query& query);
  void handleDevices(MHD_Connection* connection, const Query& query);
  void handleHistoryDb(MHD_Connection* connection, const Query& query);
  void handleInfo(MHD_Connection* connection, const Query& query);
  void handleVlink(MHD_Connection* connection, const Query& query);
  void handleDeleteLink(MHD_Connection* connection, const Query& query);
  void handleAutoLogin(MHD_Connection* connection, const std::string& body);
  void handleConfiguration(MHD_Connection* connection);
  void requestCbtTimes(const CBTPtr& cbt);
  void collectCbtTimes(CBTPtr& child);

  // Long poll (notifications.cpp).
  void handleNotificationRequest(MHD_Connection* connection);
  // Answers waiting requests whose deadline passed or whose client left; notificationsMutex_
  // held.
  void cleanupNotifications();
  static bool clientGone(MHD_Connection* connection);
  // Wakes the timer method kExpiryCheckSeconds from now, for the waiting long polls.
  void wakeForWaiters();
  void handleNotificationResponse(const CBTPtr& cbt);
  void deliverNotification(const CBTPtr& incoming, const Json::Value& notification);
  void handleLinkUpdate(const CBTPtr& cbt);
  void handleVersionAvailable(const CBTPtr& cbt);
  void handleHeadless(const CBTPtr& cbt);
  // Stores the answer for a suspended connection and resumes it; connectionsMutex_ held.
  void storeReadyLocked(MHD_Connection* connection, ResponsePtr response, unsigned int code);

  mutable std::mutex daemonMutex_;  // guards daemon_, nextStart_, retryDelay_, startFailure_
  MHD_Daemon* daemon_ = nullptr;
  DaemonSettings daemonSettings_;
  // The port, for the daemon's thread (which must never wait for daemonMutex_: the destructor
  // holds it while it stops the daemon and joins that thread).
  std::atomic<int> apiPort_{5802};
  SteadyTime nextStart_{};
  std::chrono::seconds retryDelay_{1};
  std::string startFailure_;
  // The daemon's own messages while it starts: the real cause of a failed start.
  std::mutex startLogMutex_;  // guards startLog_ and capturingStart_
  std::string startLog_;
  bool capturingStart_ = false;
  LogThrottle logThrottle_{std::chrono::seconds(10)};
  // Connections per user; pendingUsers_ carries a connection's user from the accept policy to
  // the connection's start, keyed by the client's port. Daemon thread, usersMutex_ held.
  std::mutex usersMutex_;
  std::unordered_map<long, int> connectionsByUser_;
  std::unordered_map<std::uint16_t, long> pendingUsers_;

  // Lock order: notificationsMutex_, then connectionsMutex_; settingsMutex_ and cacheMutex_
  // are leaves (nothing else is taken while they are held).
  std::mutex notificationsMutex_;  // guards notificationWaiters_
  std::deque<Waiter> notificationWaiters_;
  std::mutex connectionsMutex_;  // guards pendingConnections_ and readyResponses_
  std::unordered_map<std::uint64_t, MHD_Connection*> pendingConnections_;
  std::unordered_map<MHD_Connection*, ReadyResponse> readyResponses_;
  // Set under both mutexes when the module is destroyed: no connection is suspended after it.
  bool stopping_ = false;
  // What the settings were last made from: the configuration snapshot and the key file's
  // identity, size and times (all zero while there is no file).
  struct SettingsSource {
    std::shared_ptr<const Json::Value> configuration;
    std::array<long long, 6> keyFile{};
    bool operator==(const SettingsSource& other) const {
      return configuration == other.configuration && keyFile == other.keyFile;
    }
  };
  static SettingsSource currentSettingsSource();
  int configurationListener_ = 0;     // wakes the timer method after a change of configuration
  std::mutex refreshMutex_;           // held through a refresh; taken before settingsMutex_
  mutable std::mutex settingsMutex_;  // guards settings_, settingsSource_ and keyFailureLogged_
  Settings settings_;
  SettingsSource settingsSource_;
  bool keyFailureLogged_ = false;
  std::mutex cacheMutex_;  // guards devicesCache_
  std::string devicesCache_;

  std::atomic<bool> headless_{false};
  // Daemon thread only.
  RequestState* currentRequest_ = nullptr;  // the request whose access call runs
  bool userLoginNotified_ = false;
  std::optional<SteadyTime> lastLoginRequest_;
  std::optional<SteadyTime> lastDevicesRequest_;
};

}  // namespace core
