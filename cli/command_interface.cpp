/*
 * Drives a command through its fixed sequence and gives it the GET requests it makes to the
 * service's local API. run() and the request helpers talk through two shared flags: done_ ends the
 * step loop, and failed_ makes the result false and skips finish(). The reporting helpers go
 * through exchange(), which prints the reason for a failure and sets both flags, so a caller that
 * gets false need not print its own. The location of the API, its key and the pinned certificate
 * key come from apiAccess().
 */
#include "cli/command_interface.h"

#include <iostream>
#include <thread>

#include "cli/answer_reader.h"
#include "cli/api_access.h"
#include "cli/table_output.h"
#include "src/runtime/json_reader.h"

namespace troubleshooting {

namespace {

constexpr std::int32_t kQuietTimeoutMs = 15000;
constexpr std::int32_t kStatusTimeoutMs = 15000;
constexpr const char* kAuthHeader = "Auth-Key";
constexpr const char* kStatusCodeMember = "status-code";
constexpr const char* kTimedOutMember = "timed-out";

bool parseAnswer(const std::string& text, Json::Value& answer) {
  std::string errors;
  return core::readJson(text, answer, errors);
}

void setStatusCode(Json::Value& answer, long status) {
  // Setting a member on an array or a string makes JsonCpp throw, so any answer that is not an
  // object is replaced and its content dropped.
  if (!answer.isObject()) answer = Json::Value(Json::objectValue);
  answer[kStatusCodeMember] = static_cast<Json::Int64>(status);
}

// An answer body that says nothing: empty, or JSON null.
bool isBlank(const std::string& text) {
  const auto first = text.find_first_not_of(" \t\r\n");
  if (first == std::string::npos) return true;
  const auto last = text.find_last_not_of(" \t\r\n");
  // For " null\n", first is 1 and last is 4, so the 4 characters "null" are compared.
  return text.compare(first, last - first + 1, "null") == 0;
}

// The route without its query, which may carry a login key.
std::string routePath(const std::string& route) { return "/" + route.substr(0, route.find('?')); }

}  // namespace

CommandInterface::CommandInterface(const cxxopts::ParseResult& parseResult,
                                   std::unique_ptr<IHttpService> apiService)
    : parseResult_(parseResult),
      apiService_(apiService ? std::move(apiService) : std::make_unique<HttpService>()) {}

CommandInterface::~CommandInterface() = default;

bool CommandInterface::run() {
  if (requiresLogin_) {
    const bool loggedIn = isLoggedIn();
    // isLoggedIn() also returns false when its request failed. That failure has been reported and
    // has set done_, so the login error is printed only when the service did answer.
    if (done_) return false;
    if (!loggedIn) {
      errorLine("Error: this command needs orvane-service to be logged in");
      return false;
    }
  }
  prepare();
  // prepare() may already have set done_, and then no step runs.
  while (!done_) {
    step();
    // Leaves before the pause, so a command that finishes in its first step does not wait
    // stepIntervalMs_.
    if (done_) break;
    pause();
  }
  if (failed_) return false;
  finish();
  // finish() may itself set failed_, so the flag is read again.
  return !failed_;
}

HttpResponse CommandInterface::get(const std::string& route, std::int32_t timeoutMs) {
  // The first use may throw ApiAccessError, which passes through run() to the caller.
  const ApiAccess& access = apiAccess();
  return apiService_->get(access.baseUrl + route, {{kAuthHeader, access.authKey}}, false, timeoutMs,
                          access.pinnedPublicKey);
}

bool CommandInterface::request(Json::Value& answer, const std::string& route,
                               std::int32_t timeoutMs) {
  return exchange(answer, route, timeoutMs, true);
}

bool CommandInterface::requestLinkRules(Json::Value& answer) {
  if (!request(answer, "rules", 15000)) return false;
  // With no rules to print, failed_ stays false: the caller gets false, yet run() still calls
  // finish() and can succeed.
  done_ = true;
  if (isPresent(answer)) return true;
  std::cout << "No information found";
  lineEnd();
  return false;
}

bool CommandInterface::requestReportingNoTimeout(Json::Value& answer, const std::string& route,
                                                 std::int32_t timeoutMs) {
  return exchange(answer, route, timeoutMs, false);
}

bool CommandInterface::exchange(Json::Value& answer, const std::string& route,
                                std::int32_t timeoutMs, bool reportTimeout) {
  // Only a 200 answer that cannot be parsed goes round again: attempts 1 and 2 pause and retry,
  // attempt 3 reports. Other failures fall through to the shared ending below the branches.
  for (int attempt = 1;; ++attempt) {
    const HttpResponse response = get(route, timeoutMs);
    // Must come before the general transport error branch, which would report the timeout as a
    // service that is not responding.
    if (response.error.kind == HttpResponse::ErrorKind::Timeout && !reportTimeout) {
      done_ = true;
      failed_ = true;
      setStatusCode(answer, response.status_code);
      answer[kTimedOutMember] = true;
      return false;
    }
    if (response.error.kind == HttpResponse::ErrorKind::CertificateMismatch) {
      errorLine("orvane-service not responding: the program on port " + apiAccess().port +
                " does not present the service's certificate ui_cert.pem; the API key was not "
                "sent");
      sayWhyNotUp();
    } else if (response.error.kind != HttpResponse::ErrorKind::None) {
      errorLine("orvane-service not responding");
      if (!sayWhyNotUp()) {
        // Nothing the service itself left behind says why: point at where an administrator
        // looks next.
        errorLine(
            "Please check that orvane-service runs (systemctl status orvane-service) and "
            "what its log says (journalctl -u orvane-service)");
      }
    } else if (response.status_code == 200) {
      // An empty body counts as success and leaves answer as the caller passed it.
      if (response.text.empty()) return true;
      if (parseAnswer(response.text, answer)) return true;
      if (attempt < kUnusableAnswerAttempts) {
        pause();
        continue;
      }
      errorLine("orvane-service answered " + routePath(route) + " with a text that is not JSON");
    } else if (isBlank(response.text)) {
      // A failure without a text of its own: say which request failed rather than "null", unless
      // the command's own line follows.
      if (!explainsFailures_ && response.status_code != explainedStatus_) {
        errorLine("orvane-service could not answer " + routePath(route) + " (HTTP " +
                  std::to_string(response.status_code) + ", no reason given)");
      }
    } else {
      errorLine(response.text);
    }
    done_ = true;
    failed_ = true;
    setStatusCode(answer, response.status_code);
    return false;
  }
}

bool CommandInterface::requestQuiet(Json::Value& answer, const std::string& route) {
  const HttpResponse response = get(route, kQuietTimeoutMs);
  if (response.error.kind != HttpResponse::ErrorKind::None) {
    done_ = true;
    failed_ = true;
    setStatusCode(answer, response.status_code);
    return false;
  }
  if (response.text.empty()) return true;
  // A body that cannot be parsed gives false but leaves done_ and failed_ alone, so unlike a
  // transport error it does not end the command.
  return parseAnswer(response.text, answer);
}

bool CommandInterface::isLoggedIn() {
  Json::Value answer;
  if (!request(answer, "status", kStatusTimeoutMs)) return false;
  const std::string state = textOf(member(answer, "loginState"));
  return state == "LoggedIn" || state == "TokenExpired";
}

bool CommandInterface::sayWhyNotUp() const {
  const std::string reason = apiNotUpReason(apiAccess());
  if (reason.empty()) return false;
  errorLine("The service's local API is not up: " + reason);
  return true;
}

void CommandInterface::pause() const {
  std::this_thread::sleep_for(std::chrono::milliseconds(stepIntervalMs_));
}

}  // namespace troubleshooting
