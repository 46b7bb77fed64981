// The Server module's transport: retries with back-off, the name-resolution fallback, the
// request runner for described requests, the finishing step and the offline event store.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <functional>
#include <thread>

#include "controller/controller_answer.h"
#include "controller/server_config.h"
#include "controller/server_module.h"
#include "runtime/cfx_handle.h"
#include "runtime/clock.h"
#include "runtime/core_utils.h"
#include "runtime/default_configuration.h"
#include "runtime/service_health.h"
#include "runtime/status_log.h"
#include "runtime/text_utils.h"

namespace core {

namespace {

// Origins remembered for the reachability lines; a process talks to a handful.
constexpr std::size_t kMaxReachabilityOrigins = 64;

constexpr const char* kOfflineEventsFile = "noNetworkEvents.json";

bool isSuccess(long status) { return status >= 200 && status <= 299; }

bool isServerError(long status) { return status >= 500 && status <= 599; }

// The usual meaning of the HTTP answers a controller gives a refused request; empty for others.
std::string httpStatusInWords(long status) {
  struct Meaning {
    long status;
    const char* words;
  };
  static constexpr Meaning kMeanings[] = {
      {400, "the request was not understood"},
      {401, "the login is not accepted"},
      {403, "not allowed for this device"},
      {404, "this controller does not offer it"},
      {409, "in conflict with the controller's state"},
      {410, "the device was removed"},
      {422, "the controller refused the content"},
      {429, "too many requests"},
  };
  for (const Meaning& m : kMeanings) {
    if (m.status == status) return m.words;
  }
  return isServerError(status) ? "a server error at the controller" : std::string();
}

bool allDigits(const std::string& text) {
  return !text.empty() && text.find_first_not_of("0123456789") == std::string::npos;
}

}  // namespace

std::string ServerModule::buildUrl(const std::string& service, const std::string& path,
                                   bool shortForm, const Identity& ids) {
  std::string url = serverconfig::text("ServerAddress") + service + "/" +
                    serverconfig::text("ApiVersion", "v1.2");
  url += shortForm ? "/" : "/orgs/" + ids.orgId + "/users/" + ids.userId + "/devices/";
  return url + path;
}

bool ServerModule::waitOrStop(long delayMs) {
  std::unique_lock<std::mutex> lock(stopMutex);
  return !stopCv.wait_for(lock, std::chrono::milliseconds(delayMs),
                          [this] { return stopping.load(); });
}

std::string ServerModule::failureInWords(const HttpResponse& response) {
  const HttpError& error = response.error;
  const std::string detail = error.message.empty() ? std::string() : " (" + error.message + ")";
  switch (error.code) {
    case HttpError::kOk:
      return response.statusCode == 0 ? "no answer"
                                      : "answered " + std::to_string(response.statusCode);
    case HttpError::kHostResolutionFailure:
      return "the host name does not resolve";
    case HttpError::kProxyResolutionFailure:
      return "the proxy's host name does not resolve";
    case HttpError::kConnectionFailure:
      return "no connection to it" + detail;
    case HttpError::kOperationTimedOut:
      return "no answer in time" + detail;
    case HttpError::kSslConnectError:
    case HttpError::kSslLocalCertificateError:
    case HttpError::kSslRemoteCertificateError:
    case HttpError::kSslCaCertError:
    case HttpError::kGenericSslError:
      return "TLS failed" + detail;
    case HttpError::kRequestCancelled:
      return "the request was cancelled";
    default:
      return error.message.empty() ? "error " + std::to_string(error.code) : error.message;
  }
}

HttpResponse ServerModule::sendWithRetry(const Request& request,
                                         const DnsFallbackOptions* fallback) {
  HttpResponse response;
  const std::string caFile = serverconfig::extraCaFile();
  // A request ended because the network changed under its connection goes again at once, on
  // a new connection (the pool keeps none whose path moved), once per request.
  bool movedOnce = false;
  bool atOnce = false;
  for (int attempt = 0;;) {
    if (attempt > 0 && !atOnce) {
      double delay = retrySleepInterval * std::pow(2.0, attempt);
      if (delay > retryMaxSleep) delay = retryMaxSleep;
      if (!waitOrStop(static_cast<long>(delay))) break;  // shutting down: keep the last answer
    }
    atOnce = false;
    const HttpSessionPool::Lease session = sessions.take();
    session->setShare(&share);
    session->setTimeoutMs(request.timeoutMs);
    session->setAbortFlag(&stopping);
    // Short exchanges: one cut by a lost way out goes again at once (below).
    session->setEndOnStateLoss(true);
    session->setExtraCaFile(caFile);
    session->setTrustStore(&trustStore);
    if (fallback != nullptr) session->setDohUrl(fallback->dohUrl);
    session->setUrl(request.url);
    if (request.body) session->setBody(*request.body);
    session->setHeaders(request.headers);
    if (request.userAgent) session->setUserAgent(*request.userAgent);
    session->setParameters(request.parameters);
    if (attempt == 0 && fallback == nullptr && !stopping &&
        TextUtils::urlOrigin(request.url) ==
            TextUtils::urlOrigin(serverconfig::text(config::kServerAddress))) {
      // Until the first answer the status says the controller is being tried, and since when.
      ServiceHealth::reportTrying(ServiceHealth::Part::Controller);
    }
    response = session->send(request.post ? "POST" : "GET");
    if (response.error.code != HttpError::kOk && response.statusCode != 0) {
      // An answer cut short (its deadline passed, or its connection broke, after the status
      // line) is no answer: a part of its body must never be taken for the whole.
      response.statusCode = 0;
      response.text.clear();
    }
    // A request cut by a change of the path tells nothing of the server.
    if (!stopping && !response.pathMoved) {
      reportReachability(request.url, response);
      // Each try tells the status at once: the retries of one request can take minutes.
      reportControllerHealth(request.url, response);
    }
    if (response.pathMoved && !movedOnce && !stopping) {
      movedOnce = atOnce = true;
      log(log_level::kInfo, "the network path to", TextUtils::urlOrigin(request.url),
          "changed under a request: sent again at once");
      continue;
    }

    ++attempt;
    if (attempt >= retryCount) break;
    if (response.error.code != HttpError::kOk) continue;
    if (isSuccess(response.statusCode)) break;
    if (retryStatusCodes.count(static_cast<int>(response.statusCode)) == 0) break;
  }
  return response;
}

HttpResponse ServerModule::transport(const Request& given) {
  const Stopwatch took;
  Request request = given;
  request.timeoutMs = serverconfig::requestTimeoutMs();
  HttpResponse response = sendWithRetry(request, nullptr);
  const bool resolveFailed =
      response.error.code == HttpError::kHostResolutionFailure ||
      (response.error.code == HttpError::kOperationTimedOut &&
       response.error.message.find("Resolving timed out") != std::string::npos);
  if (resolveFailed && !stopping) {
    const DnsFallbackOptions fallback{serverconfig::text("DnsServers"),
                                      serverconfig::text("HttpsDnsServer")};
    log(log_level::kInfo, "name resolution failed; second pass through", fallback.dohUrl);
    response = sendWithRetry(request, &fallback);
  }
  if (response.statusCode == 0) notifyNetworkError(response);
  response.elapsed = static_cast<double>(took.elapsedMs());
  return response;
}

void ServerModule::reportReachability(const std::string& url, const HttpResponse& response) {
  const std::string origin = TextUtils::urlOrigin(url);
  const bool answered = response.statusCode != 0;
  {
    std::lock_guard<std::mutex> lock(reachabilityMutex);
    auto found = reachable.find(origin);
    if (found != reachable.end() && found->second == answered) return;
    if (found == reachable.end() && reachable.size() >= kMaxReachabilityOrigins) reachable.clear();
    reachable[origin] = answered;
  }
  const bool controller =
      TextUtils::urlOrigin(serverconfig::text(config::kServerAddress)) == origin;
  const char* what = controller ? "Controller " : "";
  if (answered) {
    StatusLog::say("{}{} reached", what, origin);
  } else {
    StatusLog::say("{}{} not reached: {}", what, origin, failureInWords(response));
  }
}

bool ServerModule::firstUnreached(const std::string& origin, const std::string& name,
                                  const std::string& cause) {
  std::lock_guard<std::mutex> lock(reachabilityMutex);
  if (unreachedSaid.size() >= kMaxReachabilityOrigins) unreachedSaid.clear();
  return unreachedSaid.emplace(origin, name, cause).second;
}

void ServerModule::answeredBy(const HttpResponse& response, const std::string& name) {
  if (response.statusCode == 0 || isServerError(response.statusCode)) return;
  const std::string origin = TextUtils::urlOrigin(response.url);
  std::lock_guard<std::mutex> lock(reachabilityMutex);
  for (auto it = unreachedSaid.begin(); it != unreachedSaid.end();) {
    const bool same = std::get<0>(*it) == origin && std::get<1>(*it) == name;
    it = same ? unreachedSaid.erase(it) : std::next(it);
  }
}

void ServerModule::reportControllerHealth(const std::string& url, const HttpResponse& response) {
  if (TextUtils::urlOrigin(url) !=
      TextUtils::urlOrigin(serverconfig::text(config::kServerAddress))) {
    return;  // the identity provider, downloads and the like are not the controller
  }
  if (response.statusCode == 0) {
    ServiceHealth::reportDown(ServiceHealth::Part::Controller,
                              "not reached: " + failureInWords(response));
  } else if (isServerError(response.statusCode)) {
    ServiceHealth::reportDown(
        ServiceHealth::Part::Controller,
        "the controller answers with server errors (" + std::to_string(response.statusCode) + ")");
  } else {
    ServiceHealth::reportUp(ServiceHealth::Part::Controller);
  }
}

HttpResponse ServerModule::requestUrl(bool post, const std::string& url) {
  Request request;
  request.post = post;
  request.url = url;
  return transport(request);
}

HttpResponse ServerModule::requestGet(bool post, const std::string& url, const HttpHeaders& headers,
                                      const std::string& agent, const HttpParameters& parameters) {
  Request request;
  request.post = post;
  request.url = url;
  request.headers = headers;
  request.userAgent = agent;
  request.parameters = parameters;
  return transport(request);
}

HttpResponse ServerModule::requestPost(bool post, const std::string& url, const std::string& body,
                                       const HttpHeaders& headers, const std::string& agent,
                                       const HttpParameters& parameters) {
  Request request;
  request.post = post;
  request.url = url;
  request.body = body;
  request.headers = headers;
  request.userAgent = agent;
  request.parameters = parameters;
  return transport(request);
}

void ServerModule::execute(const CBTPtr& cbt, const std::string& name, const Endpoint& endpoint) {
  std::string sentToken;
  Identity ids;
  {
    std::lock_guard<std::mutex> lock(mutex);
    sentToken = token;
    ids = identityLocked();
  }
  if (!endpoint.urlBuilder) throw std::bad_function_call();
  const std::string url = endpoint.urlBuilder(cbt, ids);
  HttpHeaders headers;
  if (endpoint.controllerCall) headers["Authorization"] = sentToken;
  std::string body;
  HttpResponse response;
  if (endpoint.bodyBuilder) {
    body = endpoint.bodyBuilder(cbt, ids);
    headers["Content-Type"] = endpoint.contentType;
    response = requestPost(true, url, body, headers, userAgent, endpoint.queryParameters);
  } else {
    response = requestGet(false, url, headers, userAgent, endpoint.queryParameters);
  }

  answeredBy(response, name);
  std::lock_guard<std::mutex> lock(mutex);
  const long status = response.statusCode;
  if (isSuccess(status)) {
    Json::Value answer;
    if (endpoint.parseJson) {
      const bool read = parseAnswer(cbt, name, response.text, answer);
      // The text is not needed once read: its memory goes back before the answer is used.
      std::string().swap(response.text);
      if (!read) {
        finishRequest(cbt, name, response.elapsed);
        return;
      }
    }
    if (endpoint.controllerCall) takeTokenFromResponse(response);
    if (endpoint.responseHandler) {
      endpoint.responseHandler(cbt, response, identityLocked(), answer);
    } else {
      cbt->setResponse(std::move(answer), true);
    }
    finishRequest(cbt, name, response.elapsed);
    return;
  }
  if (status == 401 && endpoint.controllerCall) {
    if (token == sentToken) {
      handle401(cbt, response, true);
    } else {
      // A login or renewal changed the token meanwhile: send again with the new one.
      getHandle()->submitCBT(cbt);
    }
    return;
  }
  if (endpoint.controllerCall && status == 410) handle410(cbt);
  if (endpoint.controllerCall && status == 422 && endpoint.errorEventOn422) {
    sendErrorEvent(name, log_level::kWarning, body);
  }
  // No answer or a server error: the event is kept (within the store's bound) and sent again
  // after the next successful call, rather than lost to a controller outage.
  if ((status == 0 || isServerError(status)) && endpoint.storeWhenOffline) storeOfflineEvent(cbt);
  reportHttpError(cbt, response, name);
  finishRequest(cbt, name, response.elapsed);
}

bool ServerModule::parseAnswer(const CBTPtr& cbt, const std::string& name, const std::string& text,
                               Json::Value& out) {
  std::string error;
  AnswerReading reading;
  if (readControllerAnswer(text, controllerAnswerBounds(name), out, error, &reading)) {
    cbt->setResponse(true);
    if (reading.passedOver != 0 || reading.folded != 0) {
      // The organisation holds more devices than a device keeps (or the controller repeats
      // them): said once a minute, the list is used as read.
      if (const auto held = answerNotes.pass(name + " list")) {
        log(log_level::kInfo,
            fmt::format("The controller's {} answer lists more than this device keeps: {} "
                        "entries passed over (past the organisation's bound, or unreadable) "
                        "and {} repeated entries kept once{}",
                        name, reading.passedOver, reading.folded,
                        *held == 0 ? "" : fmt::format(" ({} such answers before)", *held)));
      }
    }
    return true;
  }
  // The text may be tens of MB: what the message shows of it is its beginning.
  constexpr std::size_t kShownBytes = 256;
  const std::string shown = text.size() <= kShownBytes ? text : text.substr(0, kShownBytes) + "...";
  const std::string message = "Unable to parse json config object - " + shown + " " + error;
  if (const auto held = answerNotes.pass(name + " unread")) {
    log(log_level::kWarning, "The controller's", name, "answer could not be read:", error,
        *held == 0 ? "" : "(" + std::to_string(*held) + " more since the last one)");
  }
  log(log_level::kDebug, message);
  cbt->setResponse(message, false);
  out = Json::Value();
  return false;
}

void ServerModule::finishRequest(const CBTPtr& cbt, const std::string& name, double elapsedMs) {
  if (!cbt->hasResponse()) cbt->setResponse(false);
  const CBT::Response* response = cbt->getResponse();
  const bool ok = response->getStatus();
  // The line with the request's numbers, tag and answer is for a developer.
  log(
      log_level::kDebug, name, elapsedMs / 1000, cbt->getTag(), ok ? "success" : "fail",
      [response] { return response->toLogString(); }, std::this_thread::get_id());
  // A request that reached no server was already told in words (reportHttpError).
  const bool unreached = !ok && response->getDataString() == "0";
  if (!ok && !unreached) logRefusal(name, response->getDataString());
  if (unreached) {
    cbt->setResponse("521", false);
  } else if (ok && !token.empty() && offlineEvents.isArray() && !offlineEvents.empty()) {
    replayPendingEvents();
  }
  completeCBT(cbt);
}

void ServerModule::logRefusal(const std::string& name, const std::string& answer) {
  const long status = allDigits(answer) && answer.size() <= 3 ? std::stol(answer) : 0;
  std::string why;
  if (status != 0) {
    why = "it answered HTTP " + answer;
    const std::string phrase = httpStatusInWords(status);
    if (!phrase.empty()) why += " (" + phrase + ")";
  } else if (!answer.empty() && answer.size() <= 200 &&
             answer.find_first_of("{}[]\n") == std::string::npos) {
    why = answer;
  } else {
    why = "its answer could not be used";
  }
  const std::string line = "The controller's " + name + " request failed: " + why;
  // At a stop a refused request is part of the stop; a 404 says this controller does not offer
  // the call (an optional one such as the relay location), which no administrator can mend.
  if (stopping || status == 404) {
    log(log_level::kInfo, line);
  } else if (const auto held =
                 failedRequests.pass(name + " " + (status != 0 ? answer : "unusable"))) {
    // Answers other than a status (the reason an answer could not be read, which shows its
    // beginning) are one kind: they differ with each answer.
    // A controller refusing the same request again and again (a peer discovery for every
    // address a local program sweeps) gives one warning per window, not one per request.
    log(log_level::kWarning,
        *held == 0 ? line
                   : line + " (" + std::to_string(*held) + " more times since the last one)");
  } else {
    log(log_level::kDebug, line);
  }
}

void ServerModule::storeOfflineEvent(const CBTPtr& cbt) {
  if (!offlineEvents.isArray()) offlineEvents = Json::Value(Json::arrayValue);
  // Capped: the oldest stored events give way first.
  std::size_t dropped = 0;
  int droppedAction = 0;
  while (offlineEvents.size() >= maxOfflineEvents) {
    Json::Value removed;
    offlineEvents.removeIndex(0, &removed);
    ++dropped;
    droppedAction = removed["action"].asInt();
  }
  // A long outage drops one event for each new one: one line a minute says so.
  if (dropped != 0) {
    if (const auto held = offlineDrops.pass("full")) {
      log(log_level::kWarning, "offline event store full; dropped the oldest event, action",
          droppedAction,
          *held == 0 ? "" : "(" + std::to_string(*held) + " more dropped since the last line)");
    }
  }
  Json::Value event;
  event["action"] = cbt->getRequest().getAction();
  event["params"] = cbt->getRequest().getParams();
  offlineEvents.append(event);
  if (!CoreUtils::jsonToDisk(kOfflineEventsFile, offlineEvents)) {
    log(log_level::kDebug, "could not write", kOfflineEventsFile);
  }
}

void ServerModule::replayPendingEvents() {
  for (const Json::Value& event : offlineEvents) {
    sendCBT(ModuleType::Server, event["action"].asInt(), event["params"]);
  }
  offlineEvents = Json::Value(Json::arrayValue);
  if (!CoreUtils::jsonToDisk(kOfflineEventsFile, offlineEvents)) {
    log(log_level::kDebug, "could not write", kOfflineEventsFile);
  }
}

}  // namespace core
