// core::ServerModule: module 3, the service's only client of the controller's REST API — it owns
// the session token and the device identity, runs every controller request with retries,
// fallback and offline storage, parks refused requests until the next login, and transfers files.
#pragma once

#include <json/json.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "controller/http_session.h"
#include "controller/trust_store.h"
#include "runtime/controller_module.h"
#include "runtime/log_throttle.h"

namespace core {

class CFxSubscription;
class SharedPreferences;

// Settings of the name-resolution fallback pass.
struct DnsFallbackOptions {
  std::string dnsServers;  // not usable with Debian's libcurl (no c-ares); kept for logs
  std::string dohUrl;
};

class ServerModule : public ControllerModule {
 public:
  // The device's identity at the controller, copied under the module mutex for one request.
  struct Identity {
    std::string deviceUuid;
    std::string orgId;
    std::string userId;
  };

  // One described request, run by execute().
  struct Endpoint {
    std::function<std::string(const CBTPtr&, const Identity&)> urlBuilder;
    // Set: a POST with this body; empty: a GET.
    std::function<std::string(const CBTPtr&, const Identity&)> bodyBuilder;
    // Empty: the parsed answer (or null) becomes the response. Set: it sets the response, and
    // may move the answer into it.
    std::function<void(const CBTPtr&, const HttpResponse&, const Identity&, Json::Value&)>
        responseHandler;
    bool parseJson = false;
    bool storeWhenOffline = false;
    HttpParameters queryParameters;
    std::string contentType = "application/json";
    // False for the identity provider: no session token sent, none taken, and its refusals are
    // plain failures (no parking, no logout, no error event).
    bool controllerCall = true;
    // False where the body must never reach an error event (credentials) or where an error
    // event would report the failure of an error event.
    bool errorEventOn422 = true;
  };

  explicit ServerModule(CfxHandle* handle);
  ~ServerModule() override;

  void initialize() override;
  void processCBT(CBTPtr& cbt) override;
  int workerThreadCount() override;
  // Wakes retry waits and ends running transfers so the workers can be joined.
  void terminate() override;
  // Joins the link workers.
  void cleanup() override;

  // Requests made for a link to a peer (a discovery of the peer, a set-up push to it): they
  // run on the module's link workers, not on the workers that serve everything else.
  static bool isLinkRequest(int action);

  // Controller URL: ServerAddress + service + "/" + ApiVersion + device prefix + path.
  static std::string buildUrl(const std::string& service, const std::string& path, bool shortForm,
                              const Identity& ids);
  // Why an exchange that received no HTTP answer failed, in words an administrator acts on
  // ("the host name does not resolve").
  static std::string failureInWords(const HttpResponse& response);

 private:
  struct Request {
    bool post = false;
    long timeoutMs = 0;
    std::string url;
    HttpHeaders headers;
    std::optional<std::string> userAgent;
    HttpParameters parameters;
    std::optional<std::string> body;
  };

  // Serves one request on the calling worker.
  void serve(CBTPtr& cbt);
  void linkWorkerLoop();
  void serveLinkRequest(CBTPtr& cbt);
  void stopLinkWorkers();

  // Transport (server_transport.cpp).
  HttpResponse requestUrl(bool post, const std::string& url);
  HttpResponse requestGet(bool post, const std::string& url, const HttpHeaders& headers,
                          const std::string& userAgent, const HttpParameters& parameters);
  HttpResponse requestPost(bool post, const std::string& url, const std::string& body,
                           const HttpHeaders& headers, const std::string& userAgent,
                           const HttpParameters& parameters = {});
  HttpResponse transport(const Request& request);
  HttpResponse sendWithRetry(const Request& request, const DnsFallbackOptions* fallback);
  bool waitOrStop(long delayMs);
  void execute(const CBTPtr& cbt, const std::string& name, const Endpoint& endpoint);
  void finishRequest(const CBTPtr& cbt, const std::string& name, double elapsedMs);
  // Says in words that the controller refused a request: at warning (throttled) where an
  // administrator can act, at info at a stop or for a call this controller does not offer.
  void logRefusal(const std::string& name, const std::string& answer);
  void replayPendingEvents();
  void storeOfflineEvent(const CBTPtr& cbt);
  // Reads a 2xx answer to the request `name` under what that kind of answer may hold; on
  // failure the CBT's response says why, with the beginning of the text.
  bool parseAnswer(const CBTPtr& cbt, const std::string& name, const std::string& text,
                   Json::Value& out);
  Identity identityLocked() const { return {deviceUuid, orgId, userId}; }

  // Token and parking (server_module.cpp); called with mutex held.
  void handle401(const CBTPtr& cbt, const HttpResponse& response, bool park);
  void handle410(const CBTPtr& cbt);
  void takeTokenFromResponse(const HttpResponse& response);
  void reportHttpError(const CBTPtr& cbt, const HttpResponse& response, const std::string& name);
  // Whether this cause of `origin` not being reached by requests of this name is new since it
  // last answered one of them.
  bool firstUnreached(const std::string& origin, const std::string& name, const std::string& cause);
  // An answer from a server to a request of this name (other than a server error): the failures
  // said for that server and name may be said again.
  void answeredBy(const HttpResponse& response, const std::string& name);
  void notifyNetworkError(const HttpResponse& response);
  // Says on the console when a server (the controller above all) becomes reachable or stops
  // being reachable; said once per change, not per request.
  void reportReachability(const std::string& url, const HttpResponse& response);
  // Tells the status whether the controller answers: no answer and server errors put it down,
  // any other answer up. Calls to other servers are not counted.
  void reportControllerHealth(const std::string& url, const HttpResponse& response);
  void replayParkedLocked();
  void refuseParkedLocked();

  // Session requests (server_login.cpp).
  void login(const CBTPtr& cbt, bool retried);
  void logout(const CBTPtr& cbt);
  void getMetadata(const CBTPtr& cbt);
  void renewToken(const CBTPtr& cbt);

  // Endpoints (server_endpoints.cpp).
  void registerPush(const CBTPtr& cbt);
  void getTopology(const CBTPtr& cbt);
  void sendPnsThisIsMe(const CBTPtr& cbt);
  void getFqdn(const CBTPtr& cbt);
  void setFqdn(const CBTPtr& cbt);
  void peerDiscovery(const CBTPtr& cbt);
  void sendLinkConnection(const CBTPtr& cbt, const std::string& eventType);
  void sendLinkData(const CBTPtr& cbt);
  void sendClientError(const CBTPtr& cbt);
  void sendLinkPerfData(const CBTPtr& cbt);
  void getTurnRoutes(const CBTPtr& cbt);
  void sendTurnRoutesRes(const CBTPtr& cbt);
  void requestFileUpload(const CBTPtr& cbt);
  void requestAvailableDevices(const CBTPtr& cbt);
  void requestRelayLocation(const CBTPtr& cbt);
  void getDnsConfiguration(const CBTPtr& cbt);
  void sendIamAlive(const CBTPtr& cbt);
  void getHostnameConfiguration(const CBTPtr& cbt);
  void getExternalIp(const CBTPtr& cbt);
  // An answer used as text (229, 231): the response when within its kind's bounds, else a
  // failure that says why.
  void takeTextAnswer(const CBTPtr& cbt, const std::string& name, const std::string& text);
  void getClientVersion(const CBTPtr& cbt);
  void getProxyConfiguration(const CBTPtr& cbt);
  void simpleGet(const CBTPtr& cbt, const std::string& name, const std::string& service,
                 const std::string& suffix);
  void simplePost(const CBTPtr& cbt, const std::string& name, const std::string& service,
                  const std::string& suffix,
                  std::function<std::string(const CBTPtr&, const Identity&)> bodyBuilder,
                  bool storeWhenOffline);
  void storeVexoName(const Json::Value& answer);
  Json::Value linkEventJson(const Json::Value& link) const;

  // Push post and transfers (server_transfers.cpp).
  void sendPush(const CBTPtr& cbt, bool retryOn400);
  void uploadFile(const CBTPtr& cbt);
  void downloadVersion(const CBTPtr& cbt);
  HttpResponse downloadToFile(const std::string& path, const std::string& url);
  void startTransfer(std::thread& thread, std::mutex& startMutex, const CBTPtr& cbt,
                     void (ServerModule::*operation)(const CBTPtr&));

  SharedPreferences* preferences = nullptr;
  std::string token;
  std::string clientVersion;
  std::string userAgent;
  int retryCount = 3;
  int retrySleepInterval = 1000;
  double retryMaxSleep = 30000.0;
  int maxStoredPendingCBT = 20;
  std::size_t maxOfflineEvents = 500;
  std::unordered_set<int> retryStatusCodes;
  // Guards token, deviceUuid, orgId, userId, parkedTags, unauthorizedNotified and
  // offlineEvents. Lock order: this mutex before any lock of the module handle.
  mutable std::mutex mutex;
  std::string deviceUuid;
  std::string orgId;
  std::string userId;
  bool headless = false;
  CurlShare share;
  // Requests to the controller go over connections earlier requests left open, checked against
  // CA certificates parsed once (again when their files change). More idle sessions than
  // workers are never needed.
  TrustStore trustStore;
  HttpSessionPool sessions{8};
  std::shared_ptr<CFxSubscription> identityPublisher;
  bool unauthorizedNotified = false;
  std::vector<std::uint64_t> parkedTags;
  Json::Value offlineEvents;
  // Warnings of requests the controller refused, per request name and status.
  core::LogThrottle failedRequests{std::chrono::seconds(10)};
  core::LogThrottle offlineDrops{std::chrono::minutes(1)};  // events the full store gave up
  // Log uploads refused before they were sent, per reason.
  core::LogThrottle uploadRefusals{std::chrono::minutes(1)};
  // Answers that could not be read, and listing answers cut, per request name.
  core::LogThrottle answerNotes{std::chrono::minutes(1)};
  std::thread downloadThread;
  std::thread uploadThread;
  // Serialise the join-and-start of each transfer kind between the workers.
  std::mutex downloadStartMutex;
  std::mutex uploadStartMutex;

  // Origin ("https://host:port") to whether its last request got an HTTP answer.
  std::mutex reachabilityMutex;  // a leaf lock: nothing else is taken while it is held
  std::unordered_map<std::string, bool> reachable;
  // (origin, request name, kind of failure) said as warnings since the origin last answered a
  // request of that name: one kind of request failing while others are answered (discoveries
  // timing out while the device stays logged in) is said once, not after each other answer.
  std::set<std::tuple<std::string, std::string, std::string>> unreachedSaid;
  // The same failures after their warning: at most once a minute each, with a count.
  core::LogThrottle unreachedLines{std::chrono::minutes(1)};

  // Link requests wait here for the link workers (as many as the module's workers). However
  // long the controller, or a peer's many links, keep them, the module's own workers stay free
  // for the requests that keep this device logged in: login, token renewal, liveness, events,
  // the device list.
  std::mutex linkQueueMutex;  // guards linkQueue and linkWorkersStopping; a leaf lock
  std::condition_variable linkQueueCv;
  std::deque<CBTPtr> linkQueue;
  bool linkWorkersStopping = false;
  std::vector<std::thread> linkWorkers;

  // Shut-down: wakes retry waits and aborts transfers.
  std::atomic<bool> stopping{false};
  std::mutex stopMutex;  // guards nothing but the wait below; never held with `mutex`'s users
  std::condition_variable stopCv;
};

}  // namespace core
